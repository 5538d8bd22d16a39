#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "platform/shell/desktop_app.hpp"

namespace trelvanix::platform::shell {

// The application's own scheme on one web context: every request is answered
// from the asset table, with the content policy of the program's pages.
class AssetScheme {
 public:
  AssetScheme(AssetServer serve, std::string policy)
      : serve_(std::move(serve)), policy_(std::move(policy)) {}
  AssetScheme(const AssetScheme&) = delete;
  AssetScheme& operator=(const AssetScheme&) = delete;

  // Serves the scheme, secure and open to CORS, on the context, which must
  // not outlive this object.
  void install(WebKitWebContext* context);
  // The policy of the pages served from now on; the empty text sends none.
  void set_policy(std::string policy) { policy_ = std::move(policy); }

 private:
  static void answer(WebKitURISchemeRequest* request, gpointer data);

  AssetServer serve_;
  std::string policy_;  // event loop only
};

// True for an address on the program's own origin.
bool is_local_uri(std::string_view uri);

// The address of a window's page: an asset path on the program's own origin,
// any other address as given.
std::string page_uri(const std::string& page);

}  // namespace trelvanix::platform::shell
