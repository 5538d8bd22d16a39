/*
 * Runs the application on one GTK event loop and brings work from other threads onto it. Handlers
 * and the automation switch are set first, then build prepares GTK and the web context, and run
 * queues the configured windows, enters the loop and finally ends the process. Other threads reach
 * the windows through a locked task queue that an idle callback empties in order; run_on_loop also
 * waits for its task, while submit_call and request_exit return at once.
 */
#include "platform/shell/desktop_app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/shell/asset_scheme.hpp"
#include "platform/shell/automation.hpp"
#include "platform/shell/page_bridge.hpp"
#include "platform/shell/window_host.hpp"

namespace trelvanix::platform::shell {

std::string shell_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// queue_mutex guards queue and drain_scheduled; ended is atomic because other threads read it
// without that lock.
struct DesktopApp::Impl : WindowSite {
  DesktopApp* owner = nullptr;
  // The constructing thread at first; build replaces it with its own, so build and run belong on
  // the same thread.
  std::thread::id loop_thread = std::this_thread::get_id();

  std::vector<WindowEventHandler> event_handlers;
  ShellContext context;
  bool built = false;
  bool automation = false;
  WebViewSetup view_setup;
  std::unique_ptr<AssetScheme> scheme;
  SessionView session_view;  // automation: the first configured window's view

  WindowRegistry windows;
  // Holds a reference to windows, which must therefore stay declared above it: built earlier,
  // destroyed later.
  PageBridge bridge{windows};

  // Requests posted to the event loop, carried out in the order sent.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  std::atomic<bool> ended{false};
  int exit_status = 0;

  static gboolean drain(gpointer data);
  std::expected<std::shared_ptr<GtkWindowHost>, std::string> create_window(const WindowSpec& spec);
  void start_automation();

  // The windows' side.
  void post(std::function<void()> task) override;
  std::expected<void, std::string> run_on_loop(std::function<void()> f) override {
    return owner->run_on_loop(std::move(f));
  }
  bool loop_ended() const override { return ended; }
  void forget_window(const std::string& label) override { windows.remove(label); }
  void window_event(GtkWindowHost& host, WindowEventKind kind) override {
    for (auto& handler : event_handlers) handler(*owner, host, WindowEvent{kind});
  }
};

// ---- the event loop's queue ----

void DesktopApp::Impl::post(std::function<void()> task) {
  // The push and the flag share one lock, as do the empty check and the reset in drain, so no task
  // can be queued without a callback due to pick it up.
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(task));
  if (!drain_scheduled) {
    drain_scheduled = true;
    // The default priority, higher than that of GTK's redraws, keeps requests from waiting behind
    // painting.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }
}

gboolean DesktopApp::Impl::drain(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(impl->queue_mutex);
      if (impl->queue.empty()) {
        impl->drain_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(impl->queue.front());
      impl->queue.pop_front();
    }
    // Runs without the lock, so the task may itself post; what it posts is carried out in this
    // same pass.
    task();
  }
}

// Labels are unique: a second window under a label still registered is refused. The host is
// attached and registered before it opens, so a lookup during opening already finds it.
std::expected<std::shared_ptr<GtkWindowHost>, std::string> DesktopApp::Impl::create_window(
    const WindowSpec& spec) {
  if (windows.contains(spec.label)) {
    return std::unexpected("a window with label `" + spec.label + "` already exists");
  }
  auto host = GtkWindowHost::create(*this, spec, view_setup);
  bridge.attach(host);
  windows.add(host);
  host->open();
  return host;
}

// Must run before any window is created, since create_window hands view_setup to each new host,
// and after the scheme exists, since a page policy from the environment replaces the one in it.
void DesktopApp::Impl::start_automation() {
  auto settings = automation_settings_from_environment();
  view_setup.automation = true;
  view_setup.automation_script = std::move(settings.page_script);
  if (settings.mock_capture_devices) view_setup.mock_capture_devices = true;
  if (settings.page_policy) scheme->set_policy(*settings.page_policy);
  std::string label = context.windows.empty() ? "" : context.windows.front().label;
  // Every window's view is controlled by automation, so the session sees it.
  session_view = [this, label]() -> WebKitWebView* {
    // A session that comes before the loop has created the windows gets them
    // created first.
    drain(this);
    // Looked up by label on each request, so a window that has since closed gives null instead of
    // a stale view.
    auto host = windows.find(label);
    return host && host->alive ? host->view : nullptr;
  };
  allow_automation(view_setup.web_context, &session_view);
}

// ---- DesktopApp ----

DesktopApp::DesktopApp() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

DesktopApp::~DesktopApp() = default;

// The bridge needs a shared pointer to the application, which does not exist yet inside the
// constructor, so it is set here.
std::shared_ptr<DesktopApp> DesktopApp::create() {
  std::shared_ptr<DesktopApp> app(new DesktopApp());
  app->impl_->bridge.app = app;
  return app;
}

void DesktopApp::set_command_handler(CommandHandler handler) {
  impl_->bridge.command = std::move(handler);
}

void DesktopApp::set_event_observer(
    std::function<void(std::string_view event, const std::string& payload)> observer) {
  impl_->bridge.event_observer = std::move(observer);
}

// Has an effect only before build, which reads the flag once.
void DesktopApp::enable_automation() {
  impl_->automation = true;
}

void DesktopApp::add_window_event_handler(WindowEventHandler handler) {
  impl_->event_handlers.push_back(std::move(handler));
}

