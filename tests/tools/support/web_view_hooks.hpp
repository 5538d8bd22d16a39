#pragma once

// What the test programs do to the shell's web views that the program never
// does: fake capture devices, a content policy that changes under running
// pages, and scripts run in a page for their result.

#include <expected>
#include <functional>
#include <string>

#include "platform/shell/app.hpp"
#include "platform/shell/desktop_app.hpp"

namespace trelvanix::test_tools {

// Gives the window's web view the web engine's fake camera and microphone.
std::expected<void, std::string> use_mock_capture_devices(platform::shell::Window& window);

// Every web view put into a window from now on has the fake devices before
// its first page loads (switching them on under a page that already asked
// for a camera can end its web process). After the application is built.
void use_mock_capture_devices_in_new_views();

// Takes the context's content policy over so that it can change while the
// pages run: the shell sends none of its own and every asset answer carries
// the one set last ("" for none). The setter may be called from any thread.
std::function<void(std::string)> switchable_page_policy(platform::shell::ShellContext& context);

// Runs an async JavaScript function body in the window's page and waits for
// its result as JSON text.
std::expected<std::string, std::string> run_page_function(platform::shell::Window& window,
                                                          std::string body);

}  // namespace trelvanix::test_tools
