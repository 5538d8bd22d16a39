#include "platform/shell/window_host.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <climits>

#include "platform/developer_log.hpp"
#include "platform/session_type.hpp"
#include "platform/shell/asset_scheme.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/first_paint.hpp"
#include "platform/shell/navigation_policy.hpp"
#include "platform/shell/permissions.hpp"

namespace trelvanix::platform::shell {

std::string loop_gone_text() {
  return "the event loop is not running";
}

std::string window_gone_text(std::string_view label) {
  return "window `" + std::string(label) + "` no longer exists";
}

// ---- requests ----

template <class F>
std::expected<void, std::string> GtkWindowHost::on_window(F&& f) {
  auto self = shared_from_this();
  std::string failure;
  auto done = site_.run_on_loop([&] {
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

template <class F>
std::expected<void, std::string> GtkWindowHost::post_to_window(F f) {
  if (site_.loop_ended()) return std::unexpected(loop_gone_text());
  if (!alive) return std::unexpected(window_gone_text(label()));
  auto self = shared_from_this();
  site_.post([self, f] {
    if (self->alive && self->window != nullptr) f(self->window);
  });
  return {};
}

std::expected<void, std::string> GtkWindowHost::show() {
  return on_window([](GtkWidget* w, WebKitWebView*) { gtk_widget_show_all(w); });
}

std::expected<void, std::string> GtkWindowHost::set_focus() {
  return on_window([](GtkWidget* w, WebKitWebView*) { gtk_window_present(GTK_WINDOW(w)); });
}

std::expected<void, std::string> GtkWindowHost::close() {
  auto self = shared_from_this();
  auto posted = post_to_window([self](GtkWidget* w) { self->close_page_first(w); });
  if (posted) close_asked = true;
  return posted;
}

std::expected<void, std::string> GtkWindowHost::destroy() {
  auto posted = post_to_window([](GtkWidget* w) { gtk_widget_destroy(w); });
  if (posted) close_asked = true;
  return posted;
}

std::expected<void, std::string> GtkWindowHost::set_size(uint32_t width, uint32_t height) {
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

std::expected<void, std::string> GtkWindowHost::set_position(int32_t x, int32_t y) {
  return on_window([x, y](GtkWidget* w, WebKitWebView*) {
    int scale = gtk_widget_get_scale_factor(w);
    gtk_window_move(GTK_WINDOW(w), x / scale, y / scale);
  });
}

std::expected<void, std::string> GtkWindowHost::set_always_on_top(bool on) {
  return on_window(
      [on](GtkWidget* w, WebKitWebView*) { gtk_window_set_keep_above(GTK_WINDOW(w), on); });
}

std::expected<void, std::string> GtkWindowHost::set_skip_taskbar(bool skip) {
  return on_window([skip](GtkWidget* w, WebKitWebView*) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), skip);
  });
}

std::expected<int64_t, std::string> GtkWindowHost::native_handle() {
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

std::expected<void, std::string> GtkWindowHost::with_webview(std::function<void(void*)> f) {
  return on_window([&f](GtkWidget*, WebKitWebView* view) { f(view); });
}

namespace {

// One after_next_paint: its function runs once, at the paint or at the time-out.
struct PaintWait {
  std::function<void(bool)> f;
  GdkFrameClock* clock = nullptr;
  gulong handler = 0;
  guint timeout = 0;

  void fire(bool painted) {
    if (!f) return;
    if (clock != nullptr) {
      g_signal_handler_disconnect(clock, handler);
      g_object_unref(clock);
      clock = nullptr;
    }
    if (timeout != 0) g_source_remove(timeout);
    timeout = 0;
    auto run = std::move(f);
    f = nullptr;
    run(painted);
  }
};

// Runs in the page: resolves once its engine has drawn two frames, so the
// layout the page had when it asked has been drawn and handed to the window.
constexpr const char* kTwoPageFrames =
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => "
    "done(true))));";

struct FramesAsked {
  std::weak_ptr<GtkWindowHost> host;
  std::shared_ptr<PaintWait> wait;
};

// The view's picture of those frames is drawn at the clock's next paint. The
// sync waits until the display has done that drawing: a grab asked for after
// f, on another connection, then shows it.
void paint_then_fire(GtkWindowHost& host, const std::shared_ptr<PaintWait>& wait) {
  GdkFrameClock* clock = host.alive && host.window != nullptr && host.view != nullptr
                             ? gtk_widget_get_frame_clock(host.window)
                             : nullptr;
  if (clock == nullptr) return wait->fire(false);
  wait->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
  auto* held = new std::shared_ptr<PaintWait>(wait);
  wait->handler = g_signal_connect_data(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto keep = *static_cast<std::shared_ptr<PaintWait>*>(data);
        gdk_display_sync(gdk_display_get_default());
        keep->fire(true);
      }),
      held,
      +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PaintWait>*>(data); },
      GConnectFlags{});
  gtk_widget_queue_draw(GTK_WIDGET(host.view));
}

void on_page_frames_drawn(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FramesAsked> asked(static_cast<FramesAsked*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error) g_error_free(error);
  if (!asked->wait->f) return;  // the time-out came first
  auto host = asked->host.lock();
  if (!host) return asked->wait->fire(false);
  paint_then_fire(*host, asked->wait);
}

}  // namespace

