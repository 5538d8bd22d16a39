/*
 * Answers WebKit's requests for the program's own scheme and maps asset paths to addresses on it.
 * WebKit gets a raw pointer to the AssetScheme at registration and hands it back with each
 * request; the asset server's reply is then wrapped, with the page policy, into a WebKit response.
 * The address helpers share one origin, so what page_uri builds from "overlay.html" passes
 * is_local_uri.
 */
#include "platform/shell/asset_scheme.hpp"

#include <cstdint>
#include <vector>

namespace trelvanix::platform::shell {

void AssetScheme::install(WebKitWebContext* context) {
  const std::string scheme(kShellScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &AssetScheme::answer, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void AssetScheme::answer(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<AssetScheme*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetReply reply;
  if (self->serve_) {
    reply = self->serve_(AssetRequest{uri ? uri : "", std::string(kShellOrigin)});
  } else {
    reply.status = 500;
    reply.mime = "text/plain";
  }
  // The body moves to the heap because the stream may still read it after this function returns;
  // GBytes deletes the vector with its last reference.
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
  if (!self->policy_.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", self->policy_.c_str());
  }
  // Takes ownership of the headers, so they are not released below as the response, stream and
  // bytes are.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A bare prefix match is not enough: the origin followed by ".other" would be a different host, so
// the next character must end the origin.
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

}  // namespace trelvanix::platform::shell
