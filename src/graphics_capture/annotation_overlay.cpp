#include "graphics_capture/annotation_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

namespace trelvanix::graphics_capture {

namespace {

// Toward zero, saturating; a value that is not a number counts as 0.
int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

double clamp_unit(double value) {
  return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

void stamp_disc(AnnotationOverlay& overlay, uint32_t width, uint32_t height, int64_t cx, int64_t cy,
                int64_t radius, const OverlayPixel& pixel) {
  const int64_t r2 = radius * radius;
  for (int64_t j = -radius; j <= radius; ++j) {
    const int64_t y = cy + j;
    if (y < 0 || y >= int64_t{height}) continue;
    for (int64_t i = -radius; i <= radius; ++i) {
      const int64_t x = cx + i;
      if (i * i + j * j > r2 || x < 0 || x >= int64_t{width}) continue;
      const uint64_t offset = ((uint64_t(height) - 1 - uint64_t(y)) * width + uint64_t(x)) * 4;
      overlay.set(offset, pixel);
    }
  }
}

}  // namespace

void AnnotationOverlay::set(uint64_t offset, const OverlayPixel& pixel) {
  pixels_[offset] = pixel;
  ordered_stale_ = true;
}

void AnnotationOverlay::clear() {
  pixels_.clear();
  ordered_.clear();
  stamps_.clear();
  inks_.clear();
  ordered_stale_ = false;
}

const OverlayPixel* AnnotationOverlay::find(uint64_t offset) const {
  auto it = pixels_.find(offset);
  return it == pixels_.end() ? nullptr : &it->second;
}

namespace {

// new = old × (1 − alpha) + colour × alpha in double precision, limited to
// 0..255 and converted toward zero: the blend of one byte.
uint8_t blend_byte(uint8_t old, uint8_t colour, double alpha) {
  const double value = double(old) * (1.0 - alpha) + double(colour) * alpha;
  return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

}  // namespace

void AnnotationOverlay::order() const {
  if (!ordered_stale_) return;
  ordered_.assign(pixels_.begin(), pixels_.end());
  std::sort(ordered_.begin(), ordered_.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Strokes have few colours and opacities between them: one table each.
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> known;  // alpha's bits and colour → ink
  inks_.clear();
  stamps_.clear();
  stamps_.reserve(ordered_.size());
  for (const auto& [offset, pixel] : ordered_) {
    uint64_t alpha_bits = 0;
    std::memcpy(&alpha_bits, &pixel.alpha, sizeof alpha_bits);
    const auto [found, added] = known.try_emplace(
        {alpha_bits, uint32_t(pixel.blue) | uint32_t(pixel.green) << 8 | uint32_t(pixel.red) << 16},
        uint32_t(inks_.size()));
    const uint32_t index = found->second;
    if (added) {
      Ink& made = inks_.emplace_back();
      const uint8_t colour[3] = {pixel.blue, pixel.green, pixel.red};
      for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) {
          made.channel[c][v] = blend_byte(uint8_t(v), colour[c], pixel.alpha);
        }
      }
    }
    stamps_.push_back({offset, index});
  }
  ordered_stale_ = false;
}

std::span<const AnnotationOverlay::Entry> AnnotationOverlay::entries() const {
  order();
  return ordered_;
}

std::span<const AnnotationOverlay::Stamp> AnnotationOverlay::stamps() const {
  order();
  return stamps_;
}

int32_t stroke_radius(uint32_t width, uint32_t height, double stroke_width) {
  const double w = std::isnan(stroke_width) ? 0.001 : std::clamp(stroke_width, 0.001, 0.08);
  const int32_t radius = saturate_i32(std::round(double(std::min(width, height)) * w));
  return radius < 1 ? 1 : radius;
}

void rasterize_stroke(AnnotationOverlay& overlay, uint32_t width, uint32_t height,
                      const AnnotationStroke& stroke) {
  if (stroke.points.size() < 2 || width == 0 || height == 0) return;
  const int64_t radius = stroke_radius(width, height, stroke.width);
  const double alpha = std::isnan(stroke.opacity) ? 0.05 : std::clamp(stroke.opacity, 0.05, 1.0);
  const OverlayPixel pixel{alpha, stroke.blue, stroke.green, stroke.red};
  auto to_pixel = [&](const AnnotationPoint& p) {
    return std::pair<int64_t, int64_t>{saturate_i32(clamp_unit(p.x) * (double(width) - 1)),
                                       saturate_i32(clamp_unit(p.y) * (double(height) - 1))};
  };
  for (size_t i = 0; i + 1 < stroke.points.size(); ++i) {
    auto [x, y] = to_pixel(stroke.points[i]);
    const auto [x1, y1] = to_pixel(stroke.points[i + 1]);
    // Bresenham in every direction; a disc every `radius` steps and at the end.
    const int64_t dx = std::llabs(x1 - x);
    const int64_t dy = -std::llabs(y1 - y);
    const int64_t sx = x1 > x ? 1 : -1;
    const int64_t sy = y1 > y ? 1 : -1;
    int64_t err = dx + dy;
    for (int64_t k = 0;; ++k) {
      const bool at_end = x == x1 && y == y1;
      if (k % radius == 0 || at_end) stamp_disc(overlay, width, height, x, y, radius, pixel);
      if (at_end) break;
      const int64_t e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y += sy;
      }
    }
  }
}

namespace {

void apply_ink(uint8_t* pixel, const AnnotationOverlay::Ink& ink) {
  pixel[0] = ink.channel[0][pixel[0]];
  pixel[1] = ink.channel[1][pixel[1]];
  pixel[2] = ink.channel[2][pixel[2]];
}

}  // namespace

void composite_overlay(std::span<uint8_t> frame, const AnnotationOverlay& overlay) {
  const uint64_t length = frame.size();
  uint8_t* bytes = frame.data();
  for (const auto& [offset, index] : overlay.stamps()) {
    if (offset + 2 >= length) continue;
    apply_ink(bytes + offset, overlay.ink(index));
  }
}

void StrokePatches::lay_out(const AnnotationOverlay& overlay, uint32_t width, uint32_t height) {
  patches_.clear();
  rows_.clear();
  ink_runs_.clear();
  inks_.assign(overlay.inks().begin(), overlay.inks().end());
  if (width == 0 || height == 0 || overlay.empty()) return;
  const uint64_t frame_bytes = uint64_t{width} * height * 4;
  const uint32_t columns = (width + kTile - 1) / kTile;
  const uint32_t tile_rows = (height + kTile - 1) / kTile;
  // The pixel of each stamp, top row first; offsets are the bottom-up
  // frame's, and only those of whole pixels inside it are strokes'.
  struct At {
    uint32_t x, y, ink;
  };
  std::vector<At> pixels;
  pixels.reserve(overlay.size());
  std::vector<int32_t> patch_of(size_t{columns} * tile_rows, -1);
  for (const auto& [offset, ink] : overlay.stamps()) {
    if (offset % 4 != 0 || offset >= frame_bytes) continue;
    const uint64_t pixel = offset / 4;
    const At at{uint32_t(pixel % width), height - 1 - uint32_t(pixel / width), ink};
    pixels.push_back(at);
    patch_of[size_t{at.y / kTile} * columns + at.x / kTile] = 0;
  }
  // Touched tiles side by side in a row of tiles: one patch, its rows after
  // those of the patches before it.
  std::vector<size_t> starts;
  size_t length = 0;
  for (uint32_t ty = 0; ty < tile_rows; ++ty) {
    int32_t* row = patch_of.data() + size_t{ty} * columns;
    for (uint32_t tx = 0; tx < columns;) {
      if (row[tx] < 0) {
        ++tx;
        continue;
      }
      uint32_t end = tx;
      for (; end < columns && row[end] >= 0; ++end) row[end] = int32_t(patches_.size());
      platform::media::PicturePatch patch;
      patch.x = tx * kTile;
      patch.y = ty * kTile;
      patch.width = std::min(end * kTile, width) - patch.x;
      patch.height = std::min(kTile, height - patch.y);
      patch.rows.pitch = ptrdiff_t{patch.width} * 4;
      patches_.push_back(patch);
      starts.push_back(length);
      length += size_t{patch.width} * patch.height * 4;
      tx = end;
    }
  }
  rows_.assign(length, 0);
  for (size_t i = 0; i < patches_.size(); ++i) {
    patches_[i].rows.scanline0 = reinterpret_cast<const std::byte*>(rows_.data() + starts[i]);
  }
  std::vector<AnnotationOverlay::Stamp> stamps;
  stamps.reserve(pixels.size());
  for (const At& at : pixels) {
    const size_t index = size_t(patch_of[size_t{at.y / kTile} * columns + at.x / kTile]);
    const platform::media::PicturePatch& patch = patches_[index];
    stamps.push_back(
        {starts[index] + uint64_t{at.y - patch.y} * patch.width * 4 + uint64_t{at.x - patch.x} * 4,
         at.ink});
  }
  // Each pixel is stamped once, so any order blends the same: the rows',
  // front to back, a run of pixels of one ink at a time.
  std::sort(stamps.begin(), stamps.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  for (const auto& [offset, ink] : stamps) {
    if (!ink_runs_.empty() && ink_runs_.back().ink == ink &&
        ink_runs_.back().offset + size_t{ink_runs_.back().pixels} * 4 == offset) {
      ++ink_runs_.back().pixels;
    } else {
      ink_runs_.push_back({offset, 1, ink});
    }
  }
}

void StrokePatches::blend(platform::media::Scanlines rows) {
  uint8_t* to = rows_.data();
  for (const auto& patch : patches_) {
    const size_t row_bytes = size_t{patch.width} * 4;
    const std::byte* from =
        rows.scanline0 + ptrdiff_t{patch.y} * rows.pitch + ptrdiff_t{patch.x} * 4;
    for (uint32_t row = 0; row < patch.height; ++row, to += row_bytes, from += rows.pitch) {
      std::memcpy(to, from, row_bytes);
    }
  }
  for (const auto& [offset, pixels, index] : ink_runs_) {
    const AnnotationOverlay::Ink& ink = inks_[index];
    uint8_t* pixel = rows_.data() + offset;
    for (uint32_t i = 0; i < pixels; ++i, pixel += 4) apply_ink(pixel, ink);
  }
}

}  // namespace trelvanix::graphics_capture
