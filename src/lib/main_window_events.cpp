/*
 * Shuts the program down once the main window is destroyed: the two helper windows are destroyed
 * first, then the end is logged, and exit_process is the fallback for when the event loop turns
 * the exit request down.
 */
#include "lib/main_window_events.hpp"

#include "app_config/app_context.hpp"
#include "lib/runtime_log.hpp"

namespace trelvanix::lib {

void handle_main_window_event(platform::shell::App& app, platform::shell::Window& window,
                              const platform::shell::WindowEvent& event) {
  if (window.label() != app_config::kMainLabel ||
      event.kind != platform::shell::WindowEventKind::kDestroyed) {
    return;
  }
  for (auto label : {app_config::kWebcamOverlayLabel, app_config::kRegionSelectorLabel}) {
    if (auto other = app.get_window(label)) (void)other->destroy();
  }
  write_runtime_log("janela principal destruída; encerrando processo");
  if (!app.request_exit(0)) app.exit_process(0);
}

}  // namespace trelvanix::lib
