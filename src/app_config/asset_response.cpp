/*
 * Turns a web view's request into a response from the embedded page table. The URL is reduced to a
 * decoded request path, the path is normalised into a table key, and answer_asset_request tries
 * that key and a few variants of it. The path, not the key, also picks the MIME type and appears
 * in the error text.
 */
#include "app_config/asset_response.hpp"

#include "app_config/mime_type.hpp"
#include "platform/known_folders.hpp"

namespace trelvanix::app_config {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's own step this passes all three characters. The decoded byte is not
        // scanned again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Requested path after step 4: the empty path becomes the main page, any other
// loses one leading "/".
std::string served_path(std::string_view request_path) {
  if (request_path.empty()) return "index.html";
  if (request_path.front() == '/') request_path.remove_prefix(1);
  return std::string(request_path);
}

}  // namespace

std::string asset_request_path(std::string_view url, std::string_view app_origin) {
  // Cut before decoding, so an encoded "%3F" stays part of the path instead of starting a query.
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string_view path;
  if (url.starts_with(app_origin) &&
      (url.size() == app_origin.size() || url[app_origin.size()] == '/')) {
    path = url.substr(app_origin.size());
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  return platform::lossy_utf8(percent_decode(path));
}

// Empty and "." parts are dropped and backslashes separate like slashes: "/a//./b.js" becomes
// "/a/b.js". A ".." part is kept as it is.
std::string asset_key(std::string_view request_path) {
  std::string path = served_path(request_path);
  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

// For "/about" the lookups are "/about", "/about.html", "/about/index.html" and then
// "/index.html". Because of the last one, an unknown path gets the main page, and the 500 answer
// comes only when the table lacks that page too.
AssetResponse answer_asset_request(const WebAssetTable& table, std::string_view url,
                                   std::string_view page_origin, std::string_view app_origin) {
  std::string request_path = asset_request_path(url, app_origin);
  std::string path = served_path(request_path);
  std::string key = asset_key(request_path);

  std::optional<std::vector<uint8_t>> bytes;
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    bytes = table.get(candidate);
    if (bytes) break;
  }

  AssetResponse response;
  if (!bytes) {
    response.status = 500;
    response.mime = "text/plain";
    std::string text = "asset not found: " + path;
    response.body.assign(text.begin(), text.end());
  } else {
    // Must run before the bytes are moved into the body on the next line.
    response.mime = mime_type_for(*bytes, path);
    response.body = std::move(*bytes);
  }
  response.headers.emplace_back("Content-Type", response.mime);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
  return response;
}

}  // namespace trelvanix::app_config
