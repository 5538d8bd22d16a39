/*
 * Builds the ids and size labels of capture sources and finds entries by id.
 */
#include "windows_sources/source_id.hpp"

namespace trelvanix::windows_sources {

std::string window_source_id(int64_t handle) {
  return "window:" + std::to_string(handle);
}

std::string monitor_source_id(int64_t handle) {
  return "monitor:" + std::to_string(handle);
}

std::string detail_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + " \u00D7 " + std::to_string(height);
}

// The list is taken by value, so moving the match out does not disturb a list that the caller
// passed as a copy.
std::optional<CaptureSourceEntry> find_source_by_id(std::vector<CaptureSourceEntry> list,
                                                    std::string_view id) {
  for (CaptureSourceEntry& entry : list) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

}  // namespace trelvanix::windows_sources
