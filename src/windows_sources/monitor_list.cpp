/*
 * Lists the desktop's monitors as capture sources. The enumeration calls back once per monitor
 * handle, each readable monitor is appended to a shared list, and the list is sorted only when the
 * enumeration has succeeded. Names are given before the sort, so their numbers follow the
 * enumeration order and not the final one.
 */
#include "windows_sources/monitor_list.hpp"

#include <algorithm>

#include "windows_sources/source_id.hpp"

namespace trelvanix::windows_sources {

namespace {

constexpr const char* kMonitorsNotEnumerated = "Não foi possível enumerar os monitores.";

// Subtracts in 64 bits, because the distance between two int32 edges can pass the int32 range:
// -2147483648 to 2147483647 gives 4294967295, which still fits the result. Reversed or equal edges
// give 0.
uint32_t positive_extent(int32_t from, int32_t to) {
  int64_t extent = int64_t{to} - from;
  return extent > 0 ? static_cast<uint32_t>(extent) : 0;
}

}  // namespace

bool collect_monitor_source(platform::desktop::DesktopQueries& desktop,
                            platform::desktop::MonitorHandle monitor,
                            std::vector<CaptureSourceEntry>& list) {
  auto info = desktop.monitor_info(monitor);
  if (!info) return true;  // left out, and takes no number
  // Numbered among the monitors accepted so far, before the list is sorted.
  size_t number = list.size() + 1;
  uint32_t width = positive_extent(info->monitor.left, info->monitor.right);
  uint32_t height = positive_extent(info->monitor.top, info->monitor.bottom);
  // The primary uses up a number without showing it: when it comes second of three, the names are
  // "Monitor 1", "Monitor principal" and "Monitor 3".
  list.push_back(CaptureSourceEntry{
      .id = monitor_source_id(monitor),
      .kind = SourceKind::kMonitor,
      .name =
          info->primary ? std::string("Monitor principal") : "Monitor " + std::to_string(number),
      .detail = detail_text(width, height),
      .x = info->monitor.left,
      .y = info->monitor.top,
      .width = width,
      .height = height,
      .primary = info->primary,
  });
  return true;
}

// Equal entries answer false both ways, as a sort comparison must; the stable sort then keeps them
// in enumeration order.
bool monitor_sorts_before(const CaptureSourceEntry& a, const CaptureSourceEntry& b) {
  if (a.primary != b.primary) return a.primary;
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

std::expected<std::vector<CaptureSourceEntry>, std::string> enumerate_monitors(
    platform::desktop::DesktopQueries& desktop) {
  std::vector<CaptureSourceEntry> list;
  auto enumerated = desktop.enum_monitors([&](platform::desktop::MonitorHandle monitor) {
    return collect_monitor_source(desktop, monitor, list);
  });
  // Whatever was collected before a failure is dropped.
  if (!enumerated) return std::unexpected(kMonitorsNotEnumerated);
  std::stable_sort(list.begin(), list.end(), monitor_sorts_before);
  return list;
}

std::expected<std::vector<CaptureSourceEntry>, std::string> enumerate_monitors() {
  auto desktop = platform::desktop::open_desktop_queries();
  if (!desktop) return std::unexpected(kMonitorsNotEnumerated);
  return enumerate_monitors(**desktop);
}

}  // namespace trelvanix::windows_sources
