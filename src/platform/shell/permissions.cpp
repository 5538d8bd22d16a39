/*
 * Settles a page's permission request by allowing or denying it. The request is classified by its
 * WebKit type, then the handler's decision either answers it at once or leaves it to a dialog. The
 * dialog path returns while the request is still open: the dialog's signals answer it later, and a
 * reference taken beforehand keeps the request alive until then. The question's wording comes from
 * the page's origin and the classified kind.
 */
#include "platform/shell/permissions.hpp"

#include <string>

#include "platform/shell/asset_scheme.hpp"

namespace trelvanix::platform::shell {

namespace {

const char* device_text(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::kCamera:
      return "usar a sua câmera";
    case PermissionKind::kMicrophone:
      return "usar o seu microfone";
    case PermissionKind::kCameraAndMicrophone:
      return "usar a sua câmera e o seu microfone";
    case PermissionKind::kDisplayCapture:
      return "capturar a sua tela";
    case PermissionKind::kDeviceInfo:
      return "ver a lista das suas câmeras e microfones";
    case PermissionKind::kGeolocation:
      return "saber a sua localização";
    case PermissionKind::kNotifications:
      return "mostrar notificações";
    case PermissionKind::kClipboard:
      return "ler a área de transferência";
    case PermissionKind::kOther:
      break;
  }
  // Reached by kOther. With no default label above, the compiler can warn when a new kind has no
  // text.
  return "usar um recurso do seu computador";
}

// scheme://host[:port] of a page address.
std::string origin_of(const std::string& uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  size_t path = uri.find_first_of("/?#", scheme + 3);
  return path == std::string::npos ? uri : uri.substr(0, path);
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::kDeviceInfo;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Tested before camera and microphone, so a screen capture is never described as either,
    // whatever those calls return.
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return PermissionKind::kDisplayCapture;
    }
    bool video = webkit_user_media_permission_is_for_video_device(media);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    // The pair comes first; otherwise a request for both would be shown as camera only and the
    // user would not learn of the microphone.
    if (video && audio) return PermissionKind::kCameraAndMicrophone;
    if (video) return PermissionKind::kCamera;
    if (audio) return PermissionKind::kMicrophone;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::kGeolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::kNotifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::kClipboard;
  return PermissionKind::kOther;
}

}  // namespace

void answer_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               const PermissionHandler& handler, GtkWindow* parent) {
  const char* uri = webkit_web_view_get_uri(view);
  PermissionRequest asked{permission_kind(request), uri ? uri : ""};
  PermissionDecision decision = PermissionDecision::kAsk;
  if (handler) decision = handler(asked);
  // Applies only while the decision is still kAsk, so a handler that denies the device list is
  // obeyed even for local pages.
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
      ask_permission(parent, request, asked);
      break;
  }
}

std::string permission_question(const PermissionRequest& asked) {
  std::string page = origin_of(asked.page_uri);
  if (page.empty()) page = "Uma página";
  return page + " quer " + device_text(asked.kind) + ".";
}

void ask_permission(GtkWindow* parent, WebKitPermissionRequest* request,
                    const PermissionRequest& asked) {
  // The answer comes after this function has returned, so the dialog needs its own reference; the
  // "destroy" connection releases it.
  g_object_ref(request);
  // The question goes through "%s" because a page address may contain percent signs, which would
  // otherwise be read as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", permission_question(asked).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Permissão solicitada");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Bloquear", GTK_RESPONSE_REJECT, "Permitir",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  // Answered once: by the person, or refused when the dialog goes with its window.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* req = static_cast<WebKitPermissionRequest*>(data);
        if (response == GTK_RESPONSE_ACCEPT) {
          webkit_permission_request_allow(req);
        } else {
          // Every response but Permitir denies, including closing the dialog without choosing a
          // button.
          webkit_permission_request_deny(req);
        }
        // Must be set before the destroy call, which runs the handler below; without the mark,
        // that handler would deny a request already answered.
        g_object_set_data(G_OBJECT(self), "trelvanix-answered", GINT_TO_POINTER(1));
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      request, nullptr, GConnectFlags(0));
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget* self, gpointer data) {
        if (!g_object_get_data(G_OBJECT(self), "trelvanix-answered")) {
          webkit_permission_request_deny(static_cast<WebKitPermissionRequest*>(data));
        }
      }),
      request, [](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace trelvanix::platform::shell
