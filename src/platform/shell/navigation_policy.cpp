/*
 * Judges addresses by their text alone and says whether a window loads them, refuses them or
 * leaves them to the desktop's browser. The judging functions keep no state, and refusal is what
 * remains when no test matches. judge_navigation admits documents made in place, then falls back
 * on judge_top_navigation.
 */
#include "platform/shell/navigation_policy.hpp"

#include <charconv>

#include "platform/shell/asset_scheme.hpp"

namespace trelvanix::platform::shell {

namespace {

bool starts_with_scheme(std::string_view uri, std::string_view scheme) {
  if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

bool for_the_browser(std::string_view uri) {
  return starts_with_scheme(uri, "https") || starts_with_scheme(uri, "http") ||
         starts_with_scheme(uri, "mailto");
}

}  // namespace

NavigationVerdict judge_top_navigation(std::string_view uri, bool followed_by_person) {
  if (is_local_uri(uri)) return NavigationVerdict::kAllow;
  if (followed_by_person && for_the_browser(uri)) return NavigationVerdict::kOpenOutside;
  return NavigationVerdict::kRefuse;
}

NavigationVerdict judge_navigation(std::string_view uri, bool followed_by_person) {
  if (is_local_uri(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
      starts_with_scheme(uri, "data")) {
    return NavigationVerdict::kAllow;
  }
  // The text after "blob:" begins with the origin that made it, so it is judged like an ordinary
  // address.
  if (uri.starts_with("blob:") && is_local_uri(uri.substr(5))) return NavigationVerdict::kAllow;
  return judge_top_navigation(uri, followed_by_person);
}

NavigationVerdict judge_new_window(std::string_view uri, bool followed_by_person) {
  if (followed_by_person && for_the_browser(uri)) return NavigationVerdict::kOpenOutside;
  return NavigationVerdict::kRefuse;
}

// Fills the frame only on success: "main 0" is read, while "main", "main 3x" and "frame -2" are
// refused.
bool parse_relayed_frame(std::string_view line, RelayedFrame& frame) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view kind = line.substr(0, space);
  std::string_view count = line.substr(space + 1);
  if (kind != "main" && kind != "frame") return false;
  int value = 0;
  const char* end = count.data() + count.size();
  auto [at, error] = std::from_chars(count.data(), end, value);
  if (error != std::errc() || at != end || count.empty() || value < -1) return false;
  frame.main = kind == "main";
  frame.own_frames = value;
  return true;
}

}  // namespace trelvanix::platform::shell
