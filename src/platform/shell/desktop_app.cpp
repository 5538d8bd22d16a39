#include "platform/shell/desktop_app.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "json/json_writer.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/permission_prompt.hpp"

namespace trelvanix::platform::shell {

namespace {

}  // namespace

// Who sent a page call: a frame the shell cannot vouch for, or the top
// document at the address its relay gave (submitted calls: the view's page).
struct CallFrame {
  bool foreign = false;
  std::optional<std::string> document;
};

namespace {

std::string loop_gone_text() {
  return "the event loop is not running";
}
std::string window_gone_text(std::string_view label) {
  return "window `" + std::string(label) + "` no longer exists";
}

// Runs f on the main thread through g_main_context_invoke (at once when the
// caller is the main thread).
void invoke_on_main(std::function<void()> f) {
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The page's pending promise. Answers go back on the main thread, whichever
// thread finished the work; the page side turns the envelope into a
// resolution or a rejection with the plain text.
class PageResponder : public Responder {
 public:
  PageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageResponder() override {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    invoke_on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void resolve(std::string json) override { send("{\"ok\":" + json + "}"); }
  void reject(std::string text) override {
    std::string envelope = "{\"err\":";
    json::append_json_string(envelope, text);
    send(envelope + "}");
  }

 private:
  void send(std::string envelope) {
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    invoke_on_main([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

bool is_local_uri(std::string_view uri) {
  return uri == kShellOrigin ||
         (uri.starts_with(kShellOrigin) && uri.size() > kShellOrigin.size() &&
          (uri[kShellOrigin.size()] == '/' || uri[kShellOrigin.size()] == '?' ||
           uri[kShellOrigin.size()] == '#'));
}

std::string page_uri(const std::string& page) {
  if (page.find("://") != std::string::npos || page.starts_with("about:") ||
      page.starts_with("data:")) {
    return page;
  }
  std::string uri(kShellOrigin);
  if (!page.starts_with('/')) uri += '/';
  return uri + page;
}

}  // namespace

std::string shell_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

class GtkWindowHost;

struct DesktopApp::Impl {
  DesktopApp* owner = nullptr;
  std::weak_ptr<DesktopApp> self;
  std::thread::id loop_thread = std::this_thread::get_id();

  CommandHandler command;
  std::vector<WindowEventHandler> event_handlers;
  std::function<void(std::string_view, const std::string&)> event_observer;
  std::string page_policy{kPagePolicy};  // event loop only
  ShellContext context;
  WebKitWebContext* web_context = nullptr;
  bool built = false;
  bool mock_capture_devices = false;  // tests: every new view gets the fake devices
  // Automation mode: the test script added to every page, and the label of
  // the window whose view a WebDriver session gets.
  bool automation = false;
  std::string automation_script;
  std::string automation_window;

  // Requests posted to the event loop, carried out in the order sent.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  std::atomic<bool> loop_ended{false};
  int exit_status = 0;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<GtkWindowHost>, std::less<>> windows;
  uint64_t next_event_id = 1;

  void post(std::function<void()> task);
  static gboolean drain(gpointer data);

  std::expected<std::shared_ptr<GtkWindowHost>, std::string> create_window(const WindowSpec& spec);
  void forget_window(const std::string& label);
  void window_event(GtkWindowHost& host, WindowEventKind kind);
  void handle_message(const std::shared_ptr<GtkWindowHost>& host, std::string_view text,
                      const CallFrame& frame, AnswerChannel answer);
  void route_call(const std::shared_ptr<GtkWindowHost>& host, std::string name,
                  std::variant<json::JsonValue, BytesPayload> args, const CallFrame& frame,
                  AnswerChannel answer);
  void built_in_operation(const std::shared_ptr<GtkWindowHost>& host, const std::string& name,
                          const json::JsonValue& args, AnswerChannel answer);
  void deliver_event(std::string_view event, const std::string& payload);
  std::vector<std::shared_ptr<GtkWindowHost>> all_windows() const;
};

// One labelled GTK window with its web view. GTK objects are touched only on
// the event loop; requests from other threads are posted there.
class GtkWindowHost : public Window, public std::enable_shared_from_this<GtkWindowHost> {
 public:
  GtkWindowHost(DesktopApp::Impl& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) {}

  const std::string& label() const override { return spec_.label; }
  const WindowSpec& spec() const { return spec_; }

  std::expected<void, std::string> show() override {
    return on_window([](GtkWidget* w, WebKitWebView*) { gtk_widget_show_all(w); });
  }
  std::expected<void, std::string> set_focus() override {
    return on_window([](GtkWidget* w, WebKitWebView*) { gtk_window_present(GTK_WINDOW(w)); });
  }
  std::expected<void, std::string> close() override {
    auto self = shared_from_this();
    return post_to_window([self](GtkWidget* w) { self->close_page_first(w); });
  }
  std::expected<void, std::string> destroy() override {
    return post_to_window([](GtkWidget* w) { gtk_widget_destroy(w); });
  }
  std::expected<void, std::string> set_size(uint32_t width, uint32_t height) override {
    bool fixed = !spec_.resizable;
    return on_window([width, height, fixed](GtkWidget* w, WebKitWebView* view) {
      int scale = gtk_widget_get_scale_factor(w);
      int logical_width = std::max(1, static_cast<int>(width) / scale);
      int logical_height = std::max(1, static_cast<int>(height) / scale);
      // A fixed-size window keeps the larger of its default size and the size
      // its view asks for, so both follow or it could not shrink.
      if (fixed) {
        gtk_widget_set_size_request(GTK_WIDGET(view), logical_width, logical_height);
        gtk_window_set_default_size(GTK_WINDOW(w), logical_width, logical_height);
      }
      gtk_window_resize(GTK_WINDOW(w), logical_width, logical_height);
    });
  }
  std::expected<void, std::string> set_position(int32_t x, int32_t y) override {
    return on_window([x, y](GtkWidget* w, WebKitWebView*) {
      int scale = gtk_widget_get_scale_factor(w);
      gtk_window_move(GTK_WINDOW(w), x / scale, y / scale);
    });
  }
  std::expected<void, std::string> set_always_on_top(bool on) override {
    return on_window(
        [on](GtkWidget* w, WebKitWebView*) { gtk_window_set_keep_above(GTK_WINDOW(w), on); });
  }
  std::expected<void, std::string> set_skip_taskbar(bool skip) override {
    return on_window([skip](GtkWidget* w, WebKitWebView*) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), skip);
    });
  }
  std::expected<int64_t, std::string> native_handle() override {
    int64_t handle = 0;
    std::string failure;
    auto done = on_window([&](GtkWidget* w, WebKitWebView*) {
      gtk_widget_realize(w);
      GdkWindow* gdk = gtk_widget_get_window(w);
      if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) {
        failure = "the window has no X11 window";
        return;
      }
      handle = static_cast<int64_t>(gdk_x11_window_get_xid(gdk));
    });
    if (!done) return std::unexpected(done.error());
    if (!failure.empty()) return std::unexpected(failure);
    return handle;
  }
  std::expected<void, std::string> with_webview(std::function<void(void*)> f) override {
    return on_window([&f](GtkWidget*, WebKitWebView* view) { f(view); });
  }

  // Starts a move of the window by the pointer, as a press on a title bar.
  std::expected<void, std::string> start_dragging() {
    std::string failure;
    auto done = on_window([&](GtkWidget* w, WebKitWebView*) {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) {
        failure = "no pointer device to drag the window with";
        return;
      }
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w), 1, x, y, gtk_get_current_event_time());
    });
    if (!done) return done;
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  }

