/*
 * Looks up embedded page files by request path and unpacks them on demand. The map holds views
 * only, so the storage behind the entries must outlive the table.
 */
#include "app_config/web_asset_table.hpp"

#include <algorithm>

#include "app_config/brotli.hpp"

namespace trelvanix::app_config {

WebAssetTable::WebAssetTable(std::span<const EmbeddedAsset> entries) {
  entries_.reserve(entries.size());
  // When a path occurs twice, emplace keeps the first entry.
  for (const auto& entry : entries) entries_.emplace(entry.path, entry.compressed);
}

std::optional<std::vector<uint8_t>> WebAssetTable::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return brotli_decompress(it->second);
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> WebAssetTable::list() const {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const auto& [path, compressed] : entries_) {
    // A broken stream is skipped, so the list can be shorter than size().
    if (auto bytes = brotli_decompress(compressed)) files.emplace_back(path, std::move(*bytes));
  }
  // The hash map has no useful order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return files;
}

}  // namespace trelvanix::app_config