// The page measures a layout before its engine has drawn it, and on a busy
// machine the engine's frames reach the window late: first the page's two
// next frames, then the window's paint of them.
void GtkWindowHost::after_next_paint(std::function<void(bool)> f) {
  auto wait = std::make_shared<PaintWait>();
  wait->f = std::move(f);
  if (site_.loop_ended()) return wait->fire(false);
  auto self = shared_from_this();
  site_.post([self, wait] {
    if (!self->alive || self->window == nullptr || self->view == nullptr) {
      return wait->fire(false);
    }
    wait->timeout = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPaintWaitMs,
        +[](gpointer data) -> gboolean {
          auto keep = *static_cast<std::shared_ptr<PaintWait>*>(data);
          keep->timeout = 0;
          keep->fire(false);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PaintWait>(wait),
        +[](gpointer data) { delete static_cast<std::shared_ptr<PaintWait>*>(data); });
    webkit_web_view_call_async_javascript_function(self->view, kTwoPageFrames, -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_page_frames_drawn,
                                                   new FramesAsked{self, wait});
  });
}

std::expected<void, std::string> GtkWindowHost::start_dragging() {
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

void GtkWindowHost::close_now() {
  if (!alive || window == nullptr) return;
  // As the window manager's close would: the window is asked, then destroyed.
  // Not gtk_window_close, whose pending idle holds the bare window and, asked
  // twice, outlives it.
  GtkWidget* w = window;
  g_object_ref(w);
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  if (GdkWindow* gdk = gtk_widget_get_window(w)) event->any.window = GDK_WINDOW(g_object_ref(gdk));
  event->any.send_event = TRUE;
  gboolean kept = FALSE;
  g_signal_emit_by_name(w, "delete-event", event, &kept);
  gdk_event_free(event);
  if (!kept && alive && window == w) gtk_widget_destroy(w);
  g_object_unref(w);
}

void GtkWindowHost::close_page_first(GtkWidget*) {
  if (!alive || window == nullptr) return;
  if (view == nullptr || page_closing) {
    close_now();
    return;
  }
  page_closing = true;
  auto* weak = new std::weak_ptr<GtkWindowHost>(shared_from_this());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageCloseGraceMs,
      [](gpointer data) -> gboolean {
        if (auto host = static_cast<std::weak_ptr<GtkWindowHost>*>(data)->lock()) host->close_now();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowHost>*>(data); });
  webkit_web_view_try_close(view);
}

// ---- the window's signals ----

