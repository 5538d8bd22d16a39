#pragma once

#include <string_view>

namespace trelvanix::platform::shell {

// What a window does with a page that would replace its document or open
// another window.
enum class NavigationVerdict {
  kAllow,        // one of the program's own pages
  kRefuse,       // the window keeps the page it shows
  kOpenOutside,  // refused here, shown by the desktop's browser
};

// A navigation of a window's top document: only the program's own pages. A
// web or mail link a person followed goes to the desktop's browser.
NavigationVerdict judge_top_navigation(std::string_view uri, bool followed_by_person);

// Any navigation, of the top document or of a frame, as it is asked and before
// anything is requested: the program's own pages, and the documents a page
// makes in place (about:blank, about:srcdoc, data:, its own blob: frames),
// which the content policy and the answer's check judge further. What would
// reach the network or the disk is refused here, so no request is ever made.
NavigationVerdict judge_navigation(std::string_view uri, bool followed_by_person);

// A page asking for a window of its own: never here.
NavigationVerdict judge_new_window(std::string_view uri, bool followed_by_person);

// Who sent a call through the relay, as the relay of that frame saw it.
struct RelayedFrame {
  bool main = false;   // the window's top document
  int own_frames = 0;  // frames in the page that share its origin (-1: unknown)
};

// The relay's report ahead of a call: "main N" or "frame N".
bool parse_relayed_frame(std::string_view line, RelayedFrame& frame);

}  // namespace trelvanix::platform::shell