  // Closes as the user would, after the page's beforeunload has run (the
  // webcam page stops its camera there): the view's "close" signal ends it. A
  // page that does not let go in time is closed anyway.
  void close_page_first(GtkWidget* w) {
    if (view == nullptr || page_closing) {
      gtk_window_close(GTK_WINDOW(w));
      return;
    }
    page_closing = true;
    auto* weak = new std::weak_ptr<GtkWindowHost>(shared_from_this());
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPageCloseGraceMs,
        [](gpointer data) -> gboolean {
          auto host = static_cast<std::weak_ptr<GtkWindowHost>*>(data)->lock();
          if (host && host->alive && host->window != nullptr) {
            gtk_window_close(GTK_WINDOW(host->window));
          }
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowHost>*>(data); });
    webkit_web_view_try_close(view);
  }

  static constexpr guint kPageCloseGraceMs = 2000;

  // Set up on the event loop by the application.
  GtkWidget* window = nullptr;
  bool page_closing = false;  // event loop only
  WebKitWebView* view = nullptr;
  std::atomic<bool> alive{true};

  struct Listener {
    std::string event;
    uint64_t handler;
    uint64_t id;
  };
  std::vector<Listener> listeners;  // event loop only

 private:
  template <class F>
  std::expected<void, std::string> on_window(F&& f) {
    auto self = shared_from_this();
    std::string failure;
    auto done = app_.owner->run_on_loop([&] {
      if (!self->alive || self->window == nullptr) {
        failure = window_gone_text(self->label());
        return;
      }
      f(self->window, self->view);
    });
    if (!done) return done;
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  }

  // Close and destroy take effect after the current handler, from any thread.
  template <class F>
  std::expected<void, std::string> post_to_window(F f) {
    if (app_.loop_ended) return std::unexpected(loop_gone_text());
    if (!alive) return std::unexpected(window_gone_text(label()));
    auto self = shared_from_this();
    app_.post([self, f] {
      if (self->alive && self->window != nullptr) f(self->window);
    });
    return {};
  }

  DesktopApp::Impl& app_;
  WindowSpec spec_;
};