namespace {

// Without a GPU the compositor draws on the CPU: redrawing only the part of a
// window that changed keeps a pulsing dot or a ticking clock from drawing the
// whole window again, blurred bars and shadows included, on every change.
void compose_only_what_changed(WebKitSettings* settings) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "UseDamagingInformationForCompositing") ==
        0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(all);
}

}  // namespace

namespace {

// What the signal handlers get: the host and its application.
struct HostLink {
  std::weak_ptr<GtkWindowHost> host;
  WindowSite* site;
  std::string program_name;
  int last_x = INT32_MIN, last_y = INT32_MIN, last_width = -1, last_height = -1;
  // When the page was last loaded again after its web process ended, and how
  // often in a row: a page that keeps ending is not loaded again forever.
  gint64 last_revival_us = 0;
  int revivals_in_a_row = 0;
};

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  if (!host) return FALSE;
  // A close from the title bar or the window manager lets the page let go
  // first, as the program's own close does (the webcam page stops its camera).
  if (host->view != nullptr && !host->page_closing) {
    host->close_page_first(w);
    return TRUE;
  }
  link->site->window_event(*host, WindowEventKind::kCloseRequested);
  return FALSE;  // nothing prevents the close: the window is destroyed next
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  if (!host) return;
  host->alive = false;
  host->window = nullptr;
  host->view = nullptr;
  link->site->forget_window(host->label());
  link->site->window_event(*host, WindowEventKind::kDestroyed);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  if (auto host = link->host.lock()) link->site->window_event(*host, WindowEventKind::kFocused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  if (auto host = link->host.lock()) link->site->window_event(*host, WindowEventKind::kUnfocused);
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
  if (resized) link->site->window_event(*host, WindowEventKind::kResized);
  if (moved) link->site->window_event(*host, WindowEventKind::kMoved);
  return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  // The page has agreed to close: the window goes without asking it again.
  if (auto host = link->host.lock()) {
    host->page_closing = true;
    (void)host->close();
  }
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  if (!host) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  answer_permission_request(view, request, host->spec().permission_handler,
                            GTK_WINDOW(host->window));
  return TRUE;
}

void open_outside(GtkWidget* window, const char* uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window ? GTK_WINDOW(window) : nullptr, uri, GDK_CURRENT_TIME,
                              &error)) {
    warning_log(LogArea::kShell, std::string("cannot open ") + uri +
                                     " in the browser: " + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
}

bool followed_by_person(WebKitNavigationAction* action) {
  return webkit_navigation_action_get_navigation_type(action) ==
             WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
         webkit_navigation_action_is_user_gesture(action);
}

// Every window keeps the program's own pages, and nothing leaves the machine:
// each navigation, of the top document or of a frame, is judged as it is asked,
// before any request, and a refused one leaves the page as it was. No page
// opens a window. The answer's check stays for a top document that got past.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  GtkWidget* window = host && host->alive ? host->window : nullptr;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string target = uri ? uri : "";
      if (judge_new_window(target, followed_by_person(action)) == NavigationVerdict::kOpenOutside) {
        open_outside(window, target.c_str());
      }
      warning_log(LogArea::kShell, "window `" + (host ? host->label() : std::string("?")) +
                                       "` refused a new window for " + target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string target = uri ? uri : "";
      auto verdict = judge_navigation(target, followed_by_person(action));
      // The page the window was made for is its own, wherever it is.
      if (verdict == NavigationVerdict::kAllow || (host && target == page_uri(host->spec().page))) {
        return FALSE;
      }
      if (verdict == NavigationVerdict::kOpenOutside) open_outside(window, target.c_str());
      warning_log(LogArea::kShell, "window `" + (host ? host->label() : std::string("?")) +
                                       "` refused a navigation to " + target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      std::string target = uri ? uri : "";
      if (judge_top_navigation(target, false) == NavigationVerdict::kAllow ||
          (host && target == page_uri(host->spec().page))) {
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

bool shows_own_page(const GtkWindowHost& host, const char* uri) {
  return uri && (is_local_uri(uri) || page_uri(host.spec().page) == uri);
}

void check_top_document(const std::shared_ptr<GtkWindowHost>& host, guint delay_ms);

// What the top document says it is: the view's own address can still name the
// document before it when its load events come.
void on_top_document_address(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<GtkWindowHost>> weak(
      static_cast<std::weak_ptr<GtkWindowHost>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  auto host = weak->lock();
  std::string href;
  if (value != nullptr) {
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      href = text;
      g_free(text);
    }
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  if (!host || !host->alive || host->view == nullptr) return;
  if (href.empty()) {  // the document was being replaced: look again
    check_top_document(host, GtkWindowHost::kReturnCheckMs);
    return;
  }
  if (shows_own_page(*host, href.c_str())) {
    host->returns_to_page = 0;
    return;
  }
  // A load of the page already under way ends in a commit or a failure, and
  // both look again.
  if (!webkit_web_view_is_loading(host->view) ||
      !shows_own_page(*host, webkit_web_view_get_uri(host->view))) {
    if (host->returns_to_page >= GtkWindowHost::kMostReturnsToPage) {
      warning_log(LogArea::kShell, "window `" + host->label() + "` could not show its page again");
      return;
    }
    ++host->returns_to_page;
    warning_log(LogArea::kShell, "window `" + host->label() + "` left its page for " + href +
                                     "; showing its page again");
    webkit_web_view_load_uri(host->view, page_uri(host->spec().page).c_str());
  }
  // In case that load is lost without a word.
  check_top_document(host, GtkWindowHost::kReturnCheckMs);
}

// Asks the top document where it is, after delay_ms; a later call replaces
// an earlier one still waiting.
void check_top_document(const std::shared_ptr<GtkWindowHost>& host, guint delay_ms) {
  if (host->return_to_page_timer != 0) g_source_remove(host->return_to_page_timer);
  host->return_to_page_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) -> gboolean {
        auto host = static_cast<std::weak_ptr<GtkWindowHost>*>(data)->lock();
        if (!host) return G_SOURCE_REMOVE;
        host->return_to_page_timer = 0;
        if (!host->alive || host->view == nullptr) return G_SOURCE_REMOVE;
        webkit_web_view_evaluate_javascript(host->view, "location.href", -1, nullptr, nullptr,
                                            nullptr, on_top_document_address,
                                            new std::weak_ptr<GtkWindowHost>(host));
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkWindowHost>(host),
      [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowHost>*>(data); });
}

// A top document that came without an answer of its own (about:blank) is
// replaced by the window's page again. A commit may be of such a document,
// and a load that ends may have been the load home, lost.
void on_policy_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* link = static_cast<HostLink*>(data);
  if (auto host = link->host.lock()) check_top_document(host, 0);
}

// A web process that crashed or outgrew its memory leaves an empty window,
// with no control left (a recording may be running): its page is loaded again,
// and takes a running recording over as after any reload.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  if (!host || !host->alive) return;
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "outgrew its memory" : "crashed";
  constexpr gint64 kQuietUs = 60 * G_USEC_PER_SEC;
  constexpr int kMostInARow = 3;
  const gint64 now = g_get_monotonic_time();
  link->revivals_in_a_row =
      now - link->last_revival_us < kQuietUs ? link->revivals_in_a_row + 1 : 1;
  link->last_revival_us = now;
  if (link->revivals_in_a_row > kMostInARow) {
    warning_log(LogArea::kShell, "the page of window `" + host->label() + "` " + why +
                                     " again; not loading it any more");
    return;
  }
  warning_log(LogArea::kShell,
              "the page of window `" + host->label() + "` " + why + "; loading it again");
  webkit_web_view_load_uri(view, page_uri(host->spec().page).c_str());
}

// The page's alert, confirm and prompt, as the program's own dialogs.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  // A WebDriver session answers the engine's own dialogs.
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;
  auto* link = static_cast<HostLink*>(data);
  auto host = link->host.lock();
  GtkWindow* parent = host && host->alive && host->window ? GTK_WINDOW(host->window) : nullptr;
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), link->program_name.c_str());
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))),
                      entry);
    gtk_widget_show(entry);
  }
  if (question) gtk_dialog_add_button(GTK_DIALOG(box), "Cancelar", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box),
                                  question ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  webkit_script_dialog_ref(dialog);
  g_object_set_data(G_OBJECT(box), "trelvanix-entry", entry);
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* asked = static_cast<WebKitScriptDialog*>(data);
        const bool yes = response == GTK_RESPONSE_OK;
        switch (webkit_script_dialog_get_dialog_type(asked)) {
          case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(asked, yes);
            break;
          case WEBKIT_SCRIPT_DIALOG_PROMPT: {
            auto* entry =
                static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(self), "trelvanix-entry"));
            webkit_script_dialog_prompt_set_text(
                asked, yes && entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : nullptr);
            break;
          }
          default:
            break;
        }
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      dialog,
      [](gpointer data, GClosure*) {
        // However the box goes (an answer, its window destroyed), the page is answered.
        auto* asked = static_cast<WebKitScriptDialog*>(data);
        webkit_script_dialog_close(asked);
        webkit_script_dialog_unref(asked);
      },
      GConnectFlags(0));
  gtk_widget_show(box);
  return TRUE;
}

