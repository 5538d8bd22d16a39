// The application with its windows: the half of start-up that needs the
// desktop's toolkit and web engine. A program without windows (the headless
// console) links only application.cpp and so loads none of their libraries.
#include "app_config/asset_response.hpp"
#include "lib/application.hpp"
#include "lib/dispatch.hpp"
#include "lib/main_window_events.hpp"
#include "lib/window_commands.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/known_folders.hpp"

namespace trelvanix::lib {

std::shared_ptr<platform::shell::DesktopApp> make_application() {
  auto app = platform::shell::DesktopApp::create();
  manage_recording_state(app);
  app->set_command_handler(
      [](platform::shell::CallRequest& call) { return dispatch_command(call); });
  app->add_window_event_handler(handle_main_window_event);
  app->add_window_event_handler(handle_webcam_window_event);
  platform::dialogs::install_file_dialogs(platform::dialogs::make_gtk_file_dialogs());
  return app;
}

platform::shell::WindowSpec window_spec_from(const app_config::WindowConfig& config) {
  platform::shell::WindowSpec spec;
  spec.label = config.label;
  spec.page = config.url;
  spec.title = config.title;
  spec.width = config.width;
  spec.height = config.height;
  if (config.min_width || config.min_height) {
    spec.min_size = std::pair(config.min_width.value_or(0), config.min_height.value_or(0));
  }
  spec.center = config.center;
  spec.decorations = config.decorations;
  spec.transparent = config.transparent;
  spec.resizable = config.resizable;
  spec.shadow = config.shadow;
  spec.always_on_top = config.always_on_top;
  spec.skip_taskbar = config.skip_taskbar;
  spec.visible = config.visible;
  spec.focused = config.focus;
  spec.focusable = config.focusable;
  spec.content_protected = config.content_protected;
  return spec;
}

platform::shell::ShellContext shell_context_from(
    std::shared_ptr<const app_config::AppContext> context) {
  platform::shell::ShellContext shell;
  for (const auto& window : context->config.windows) {
    if (!window.create) continue;
    auto spec = window_spec_from(window);
    // The main window: the engine's Reload and Back must not discard the page,
    // and it opens on its page's colours, never on an empty white view.
    spec.context_menu = false;
    // The webcam the person turns on there is theirs to use without a question,
    // as in the webcam window; the page learns the cameras' ids from it.
    spec.permission_handler = allow_camera_permission;
    spec.page_background_first = true;
    shell.windows.push_back(std::move(spec));
  }
  shell.serve = [context](const platform::shell::AssetRequest& request) {
    auto answer =
        app_config::answer_asset_request(*context->assets, request.uri, request.page_origin);
    return platform::shell::AssetReply{answer.status, std::move(answer.mime),
                                       std::move(answer.headers), std::move(answer.body)};
  };
  shell.gate = [context](
                   std::string_view name, std::string_view window_label,
                   std::string_view webview_label,
                   const platform::shell::CallOrigin& origin) -> std::expected<void, std::string> {
    auto page = origin.local ? app_config::PageOrigin::local_pages()
                             : app_config::PageOrigin::remote(origin.url);
    auto checked = app_config::check_page_call(context->window_capability, name, window_label,
                                               webview_label, page);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return {};
  };
  shell.program_name = context->config.product_name;
  if (const auto& icon = context->default_window_icon) {
    shell.default_window_icon = platform::shell::IconPixels{icon->rgba, icon->width, icon->height};
  }
  // One persistent store for every window, kept between runs.
  if (auto data = platform::user_data_folder()) {
    shell.data_directory = *data / context->config.identifier;
  }
  return shell;
}

std::expected<void, std::string> build_application(
    platform::shell::DesktopApp& app, std::shared_ptr<const app_config::AppContext> context) {
  return app.build(shell_context_from(std::move(context)));
}

}  // namespace trelvanix::lib
