/*
 * Negotiates a monitor capture with the desktop portal over the D-Bus session bus and ends up with
 * a PipeWire descriptor and the first stream's node, position and size. ScreenCastSession::start
 * first checks what the portal offers, then calls CreateSession, SelectSources and Start in that
 * order through request(), which turns the portal's asynchronous Response signal into a blocking
 * wait, and finally OpenPipeWireRemote. A main context owned by the session delivers those
 * signals. Restore tokens are kept in a mutex-guarded map in process memory, so a later start with
 * the same key can offer the earlier choice back to the portal.
 */
#include "platform/capture/portal_screencast.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/developer_log.hpp"

namespace trelvanix::platform::capture {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// These values are bits: they are tested against the masks the portal advertises and also sent
// back as the chosen option.
constexpr uint32_t kMonitorSource = 1;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
// A plain call; the steps that may show the desktop's dialog wait for the person.
constexpr int kCallTimeoutMs = 10000;
// How long to wait for the Response signal once the method call itself has returned, so a step can
// take up to kCallTimeoutMs on top of this.
constexpr int kRequestTimeoutMs = 10000;
constexpr int kChoiceTimeoutMs = 180000;

// ERROR_CANCELLED: the person closed the desktop's dialog.
constexpr uint32_t kCancelledCode = 0x800704C7;

// Has no final full stop because missing_portal() adds the cause in brackets, when there is one,
// and then the stop.
const char* const kMissingPortal =
    "Nesta sessão Wayland a tela só pode ser gravada pelo portal de captura de tela "
    "(org.freedesktop.portal.ScreenCast), que não respondeu. Instale o xdg-desktop-portal e o "
    "back-end do seu ambiente (xdg-desktop-portal-gnome, xdg-desktop-portal-kde ou "
    "xdg-desktop-portal-wlr) e inicie a sessão novamente";

std::mutex tokens_mutex;
// Hold tokens_mutex while using the returned reference. The mutex is not recursive, so
// screen_cast_restore_token(), which locks it itself, must not be called with the lock held.
std::map<std::string, std::string>& restore_tokens() {
  static std::map<std::string, std::string> tokens;
  return tokens;
}

// Only reads the error, which the caller still has to free; a null error or message gives an empty
// text.
std::string gerror_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "";
  return text;
}

std::unexpected<PlatformError> missing_portal(GError* error) {
  std::string text = kMissingPortal;
  if (error != nullptr) text += " (" + gerror_text(error) + ")";
  text += ".";
  return platform_failure(hresult::kNotImplemented, text);
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

// The caller owns one reference to the returned connection and must unref it. GLib shares the
// session bus connection within the process, so dropping the reference doesn't necessarily
// disconnect it.
PlatformResult<GDBusConnection*> session_bus() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) return missing_portal(error.get());
  return bus;
}

}  // namespace

// The connection and a main context of the session's own: the answers of the
// portal's requests are awaited on it, whatever loop the calling thread runs.
struct ScreenCastSession::Bus {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  ~Bus() {
    if (connection != nullptr) g_object_unref(connection);
    if (context != nullptr) g_main_context_unref(context);
  }
};

namespace {

// Filled in by on_response() while request() waits. The code starts as a non-zero value, which
// request() treats as failure, so only a real answer of 0 counts as success.
struct Response {
  bool arrived = false;
  uint32_t code = 2;
  VariantPtr results;
};

// Runs inside the g_main_context_iteration() loop of request(), on the same thread, so the fields
// need no lock. The "@a{sv}" format hands over a new reference to the dictionary, which
// response->results then owns.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* response = static_cast<Response*>(data);
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  response->code = code;
  response->results.reset(results);
  response->arrived = true;
}

gboolean on_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  // The timer fires once. request() still holds its own reference to the source, so destroying it
  // again after the loop is harmless.
  return G_SOURCE_REMOVE;
}