// The shell takes drops on its windows: nothing dropped reaches the page, so
// nothing dropped navigates it.
void take_drops(GtkWidget* window, WebKitWebView* view) {
  gtk_drag_dest_unset(GTK_WIDGET(view));
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, nullptr, 0,
                    GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  gtk_drag_dest_add_uri_targets(window);
  gtk_drag_dest_add_text_targets(window);
}

// A top-frame script at document start, in the pages' own world or the named one.
void add_script(WebKitUserContentManager* content, const std::string& source,
                const char* world = nullptr,
                WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME) {
  const auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script = nullptr;
  if (world) {
    script =
        webkit_user_script_new_for_world(source.c_str(), frames, time, world, nullptr, nullptr);
  } else {
    script = webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
  }
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The keyboard to a popup sheet once it is on the screen: no window manager
// gives a popup the focus.
gboolean grab_keyboard_on_map(GtkWidget* w, GdkEvent*, gpointer) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
  if (seat != nullptr) {
    (void)gdk_seat_grab(seat, gtk_widget_get_window(w), GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr,
                        nullptr, nullptr, nullptr);
  }
  return FALSE;
}

// The backdrop is painted before the window's children, so the page's
// translucent parts lie over it in the window itself: without a compositing
// manager nothing else would draw the desktop behind them.
void paint_backdrop_under_page(GtkWidget* window, std::shared_ptr<const WindowBackdrop> backdrop) {
  struct Held {
    std::shared_ptr<const WindowBackdrop> backdrop;
    cairo_surface_t* surface;
  };
  auto* held = new Held{std::move(backdrop), nullptr};
  held->surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(held->backdrop->pixels.data())),
      CAIRO_FORMAT_ARGB32, held->backdrop->width, held->backdrop->height,
      held->backdrop->width * 4);
  g_signal_connect_data(
      window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, static_cast<Held*>(data)->surface, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        return FALSE;
      }),
      held,
      +[](gpointer data, GClosure*) {
        auto* held = static_cast<Held*>(data);
        cairo_surface_destroy(held->surface);
        delete held;
      },
      GConnectFlags(0));
}