// ---- the event loop's queue ----

void DesktopApp::Impl::post(std::function<void()> task) {
  std::lock_guard lock(queue_mutex);
  queue.push_back(std::move(task));
  if (!drain_scheduled) {
    drain_scheduled = true;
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
    task();
  }
}

// ---- windows ----

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
void on_destroy(GtkWidget*, gpointer data);
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data);
gboolean on_page_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                         gpointer data);
gboolean on_frame_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                          gpointer data);
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer data);
void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer data);
void on_view_close(WebKitWebView*, gpointer data);

// What the signal handlers get: the host and its application.
struct HostLink {
  std::weak_ptr<GtkWindowHost> host;
  DesktopApp::Impl* app;
  int last_x = INT32_MIN, last_y = INT32_MIN, last_width = -1, last_height = -1;
};

}  // namespace

std::expected<std::shared_ptr<GtkWindowHost>, std::string> DesktopApp::Impl::create_window(
    const WindowSpec& spec) {
  {
    std::lock_guard lock(windows_mutex);
    if (windows.contains(spec.label)) {
      return std::unexpected("a window with label `" + spec.label + "` already exists");
    }
  }
  auto host = std::make_shared<GtkWindowHost>(*this, spec);
  auto* link = new HostLink{host, this};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  if (spec.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual != nullptr) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(spec.width),
                              static_cast<int>(spec.height));
  if (spec.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(spec.min_size->first);
    geometry.min_height = static_cast<int>(spec.min_size->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), spec.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focused && spec.focusable);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The frame's shadow and capture protection have no X11 counterpart.

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (automation && !automation_script.empty()) {
    WebKitUserScript* test = webkit_user_script_new(
        automation_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, test);
    webkit_user_script_unref(test);
  }
  WebKitUserScript* bridge = webkit_user_script_new(
      bridge_script(spec.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (!spec.initialization_script.empty()) {
    WebKitUserScript* init = webkit_user_script_new(
        spec.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  const std::string world(kBridgeWorld);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      bridge_relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  // The page handler exists only in the isolated world of the relay; the
  // handler of the pages' own world, which every frame reaches, answers each
  // call as from a page of another origin.
  const std::string page_handler(kPageMessageHandler);
  const std::string frame_handler(kFrameMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, page_handler.c_str(), world.c_str());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, frame_handler.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + page_handler).c_str(),
                   G_CALLBACK(on_page_message), link);
  g_signal_connect(content, ("script-message-with-reply-received::" + frame_handler).c_str(),
                   G_CALLBACK(on_frame_message), link);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (!spec.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(spec.width),
                                static_cast<int>(spec.height));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), link);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), link);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), link);
  if (!spec.context_menu) {
    // Its Reload and Back would throw the page away while a recording runs.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), link);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), link);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), link);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), link);
  // The link lives as long as the window.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_destroy), link,
      [](gpointer data, GClosure*) { delete static_cast<HostLink*>(data); }, GConnectFlags(0));

  host->window = window;
  host->view = view;
  {
    std::lock_guard lock(windows_mutex);
    windows.emplace(spec.label, host);
  }
  webkit_web_view_load_uri(view, page_uri(spec.page).c_str());
  if (spec.visible) {
    gtk_widget_show_all(window);
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
  return host;
}

