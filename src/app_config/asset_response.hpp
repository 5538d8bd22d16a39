#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config/web_asset_table.hpp"

namespace trelvanix::app_config {

// The application's own origin, under which every page is served.
inline constexpr std::string_view kAppScheme = "trelvanix";
inline constexpr std::string_view kAppOrigin = "trelvanix://localhost";

struct AssetResponse {
  uint16_t status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::vector<uint8_t> body;
};

// The request path of a URL: query and fragment cut, the origin removed (a URL
// of another origin gives the empty path), one trailing "/" removed, decoded.
std::string asset_request_path(std::string_view url, std::string_view app_origin = kAppOrigin);

// The table key for a request path ("index.html" for the empty path).
std::string asset_key(std::string_view request_path);

// Answers one request of a web view for the application's own origin.
// page_origin is the origin of the requesting window's pages.
AssetResponse answer_asset_request(const WebAssetTable& table, std::string_view url,
                                   std::string_view page_origin = kAppOrigin,
                                   std::string_view app_origin = kAppOrigin);

}  // namespace trelvanix::app_config
