#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/line_windows.hpp"
#include "platform/runtime/poisonable_mutex.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::windows_sources {

struct LineRect {
  int32_t x, y;
  uint32_t width, height;
  bool operator==(const LineRect&) const = default;
};

// The four lines (top, right, bottom, left) just outside a crop of a monitor.
std::array<LineRect, 4> region_outline_geometry(const CaptureSourceEntry& monitor,
                                                const CaptureCrop& crop);

// The four outline windows: made the first time they are needed, then only
// moved, shown and hidden; they end with the process. Used on the event loop.
class RegionOutline {
 public:
  explicit RegionOutline(platform::desktop::LineWindows& windows) : windows_(windows) {}

  // Places and shows the four lines around the crop of the monitor named by its id.
  std::expected<void, std::string> show(const std::string& source_id, const CaptureCrop& crop,
                                        const std::vector<CaptureSourceEntry>& monitors);
  // Hides the lines; false when none was ever made.
  std::expected<bool, std::string> hide();

  void poison_for_test() { table_.poison(); }

 private:
  using Table = std::array<std::optional<platform::desktop::LineWindowHandle>, 4>;
  platform::desktop::LineWindows& windows_;
  std::once_flag class_registered_;
  platform::runtime::PoisonableMutex<Table> table_;
};

// The program's outline, on the desktop's line windows.
RegionOutline& region_outline();

}  // namespace trelvanix::windows_sources