void DesktopApp::Impl::forget_window(const std::string& label) {
  std::lock_guard lock(windows_mutex);
  windows.erase(label);
}

std::vector<std::shared_ptr<GtkWindowHost>> DesktopApp::Impl::all_windows() const {
  std::lock_guard lock(windows_mutex);
  std::vector<std::shared_ptr<GtkWindowHost>> all;
  for (const auto& [label, host] : windows) all.push_back(host);
  return all;
}

void DesktopApp::Impl::window_event(GtkWindowHost& host, WindowEventKind kind) {
  for (auto& handler : event_handlers) handler(*owner, host, WindowEvent{kind});
}

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  if (auto host = link->host.lock())
    link->app->window_event(*host, WindowEventKind::kCloseRequested);
  return FALSE;  // nothing prevents the close: the window is destroyed next
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  if (!host) return;
  host->alive = false;
  host->window = nullptr;
  host->view = nullptr;
  link->app->forget_window(host->label());
  link->app->window_event(*host, WindowEventKind::kDestroyed);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  if (auto host = link->host.lock()) link->app->window_event(*host, WindowEventKind::kFocused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  if (auto host = link->host.lock()) link->app->window_event(*host, WindowEventKind::kUnfocused);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  if (!host) return FALSE;
  bool resized = event->width != link->last_width || event->height != link->last_height;
  bool moved = event->x != link->last_x || event->y != link->last_y;
  link->last_width = event->width;
  link->last_height = event->height;
  link->last_x = event->x;
  link->last_y = event->y;
  if (resized) link->app->window_event(*host, WindowEventKind::kResized);
  if (moved) link->app->window_event(*host, WindowEventKind::kMoved);
  return FALSE;
}

// A message of either handler: its text, or a refusal already sent.
std::optional<std::string> message_text(JSCValue* value, AnswerChannel& answer) {
  if (!jsc_value_is_string(value)) {
    std::move(answer).reject("invalid IPC message: expected a JSON text");
    return std::nullopt;
  }
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// From the relay of the top document: "address of the calling document\n" + call.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  AnswerChannel answer(std::make_shared<PageResponder>(reply, jsc_value_get_context(value)));
  auto host = link->host.lock();
  if (!host) return TRUE;
  auto text = message_text(value, answer);
  if (!text) return TRUE;
  const size_t cut = text->find('\n');
  if (cut == std::string::npos) {
    std::move(answer).reject("invalid IPC message: expected {\"cmd\": name}");
    return TRUE;
  }
  link->app->handle_message(host, std::string_view(*text).substr(cut + 1),
                            CallFrame{false, text->substr(0, cut)}, std::move(answer));
  return TRUE;
}

