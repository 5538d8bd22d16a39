#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording_records/records.hpp"

namespace trelvanix::windows_sources {

// "window:" or "monitor:" and the handle in signed decimal: window:458, window:-16.
std::string window_source_id(int64_t handle);
std::string monitor_source_id(int64_t handle);

// "1920 × 1080".
std::string detail_text(uint32_t width, uint32_t height);

// The first entry whose id is byte for byte the given one; the list is used up.
std::optional<CaptureSourceEntry> find_source_by_id(std::vector<CaptureSourceEntry> list,
                                                    std::string_view id);

}  // namespace trelvanix::windows_sources