GtkWidget* new_toplevel(const WindowSpec& spec) {
  const bool popup = spec.monitor_sheet && wayland_session();
  GtkWidget* window = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  // The grab ends by itself when the popup is hidden or goes.
  if (popup) g_signal_connect(window, "map-event", G_CALLBACK(grab_keyboard_on_map), nullptr);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  if (spec.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual != nullptr) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    if (spec.backdrop && spec.backdrop->width > 0 && spec.backdrop->height > 0 &&
        spec.backdrop->pixels.size() ==
            static_cast<size_t>(spec.backdrop->width) * spec.backdrop->height) {
      paint_backdrop_under_page(window, spec.backdrop);
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(spec.width),
                              static_cast<int>(spec.height));
  if (spec.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(spec.min_size->first);
    geometry.min_height = static_cast<int>(spec.min_size->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // A window manager that gives less than the minimum anyway (a tiling
    // one) would leave the window blank: GTK keeps laying it out at the
    // minimum. The hint goes then, and the page lays itself out in what it got.
    struct Minimum {
      int width, height;
      bool dropped = false;
    };
    g_signal_connect_data(
        window, "configure-event",
        G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* event, gpointer data) -> gboolean {
          auto* minimum = static_cast<Minimum*>(data);
          if (!minimum->dropped &&
              (event->width < minimum->width || event->height < minimum->height)) {
            minimum->dropped = true;
            gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, nullptr, GdkWindowHints(0));
          }
          return FALSE;
        }),
        new Minimum{geometry.min_width, geometry.min_height},
        +[](gpointer data, GClosure*) { delete static_cast<Minimum*>(data); }, GConnectFlags(0));
  }
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), spec.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focused && spec.focusable);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The frame's shadow and capture protection have no X11 counterpart.
  return window;
}