// From the pages' own world of any frame: never one of the program's pages.
gboolean on_frame_message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  AnswerChannel answer(std::make_shared<PageResponder>(reply, jsc_value_get_context(value)));
  auto host = link->host.lock();
  if (!host) return TRUE;
  auto text = message_text(value, answer);
  if (!text) return TRUE;
  link->app->handle_message(host, *text, CallFrame{true, {}}, std::move(answer));
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document drops the old page's listeners with its callbacks.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* link = static_cast<HostLink*>(data);
  if (auto host = link->host.lock()) host->listeners.clear();
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  // The page has agreed to close: the window goes without asking it again.
  if (auto host = link->host.lock()) {
    host->page_closing = true;
    (void)host->close();
  }
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::kDeviceInfo;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return PermissionKind::kDisplayCapture;
    }
    bool video = webkit_user_media_permission_is_for_video_device(media);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    if (video && audio) return PermissionKind::kCameraAndMicrophone;
    if (video) return PermissionKind::kCamera;
    if (audio) return PermissionKind::kMicrophone;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::kGeolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::kNotifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::kClipboard;
  return PermissionKind::kOther;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  if (!host) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(view);
  PermissionRequest asked{permission_kind(request), uri ? uri : ""};
  PermissionDecision decision = PermissionDecision::kAsk;
  if (host->spec().permission_handler) decision = host->spec().permission_handler(asked);
  // The device list is no secret from the program's own pages.
  if (decision == PermissionDecision::kAsk && asked.kind == PermissionKind::kDeviceInfo &&
      is_local_uri(asked.page_uri)) {
    decision = PermissionDecision::kAllow;
  }
  switch (decision) {
    case PermissionDecision::kAllow:
      webkit_permission_request_allow(request);
      break;
    case PermissionDecision::kDeny:
      webkit_permission_request_deny(request);
      break;
    case PermissionDecision::kAsk:
      ask_permission(GTK_WINDOW(host->window), request, asked);
      break;
  }
  return TRUE;
}

}  // namespace

// ---- the bridge ----

void DesktopApp::Impl::handle_message(const std::shared_ptr<GtkWindowHost>& host,
                                      std::string_view text, const CallFrame& frame,
                                      AnswerChannel answer) {
  auto message = json::parse_json(text);
  const json::JsonValue* cmd = message ? message->find("cmd") : nullptr;
  if (!message || message->kind() != json::JsonValue::Kind::kObject || cmd == nullptr ||
      cmd->kind() != json::JsonValue::Kind::kString) {
    std::move(answer).reject("invalid IPC message: expected {\"cmd\": name}");
    return;
  }
  std::variant<json::JsonValue, BytesPayload> args = json::JsonValue::object({});
  if (const auto* bytes = message->find("bytes");
      bytes != nullptr && bytes->kind() == json::JsonValue::Kind::kArray) {
    BytesPayload payload;
    for (const auto& b : bytes->as_array()) {
      payload.bytes.push_back(
          b.kind() == json::JsonValue::Kind::kUnsigned ? static_cast<uint8_t>(b.as_unsigned()) : 0);
    }
    args = std::move(payload);
  } else if (const auto* a = message->find("args")) {
    args = *a;
  }
  route_call(host, cmd->as_string(), std::move(args), frame, std::move(answer));
}

