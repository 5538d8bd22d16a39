#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trelvanix::platform::shell {

class GtkWindowHost;

// A window that opens on its page's background colour, never on an empty
// white view. The page reports its background once it has loaded, laid
// itself out and loaded its fonts, and again after each change of its root
// element (a theme); the window and its web view take that colour, and it is
// remembered in `folder` (one file per window label). With a remembered
// colour the window is shown at once, painted in it; the first time, it stays
// hidden until the page has reported (which a loaded page always does, however
// slow the machine), its load has failed or its web process has ended; for at
// most kRevealUnknownMs.
void start_on_page_background(const std::shared_ptr<GtkWindowHost>& host,
                              const std::filesystem::path& folder);

inline constexpr unsigned kRevealUnknownMs = 30000;

// The isolated-world script that reports the page's background, and the
// name of the handler it posts to.
std::string background_report_script();
inline constexpr std::string_view kBackgroundMessageHandler = "trelvanixBackground";

// A CSS colour a page reported, as the remembered text: "rgb(r, g, b)" for
// an opaque colour; none for a transparent, partly transparent or unreadable
// one, which the window does not take.
std::optional<std::string> opaque_background(std::string_view css_colour);

}  // namespace trelvanix::platform::shell