// Succeeds once; a failed GTK start leaves built false, so a later call may try again.
std::expected<void, std::string> DesktopApp::build(ShellContext context) {
  if (impl_->built) return std::unexpected("the application is already built");
  // Capture, window handles and the outline windows are X11.
  gdk_set_allowed_backends("x11");
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string cause = error ? error->message : "cannot open the display";
    if (error) g_error_free(error);
    // A missing DISPLAY gets a plainer message than GTK's own.
    const char* display = g_getenv("DISPLAY");
    if (display == nullptr || *display == '\0') cause = "no display to open (DISPLAY is not set)";
    return std::unexpected("failed to initialize GTK: " + cause);
  }
  impl_->loop_thread = std::this_thread::get_id();
  impl_->context = std::move(context);
  impl_->bridge.gate = impl_->context.gate;
  impl_->view_setup.program_name = impl_->context.program_name;

  WebKitWebsiteDataManager* data = nullptr;
  if (!impl_->context.data_directory.empty()) {
    std::string base = impl_->context.data_directory.string();
    std::string cache = (impl_->context.data_directory / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  impl_->view_setup.web_context = webkit_web_context_new_with_website_data_manager(data);
  if (!impl_->context.data_directory.empty()) {
    impl_->view_setup.window_state_folder = impl_->context.data_directory / "window-backgrounds";
  }
  g_object_unref(data);
  impl_->scheme = std::make_unique<AssetScheme>(impl_->context.serve, impl_->context.page_policy);
  impl_->scheme->install(impl_->view_setup.web_context);
  if (impl_->automation) impl_->start_automation();

  // Four bytes per pixel: a 32 by 32 icon needs 4096, and one with fewer is skipped, as the pixbuf
  // would read past its end.
  if (const auto& icon = impl_->context.default_window_icon;
      icon && icon->rgba.size() >= static_cast<size_t>(icon->width) * icon->height * 4) {
    // The pixbuf points into the icon's bytes without copying them, so the stored context must
    // keep them unchanged while GTK uses the icon.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  impl_->built = true;
  return {};
}

void DesktopApp::run() {
  auto windows = impl_->context.windows;
  // Queued rather than run here, so the windows are created once the loop turns, or earlier if an
  // automation session drains the queue first.
  impl_->post([this, windows] {
    for (const auto& spec : windows) {
      auto created = impl_->create_window(spec);
      if (!created) {
        std::fprintf(stderr, "erro ao executar o Trelvanix: %s\n", created.error().c_str());
        // The qualified call picks the base version, which flushes the output and leaves without
        // running destructors.
        App::exit_process(101);
      }
    }
  });
  gtk_main();
  // From here run_on_loop on other threads and request_exit refuse, since nothing will drain the
  // queue again.
  impl_->ended = true;
  exit_process(impl_->exit_status);
  __builtin_unreachable();
}

// On the loop's own thread f runs directly, ahead of anything queued; waiting there would block
// the very thread that has to drain the queue.
std::expected<void, std::string> DesktopApp::run_on_loop(std::function<void()> f) {
  if (on_event_loop()) {
    f();
    return {};
  }
  if (impl_->ended) return std::unexpected(loop_gone_text());
  // Shared with the task, so the promise outlives set_value even when the waiting thread wakes and
  // returns first.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  impl_->post([f = std::move(f), done] {
    f();
    done->set_value();
  });
  future.wait();
  return {};
}

void DesktopApp::submit_call(const std::shared_ptr<Window>& window, std::string name,
                             std::variant<json::JsonValue, BytesPayload> args,
                             AnswerChannel answer) {
  auto host = std::dynamic_pointer_cast<GtkWindowHost>(window);
  if (!host) {
    std::move(answer).reject(window_gone_text(window ? window->label() : ""));
    return;
  }
  // std::function needs a copyable callable and an AnswerChannel can only be moved, so the task
  // holds it through a shared pointer.
  auto shared_answer = std::make_shared<AnswerChannel>(std::move(answer));
  auto shared_args = std::make_shared<std::variant<json::JsonValue, BytesPayload>>(std::move(args));
  impl_->post([this, host, name = std::move(name), shared_answer, shared_args]() mutable {
    impl_->bridge.route_call(host, std::move(name), std::move(*shared_args), CallFrame{},
                             std::move(*shared_answer));
  });
}

std::shared_ptr<Window> DesktopApp::get_window(std::string_view label) {
  return impl_->windows.find(label);
}

std::expected<std::shared_ptr<Window>, std::string> DesktopApp::build_window(
    const WindowSpec& spec) {
  std::expected<std::shared_ptr<GtkWindowHost>, std::string> created =
      std::unexpected(std::string("the window was not created"));
  // Capturing locals by reference works because run_on_loop returns either after the task has run
  // or without having queued it.
  auto done = run_on_loop([&] { created = impl_->create_window(spec); });
  if (!done) return std::unexpected(done.error());
  if (!created) return std::unexpected(created.error());
  return std::shared_ptr<Window>(*created);
}

std::expected<void, std::string> DesktopApp::emit(std::string_view event,
                                                  std::string payload_json) {
  // Keeps the payload valid JSON, which an empty text is not.
  if (payload_json.empty()) payload_json = "null";
  std::string name(event);
  return run_on_loop([&] { impl_->bridge.deliver_event(name, payload_json); });
}

// True means the request was queued, not that the loop has ended. Tasks sent earlier run first,
// and those behind it in the same drain still run, as gtk_main_quit only marks the loop to end.
bool DesktopApp::request_exit(int status) {
  if (impl_->ended) return false;
  impl_->post([this, status] {
    impl_->exit_status = status;
    gtk_main_quit();
  });
  return true;
}

bool DesktopApp::on_event_loop() const {
  return std::this_thread::get_id() == impl_->loop_thread;
}

}  // namespace trelvanix::platform::shell