void DesktopApp::Impl::route_call(const std::shared_ptr<GtkWindowHost>& host, std::string name,
                                  std::variant<json::JsonValue, BytesPayload> args,
                                  const CallFrame& frame, AnswerChannel answer) {
  // Local: one of the program's pages, in the view's top document, calling
  // through the relay. A frame, or a document the view has left, is not.
  CallOrigin origin;
  const char* uri = host->view ? webkit_web_view_get_uri(host->view) : nullptr;
  std::string page = uri ? uri : "";
  const std::string& caller = frame.document ? *frame.document : page;
  origin.local = !frame.foreign && is_local_uri(page) && is_local_uri(caller);
  if (!origin.local) origin.url = frame.foreign ? std::string() : caller;
  if (context.gate) {
    auto allowed = context.gate(name, host->label(), host->label(), origin);
    if (!allowed) {
      std::move(answer).reject(std::move(allowed.error()));
      return;
    }
  }
  if (name.starts_with("plugin:")) {
    static const json::JsonValue kEmpty = json::JsonValue::object({});
    const auto* object = std::get_if<json::JsonValue>(&args);
    built_in_operation(host, name, object ? *object : kEmpty, std::move(answer));
    return;
  }
  auto app = self.lock();
  CallRequest call{
      .command = std::move(name),
      .args = std::move(args),
      .app = app,
      .window = host,
      .answer = std::move(answer),
  };
  if (!command || !command(call)) {
    std::move(call.answer).reject(shell_not_found_text(call.command));
  }
}

namespace {

std::string missing_key_text(std::string_view op, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(op) + "`: command " +
         std::string(op) + " missing required key " + std::string(key);
}

}  // namespace

void DesktopApp::Impl::built_in_operation(const std::shared_ptr<GtkWindowHost>& host,
                                          const std::string& name, const json::JsonValue& args,
                                          AnswerChannel answer) {
  auto answer_result = [&answer](const std::expected<void, std::string>& done) {
    if (done) {
      std::move(answer).resolve("null");
    } else {
      std::move(answer).reject(done.error());
    }
  };
  // The window an operation acts on: the one named, else the caller's own.
  auto target = [&]() -> std::shared_ptr<GtkWindowHost> {
    const auto* label = args.find("label");
    if (label == nullptr || label->kind() != json::JsonValue::Kind::kString) return host;
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label->as_string());
    return it == windows.end() ? nullptr : it->second;
  };

  if (name == "plugin:event|listen") {
    const auto* event = args.find("event");
    const auto* handler = args.find("handler");
    if (event == nullptr || event->kind() != json::JsonValue::Kind::kString) {
      std::move(answer).reject(missing_key_text(name, "event"));
      return;
    }
    if (handler == nullptr || handler->kind() != json::JsonValue::Kind::kUnsigned) {
      std::move(answer).reject(missing_key_text(name, "handler"));
      return;
    }
    uint64_t id = next_event_id++;
    host->listeners.push_back({event->as_string(), handler->as_unsigned(), id});
    std::move(answer).resolve(std::to_string(id));
    return;
  }
  if (name == "plugin:event|unlisten") {
    const auto* id = args.find("eventId");
    if (id == nullptr || id->kind() != json::JsonValue::Kind::kUnsigned) {
      std::move(answer).reject(missing_key_text(name, "eventId"));
      return;
    }
    std::erase_if(host->listeners, [&](const auto& l) { return l.id == id->as_unsigned(); });
    std::move(answer).resolve("null");
    return;
  }
  if (name == "plugin:window|set_always_on_top" || name == "plugin:window|start_dragging" ||
      name == "plugin:window|close") {
    auto window = target();
    if (!window) {
      std::move(answer).reject("window not found");
      return;
    }
    if (name == "plugin:window|close") {
      answer_result(window->close());
    } else if (name == "plugin:window|start_dragging") {
      answer_result(window->start_dragging());
    } else {
      const auto* value = args.find("value");
      if (value == nullptr || value->kind() != json::JsonValue::Kind::kBool) {
        std::move(answer).reject(missing_key_text(name, "value"));
        return;
      }
      answer_result(window->set_always_on_top(value->as_bool()));
    }
    return;
  }
  std::move(answer).reject("Command " + name + " is not available in this shell");
}

