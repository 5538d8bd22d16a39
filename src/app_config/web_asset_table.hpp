#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trelvanix::app_config {

// One page file as the build stores it: its request path ("/index.html") and
// its raw brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view compressed;
};

// The constant table the page build generated into the executable.
std::span<const EmbeddedAsset> embedded_assets();

// Request path to compressed bytes; files are unpacked on every look-up and
// nothing is cached.
class WebAssetTable {
 public:
  explicit WebAssetTable(std::span<const EmbeddedAsset> entries);

  // The file's bytes; nothing when the key is missing or its stream is broken.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;
  // Every file that unpacks, with its path.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> list() const;
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string_view, std::string_view> entries_;
};

}  // namespace trelvanix::app_config
