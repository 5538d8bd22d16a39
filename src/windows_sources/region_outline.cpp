/*
 * Draws the outline of a selected area as four thin windows, one per edge. A show finds the
 * monitor, checks the crop, turns its fractions into pixel rectangles and then creates or reuses a
 * window for each line; a hide only makes the windows invisible. The slot table behind the lock
 * carries the handles from one call to the next, and its order matches that of the computed lines.
 */
#include "windows_sources/region_outline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include "windows_sources/source_id.hpp"

namespace trelvanix::windows_sources {

namespace {

constexpr const char* kClassName = "TrelvanixRegionOutline";
constexpr uint32_t kFill = 0xE8B700;
constexpr int32_t kThickness = 2;
constexpr double kMinimumSide = 16;

// Converting a double outside the int32 range is undefined behaviour, so the limits and NaN are
// handled before the cast.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

// The offset is 64-bit so that a whole uint32 width or height can be added before clamping.
int32_t add_saturating(int32_t a, int64_t b) {
  int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Very small crops are widened to the minimum: 0.005 of 1920 is 9.6, rounds to 10 and becomes 16.
// A fraction above 1 counts as the whole monitor side.
uint32_t side(double fraction, uint32_t monitor_side) {
  double px = std::round(std::min(fraction, 1.0) * monitor_side);  // half away from zero
  px = std::max(px, kMinimumSide);
  return static_cast<uint32_t>(std::clamp(px, 0.0, 4294967295.0));
}

}  // namespace

// For a 1920 by 1080 monitor at 0,0 and a crop of x 0.25, y 0.25, width 0.5, height 0.5, the area
// is 960 by 540 at 480,270. The lines then lie at y 268, x 1440, y 810 and x 478, outside the area
// itself.
std::array<LineRect, 4> region_outline_geometry(const CaptureSourceEntry& monitor,
                                                const CaptureCrop& crop) {
  double cx = std::clamp(crop.x, 0.0, 1.0);
  double cy = std::clamp(crop.y, 0.0, 1.0);
  int32_t left = add_saturating(monitor.x, saturate_i32(std::round(cx * monitor.width)));
  int32_t top = add_saturating(monitor.y, saturate_i32(std::round(cy * monitor.height)));
  uint32_t wpx = side(crop.width, monitor.width);
  uint32_t hpx = side(crop.height, monitor.height);
  return {{{left, add_saturating(top, -kThickness), wpx, kThickness},
           {add_saturating(left, wpx), top, kThickness, hpx},
           {left, add_saturating(top, hpx), wpx, kThickness},
           {add_saturating(left, -kThickness), top, kThickness, hpx}}};
}

std::expected<void, std::string> RegionOutline::show(
    const std::string& source_id, const CaptureCrop& crop,
    const std::vector<CaptureSourceEntry>& monitors) {
  auto& windows = windows_;
  auto monitor = find_source_by_id(monitors, source_id);
  if (!monitor) return std::unexpected("O monitor da área selecionada não foi encontrado.");
  // A zero side is refused here, before the geometry could widen it to the minimum.
  if (!std::isfinite(crop.x) || !std::isfinite(crop.y) || !std::isfinite(crop.width) ||
      !(crop.width > 0) || !std::isfinite(crop.height) || !(crop.height > 0)) {
    return std::unexpected("A área selecionada possui coordenadas inválidas.");
  }
  auto lines = region_outline_geometry(*monitor, crop);
  // An error whose code is 0 does not count as a failure, here and in the window calls below.
  if (auto instance = windows.module_handle(); !instance && instance.error().code != 0) {
    return std::unexpected("Não foi possível obter a instância do Trelvanix: " +
                           instance.error().text());
  }
  std::call_once(class_registered_, [&] { (void)windows.register_class(kClassName, kFill); });

  auto slots = table_.lock();
  if (!slots) return std::unexpected("O contorno da área está indisponível.");
  for (size_t i = 0; i < lines.size(); ++i) {
    const LineRect& r = lines[i];
    auto& slot = (**slots)[i];
    if (!slot) {
      auto created = windows.create_window(kClassName, r.x, r.y, r.width, r.height);
      if (created) {
        slot = *created;
      } else if (created.error().code != 0) {
        return std::unexpected("Não foi possível criar a linha da área: " + created.error().text());
      }
    }
    // A creation that failed with code 0 leaves this line out but not the others; the next show
    // tries the empty slot again.
    if (!slot) continue;
    if (auto placed = windows.set_window_pos(*slot, r.x, r.y, r.width, r.height);
        !placed && placed.error().code != 0) {
      return std::unexpected("Não foi possível posicionar a linha da área: " +
                             placed.error().text());
    }
    windows.show_window(*slot, true);
  }
  return {};
}

std::expected<bool, std::string> RegionOutline::hide() {
  auto& windows = windows_;
  auto slots = table_.lock();
  if (!slots) return std::unexpected("O contorno da área está indisponível.");
  bool any = false;
  for (auto& slot : **slots) {
    if (!slot) continue;
    // Counts windows that exist, not visible ones, so a second hide in a row also answers true.
    any = true;
    windows.show_window(*slot, false);
  }
  return any;
}

RegionOutline& region_outline() {
  static RegionOutline outline(platform::desktop::desktop_line_windows());
  return outline;
}

}  // namespace trelvanix::windows_sources
