#include "lib/application.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "app_config/app_context.hpp"
#include "app_config/asset_response.hpp"
#include "graphics_capture/recording_loop.hpp"
#include "json/json_writer.hpp"
#include "lib/dispatch.hpp"
#include "lib/main_window_events.hpp"
#include "lib/window_commands.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/error.hpp"
#include "platform/known_folders.hpp"
#include "platform/runtime/runtime.hpp"
#include "recording_state/recording_state.hpp"

namespace trelvanix::lib {

namespace {

constexpr size_t kStartupStack = 8 * 1024 * 1024;

struct StartupJob {
  std::function<app_config::AppContext()> builder;
  std::optional<app_config::AppContext> result;
};

void* startup_thread(void* data) {
  auto* job = static_cast<StartupJob*>(data);
  pthread_setname_np(pthread_self(), "trelvanix-start");
  try {
    job->result.emplace(job->builder());
  } catch (...) {
    // The result stays empty: the thread ended abnormally.
  }
  return nullptr;
}

}  // namespace

void end_startup(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void manage_recording_state(const std::shared_ptr<platform::shell::App>& app) {
  auto state =
      std::make_shared<recording_state::RecordingState>(graphics_capture::run_recording_loop);
  // Weak: the application owns the state, which owns this listener.
  std::weak_ptr<platform::shell::App> weak = app;
  state->set_loop_ended_listener([weak](const std::optional<std::string>& error) {
    auto app = weak.lock();
    if (!app || !app->get_window(app_config::kMainLabel)) return;
    json::JsonWriter payload;
    payload.optional_string(error);
    (void)app->emit(kRecordingEndedEvent, std::move(payload).text());
  });
  app->manage(std::move(state));
}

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

std::shared_ptr<const app_config::AppContext> build_context_on_startup_thread(
    std::function<app_config::AppContext()> builder) {
  StartupJob job{std::move(builder), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, startup_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 platform::os_error_text(rc).c_str());
    end_startup(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "o contexto gerado do aplicativo falhou durante a sua criação\n");
    end_startup(101);
  }
  return std::make_shared<const app_config::AppContext>(std::move(*job.result));
}

app_config::AppContext context_thread_main() {
  return app_config::build_app_context(app_config::WebAssetTable(app_config::embedded_assets()));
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
