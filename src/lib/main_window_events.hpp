#pragma once

#include "platform/shell/app.hpp"

namespace trelvanix::lib {

// The program's only normal end: when the window "main" is destroyed, the
// webcam and selector windows go too, one log line is written and the event
// loop is asked to end with status 0. Every other event is ignored.
void handle_main_window_event(platform::shell::App& app, platform::shell::Window& window,
                              const platform::shell::WindowEvent& event);

}  // namespace trelvanix::lib