WebKitWebView* new_web_view(const WindowSpec& spec, const WebViewSetup& setup) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (setup.automation && !setup.automation_script.empty()) {
    add_script(content, setup.automation_script);
  }
  add_script(content, bridge_script(spec.label));
  if (!spec.initialization_script.empty()) add_script(content, spec.initialization_script);
  // The relay runs in every frame, so each call says which frame sent it.
  add_script(content, bridge_relay_script(), std::string(kBridgeWorld).c_str(),
             WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.web_context, "user-content-manager",
                   content, "is-controlled-by-automation", setup.automation, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (setup.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  compose_only_what_changed(settings);
  // An opaque window of ours can be a capture source (the stage is the main
  // window). The engine's GL compositing draws past the pixmap a capture
  // redirects the window into, so the capture kept the picture from before
  // the page changed; drawn without it, each change lands in the window.
  // A transparent window keeps it: drawn without it, each repaint lays the
  // page's translucent parts over the last picture instead of the desktop.
  if (!spec.transparent) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (!spec.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(spec.width),
                                static_cast<int>(spec.height));
  }
  return view;
}

}  // namespace

// ---- creation ----

std::shared_ptr<GtkWindowHost> GtkWindowHost::create(WindowSite& site, const WindowSpec& spec,
                                                     const WebViewSetup& setup) {
  auto host = std::make_shared<GtkWindowHost>(site, spec);
  auto* link = new HostLink{host, &site, setup.program_name};
  GtkWidget* window = new_toplevel(spec);
  WebKitWebView* view = new_web_view(spec, setup);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), link);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), link);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), link);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_policy_load_changed), link);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), link);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), link);
  take_drops(window, view);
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
  if (spec.visible && spec.page_background_first) {
    start_on_page_background(host, setup.window_state_folder);
  }
  return host;
}

void GtkWindowHost::open() {
  webkit_web_view_load_uri(view, page_uri(spec_.page).c_str());
  if (spec_.visible && !spec_.page_background_first) {
    gtk_widget_show_all(window);
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
}

// ---- the registry ----

bool WindowRegistry::contains(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

void WindowRegistry::add(std::shared_ptr<GtkWindowHost> host) {
  std::lock_guard lock(mutex_);
  std::string label = host->label();
  windows_.emplace(std::move(label), std::move(host));
}

void WindowRegistry::remove(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::shared_ptr<GtkWindowHost> WindowRegistry::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<GtkWindowHost>> WindowRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<GtkWindowHost>> all;
  for (const auto& [label, host] : windows_) all.push_back(host);
  return all;
}

}  // namespace trelvanix::platform::shell