// Unique within the process even across threads, thanks to the atomic counter: process 4321 gets
// "trelvanix4321_1", then "trelvanix4321_2". The text becomes the last element of an object path,
// so it may hold only letters, digits and underscores.
std::string new_token() {
  static std::atomic<uint32_t> counter{0};
  return "trelvanix" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// The request object's path the portal answers on, known before the call
// so that the answer cannot come before the subscription.
std::string request_path(GDBusConnection* connection, const std::string& token) {
  // The portal derives the path from the caller's unique name without the colon and with dots as
  // underscores: ":1.42" becomes "1_42", giving "/org/freedesktop/portal/desktop/request/1_42/"
  // followed by the token.
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Calls a method that answers through a Request object and waits for its
// Response; `options` gets the handle_token added.
PlatformResult<VariantPtr> request(ScreenCastSession::Bus& bus, const char* method,
                                   const std::optional<std::string>& session,
                                   GVariantBuilder* options, const char* step, int timeout_ms) {
  const std::string token = new_token();
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The subscription below keeps a raw pointer to this local, so it must be removed before the
  // function returns; every return comes after the unsubscribe.
  Response response;
  const std::string path = request_path(bus.connection, token);
  // Any sender: the path holds this process's unique name and a fresh token.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus.connection, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
  GVariant* parameters = nullptr;
  // The methods differ in their arguments: without a session only the options are sent, Start
  // takes an extra string between session and options, and the others take session and options.
  // g_variant_new() consumes the builder's contents, so callers must initialise it again before
  // the next request.
  if (!session) {
    parameters = g_variant_new("(a{sv})", options);
  } else if (std::string_view(method) == "Start") {
    parameters = g_variant_new("(osa{sv})", session->c_str(), "", options);
  } else {
    parameters = g_variant_new("(oa{sv})", session->c_str(), options);
  }
  GError* raw = nullptr;
  VariantPtr handle(g_dbus_connection_call_sync(
      bus.connection, kPortalName, kPortalPath, kScreenCast, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
  ErrorPtr error(raw);
  bool timed_out = false;
  if (handle) {
    // The timer is attached to the same context as the signal, so the blocking iteration wakes for
    // whichever comes first. If the call failed there is nothing to wait for and the loop is
    // skipped.
    GSource* timer = g_timeout_source_new(guint(timeout_ms));
    g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
    g_source_attach(timer, bus.context);
    while (!response.arrived && !timed_out) g_main_context_iteration(bus.context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  g_dbus_connection_signal_unsubscribe(bus.connection, subscription);
  if (!handle) {
    // An unknown service means no portal is running or can be started, so the person gets the
    // installation advice instead of a plain refusal.
    if (error && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
      return missing_portal(error.get());
    }
    return platform_failure(hresult::kFail, std::string("O portal de captura de tela recusou ") +
                                                step + ": " + gerror_text(error.get()));
  }
  if (!response.arrived) {
    return platform_failure(
        hresult::kFail,
        std::string("O portal de captura de tela não respondeu ") + step + " a tempo");
  }
  // Code 1 is the person's cancellation and keeps its own error code, so callers can tell it from
  // a failure.
  if (response.code == 1) {
    return platform_failure(kCancelledCode, "A escolha da tela a gravar foi cancelada");
  }
  if (response.code != 0) {
    return platform_failure(hresult::kFail,
                            std::string("O portal de captura de tela não conseguiu ") + step);
  }
  return std::move(response.results);
}

}  // namespace

// Returns an error unless the portal answers with a non-zero version and can record monitors:
// source types 3 pass, since 3 & 1 is 1, while 6 is refused, since 6 & 1 is 0.
PlatformResult<ScreenCastOffer> screen_cast_offer() {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  GError* raw = nullptr;
  VariantPtr all(g_dbus_connection_call_sync(
      *bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", kScreenCast), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &raw));
  ErrorPtr error(raw);
  // The synchronous call is over, so the reference is dropped here, before the checks, and no
  // return below has to do it.
  g_object_unref(*bus);
  if (!all) return missing_portal(error.get());
  ScreenCastOffer offer;
  // GetAll answers with a tuple whose single child is the property dictionary. A lookup that finds
  // no entry of the requested type leaves the field as it was.
  VariantPtr properties(g_variant_get_child_value(all.get(), 0));
  g_variant_lookup(properties.get(), "version", "u", &offer.version);
  g_variant_lookup(properties.get(), "AvailableSourceTypes", "u", &offer.source_types);
  g_variant_lookup(properties.get(), "AvailableCursorModes", "u", &offer.cursor_modes);
  if (offer.version == 0) return missing_portal(nullptr);
  if ((offer.source_types & kMonitorSource) == 0) {
    return platform_failure(
        hresult::kNotImplemented,
        "O portal de captura de tela desta sessão Wayland não grava monitores.");
  }
  return offer;
}

// Blocks the calling thread, possibly for minutes while the dialog is open. On failure the partly
// built session is destroyed, and its destructor closes the portal session if one had been opened.
PlatformResult<std::unique_ptr<ScreenCastSession>> ScreenCastSession::start(
    const std::string& restore_key) {
  auto offer = screen_cast_offer();
  if (!offer) return std::unexpected(offer.error());
  auto connection = session_bus();
  if (!connection) return std::unexpected(connection.error());
  std::unique_ptr<ScreenCastSession> session(new ScreenCastSession);
  session->bus_ = std::make_shared<Bus>();
  session->bus_->connection = *connection;
  session->bus_->context = g_main_context_new();
  // Signals are dispatched on the context that is the thread's default when
  // they are subscribed.
  g_main_context_push_thread_default(session->bus_->context);
  // Pops the context on every return. It is declared after `session`, so on a failure it runs
  // before the session can release that context.
  struct PopContext {
    GMainContext* context;
    ~PopContext() { g_main_context_pop_thread_default(context); }
  } pop{session->bus_->context};

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  const std::string session_token = new_token();
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(session_token.c_str()));
  auto created = request(*session->bus_, "CreateSession", std::nullopt, &options, "a sessão",
                         kRequestTimeoutMs);
  if (!created) return std::unexpected(created.error());
  // "&s" borrows the text from the reply, so it is copied into session_path_ while `created` is
  // still alive.
  const char* handle = nullptr;
  if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) || handle == nullptr) {
    return platform_failure(hresult::kFail, "O portal de captura de tela não abriu a sessão");
  }
  session->session_path_ = handle;

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitorSource));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  // The cursor is drawn into the picture when the portal can do that, otherwise hidden. With modes
  // 3 the value sent is 2, with modes 1 it is 1; with modes 0, or a portal below version 2, the
  // option is left out.
  const uint32_t cursor =
      (offer->cursor_modes & kCursorEmbedded) != 0 ? kCursorEmbedded : kCursorHidden;
  if (offer->version >= 2 && (offer->cursor_modes & cursor) != 0) {
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
  }
  // Persistence options exist from version 4 of the interface. Without a stored token the portal
  // is still asked to persist the choice, so that Start can return a token for next time.
  if (offer->version >= 4) {
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(kPersistUntilRevoked));
    if (auto token = screen_cast_restore_token(restore_key)) {
      g_variant_builder_add(&options, "{sv}", "restore_token",
                            g_variant_new_string(token->c_str()));
      debug_log(LogArea::kCapture,
                "the portal is asked to restore the last choice for " + restore_key);
    }
  }
  const std::string path = session->session_path_;
  auto selected = request(*session->bus_, "SelectSources", path, &options, "a escolha da tela",
                          kRequestTimeoutMs);
  if (!selected) return std::unexpected(selected.error());

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // This is the step that waits for the person's choice, hence the long timeout.
  auto started =
      request(*session->bus_, "Start", path, &options, "o início da captura", kChoiceTimeoutMs);
  if (!started) return std::unexpected(started.error());
  const char* token = nullptr;
  // Replaces the token held under this key, since a restore token is good for one use and each
  // successful Start may issue another.
  if (g_variant_lookup(started->get(), "restore_token", "&s", &token) && token != nullptr) {
    std::lock_guard lock(tokens_mutex);
    restore_tokens()[restore_key] = token;
    debug_log(LogArea::kCapture, "the portal gave a restore token for " + restore_key);
  }
  GVariant* streams_raw =
      g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  VariantPtr streams(streams_raw);
  if (!streams || g_variant_n_children(streams.get()) == 0) {
    return platform_failure(hresult::kFail,
                            "O portal de captura de tela não entregou nenhuma tela");
  }
  // Several sources were not allowed above, so only the first stream is read.
  VariantPtr first(g_variant_get_child_value(streams.get(), 0));
  GVariant* properties_raw = nullptr;
  g_variant_get(first.get(), "(u@a{sv})", &session->stream_.node, &properties_raw);
  VariantPtr properties(properties_raw);
  // Position and size are optional; when one is absent, its fields keep their initial values.
  g_variant_lookup(properties.get(), "position", "(ii)", &session->stream_.x, &session->stream_.y);
  g_variant_lookup(properties.get(), "size", "(ii)", &session->stream_.width,
                   &session->stream_.height);

  GUnixFDList* fds = nullptr;
  GError* raw = nullptr;
  VariantPtr remote(g_dbus_connection_call_with_unix_fd_list_sync(
      session->bus_->connection, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", path.c_str(), nullptr), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &raw));
  ErrorPtr error(raw);
  if (!remote || fds == nullptr) {
    if (fds != nullptr) g_object_unref(fds);
    return platform_failure(
        hresult::kFail,
        "O portal de captura de tela não abriu a conexão do PipeWire: " + gerror_text(error.get()));
  }
  // The reply carries an index into the descriptor list sent alongside it, not a descriptor.
  gint32 index = -1;
  g_variant_get(remote.get(), "(h)", &index);
  // g_unix_fd_list_get() duplicates the descriptor, so remote_ stays open after the list is
  // released and belongs to the session.
  session->remote_ = g_unix_fd_list_get(fds, index, &raw);
  error.reset(raw);
  g_object_unref(fds);
  if (session->remote_ < 0) {
    return platform_failure(
        hresult::kFail,
        "O portal de captura de tela não abriu a conexão do PipeWire: " + gerror_text(error.get()));
  }
  return session;
}

// Passes ownership to the caller, who must close the descriptor; close() then leaves it alone. A
// second call returns -1.
int ScreenCastSession::take_remote() {
  const int fd = remote_;
  remote_ = -1;
  return fd;
}

// Can be called repeatedly: the descriptor and path are reset, so a second call does nothing. The
// portal session is ended even if the descriptor was taken earlier. A failed Close call is
// ignored, as the local state is dropped regardless.
void ScreenCastSession::close() {
  if (remote_ >= 0) ::close(remote_);
  remote_ = -1;
  if (bus_ && !session_path_.empty()) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus_->connection, kPortalName, session_path_.c_str(), "org.freedesktop.portal.Session",
        "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (answer != nullptr) g_variant_unref(answer);
  }
  session_path_.clear();
}

ScreenCastSession::~ScreenCastSession() {
  close();
}

// Returns a copy, so the result stays valid when another session replaces the token; an unknown
// key gives nullopt.
std::optional<std::string> screen_cast_restore_token(const std::string& restore_key) {
  std::lock_guard lock(tokens_mutex);
  auto found = restore_tokens().find(restore_key);
  if (found == restore_tokens().end()) return std::nullopt;
  return found->second;
}

}  // namespace trelvanix::platform::capture