void DesktopApp::Impl::deliver_event(std::string_view event, const std::string& payload) {
  if (event_observer) event_observer(event, payload);
  std::string event_json;
  json::append_json_string(event_json, event);
  for (const auto& host : all_windows()) {
    if (!host->alive || host->view == nullptr) continue;
    std::string script;
    for (const auto& listener : host->listeners) {
      if (listener.event != event) continue;
      script += "window.__TRELVANIX_INTERNALS__.runCallback(" + std::to_string(listener.handler) +
                ",{event:" + event_json + ",id:" + std::to_string(listener.id) +
                ",payload:" + payload + "});";
    }
    if (script.empty()) continue;
    script = "if(window.__TRELVANIX_INTERNALS__){" + script + "}";
    webkit_web_view_evaluate_javascript(host->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// ---- DesktopApp ----

DesktopApp::DesktopApp() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

DesktopApp::~DesktopApp() = default;

std::shared_ptr<DesktopApp> DesktopApp::create() {
  std::shared_ptr<DesktopApp> app(new DesktopApp());
  app->impl_->self = app;
  return app;
}

void DesktopApp::set_command_handler(CommandHandler handler) {
  impl_->command = std::move(handler);
}

void DesktopApp::set_event_observer(
    std::function<void(std::string_view event, const std::string& payload)> observer) {
  impl_->event_observer = std::move(observer);
}

void DesktopApp::use_mock_capture_devices_in_new_windows() {
  impl_->mock_capture_devices = true;
}

void DesktopApp::enable_automation() {
  impl_->automation = true;
}

void DesktopApp::add_window_event_handler(WindowEventHandler handler) {
  impl_->event_handlers.push_back(std::move(handler));
}

namespace {

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetReply reply;
  if (impl->context.serve) {
    reply = impl->context.serve(AssetRequest{uri ? uri : "", std::string(kShellOrigin)});
  } else {
    reply.status = 500;
    reply.mime = "text/plain";
  }
  auto* body = new std::vector<uint8_t>(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!impl->page_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", impl->page_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A WebDriver session gets the first configured window's view; every other
// window's view is controlled by automation too, so the session sees it.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<DesktopApp::Impl*>(data);
  // A session that comes before the loop has created the windows gets them
  // created first.
  DesktopApp::Impl::drain(impl);
  std::lock_guard lock(impl->windows_mutex);
  auto it = impl->windows.find(impl->automation_window);
  if (it == impl->windows.end() || !it->second->alive) return nullptr;
  return it->second->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Trelvanix");
  webkit_application_info_set_version(info, 2, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void start_automation(DesktopApp::Impl& impl) {
  if (!impl.context.windows.empty()) impl.automation_window = impl.context.windows.front().label;
  if (const char* path = g_getenv("TRELVANIX_AUTOMATION_SCRIPT"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    impl.automation_script.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) impl.automation_script.clear();
  }
  // Page tests whose preludes build functions at run time need a policy that
  // allows it; only a driven program reads this.
  if (const char* policy = g_getenv("TRELVANIX_AUTOMATION_PAGE_POLICY"); policy && *policy) {
    impl.page_policy = policy;
  }
  // Page tests of the camera: the engine's fake devices in every window.
  if (const char* mock = g_getenv("TRELVANIX_MOCK_CAMERAS"); mock && *mock) {
    impl.mock_capture_devices = true;
  }
  webkit_web_context_set_automation_allowed(impl.web_context, TRUE);
  g_signal_connect(impl.web_context, "automation-started", G_CALLBACK(on_automation_started),
                   &impl);
}

}  // namespace

std::expected<void, std::string> DesktopApp::build(ShellContext context) {
  if (impl_->built) return std::unexpected("the application is already built");
  // Capture, window handles and the outline windows are X11.
  gdk_set_allowed_backends("x11");
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string cause = error ? error->message : "cannot open the display";
    if (error) g_error_free(error);
    const char* display = g_getenv("DISPLAY");
    if (display == nullptr || *display == '\0') cause = "no display to open (DISPLAY is not set)";
    return std::unexpected("failed to initialize GTK: " + cause);
  }
  impl_->loop_thread = std::this_thread::get_id();
  impl_->context = std::move(context);

  WebKitWebsiteDataManager* data = nullptr;
  if (!impl_->context.data_directory.empty()) {
    std::string base = impl_->context.data_directory.string();
    std::string cache = (impl_->context.data_directory / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(kShellScheme).c_str(),
                                         serve_scheme_request, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(kShellScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kShellScheme).c_str());
  if (impl_->automation) start_automation(*impl_);

  if (const auto& icon = impl_->context.default_window_icon;
      icon && icon->rgba.size() >= static_cast<size_t>(icon->width) * icon->height * 4) {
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
  impl_->post([this, windows] {
    for (const auto& spec : windows) {
      auto created = impl_->create_window(spec);
      if (!created) {
        std::fprintf(stderr, "erro ao executar o Trelvanix: %s\n", created.error().c_str());
        App::exit_process(101);
      }
    }
  });
  gtk_main();
  impl_->loop_ended = true;
  exit_process(impl_->exit_status);
  __builtin_unreachable();
}

std::expected<void, std::string> DesktopApp::run_on_loop(std::function<void()> f) {
  if (on_event_loop()) {
    f();
    return {};
  }
  if (impl_->loop_ended) return std::unexpected(loop_gone_text());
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
  auto shared_answer = std::make_shared<AnswerChannel>(std::move(answer));
  auto shared_args = std::make_shared<std::variant<json::JsonValue, BytesPayload>>(std::move(args));
  impl_->post([this, host, name = std::move(name), shared_answer, shared_args]() mutable {
    impl_->route_call(host, std::move(name), std::move(*shared_args), CallFrame{},
                      std::move(*shared_answer));
  });
}

std::shared_ptr<Window> DesktopApp::get_window(std::string_view label) {
  std::lock_guard lock(impl_->windows_mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return nullptr;
  return it->second;
}

std::expected<std::shared_ptr<Window>, std::string> DesktopApp::build_window(
    const WindowSpec& spec) {
  std::expected<std::shared_ptr<GtkWindowHost>, std::string> created =
      std::unexpected(std::string("the window was not created"));
  auto done = run_on_loop([&] { created = impl_->create_window(spec); });
  if (!done) return std::unexpected(done.error());
  if (!created) return std::unexpected(created.error());
  return std::shared_ptr<Window>(*created);
}

std::expected<void, std::string> DesktopApp::emit(std::string_view event,
                                                  std::string payload_json) {
  if (payload_json.empty()) payload_json = "null";
  std::string name(event);
  return run_on_loop([&] { impl_->deliver_event(name, payload_json); });
}

bool DesktopApp::request_exit(int status) {
  if (impl_->loop_ended) return false;
  impl_->post([this, status] {
    impl_->exit_status = status;
    gtk_main_quit();
  });
  return true;
}

bool DesktopApp::on_event_loop() const {
  return std::this_thread::get_id() == impl_->loop_thread;
}

// ---- page scripts for test programs ----

std::expected<void, std::string> DesktopApp::set_page_policy(std::string policy) {
  return run_on_loop([this, &policy] { impl_->page_policy = std::move(policy); });
}

std::expected<void, std::string> use_mock_capture_devices(Window& window) {
  return window.with_webview([](void* native) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(native));
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  });
}

std::expected<std::string, std::string> run_page_function(Window& window, std::string body) {
  auto result = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = result->get_future();
  auto started = window.with_webview([&body, result](void* native) {
    auto* view = WEBKIT_WEB_VIEW(native);
    auto* keep = new std::shared_ptr<std::promise<std::expected<std::string, std::string>>>(result);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::expected<std::string, std::string>>>>
              promise(static_cast<
                      std::shared_ptr<std::promise<std::expected<std::string, std::string>>>*>(
                  data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            (*promise)->set_value(std::unexpected(error ? error->message : "script failed"));
            if (error) g_error_free(error);
            return;
          }
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) json = text;
            g_free(text);
          }
          g_object_unref(value);
          (*promise)->set_value(std::move(json));
        },
        keep);
  });
  if (!started) return std::unexpected(started.error());
  return future.get();
}

}  // namespace trelvanix::platform::shell
