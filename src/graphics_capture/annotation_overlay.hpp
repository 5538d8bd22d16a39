#pragma once

// Drawn strokes burnt into the recorded frames: each stroke is rasterised once
// into a map of covered pixels (the last stroke over a pixel wins), and every
// frame is blended with that map before it is written.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recording_records/records.hpp"

namespace trelvanix::graphics_capture {

struct OverlayPixel {
  double alpha = 0;
  uint8_t blue = 0;
  uint8_t green = 0;
  uint8_t red = 0;
  bool operator==(const OverlayPixel&) const = default;
};

// Byte offset of a pixel in the bottom-up BGRA frame → the stroke over it.
class AnnotationOverlay {
 public:
  using Entry = std::pair<uint64_t, OverlayPixel>;

  void set(uint64_t offset, const OverlayPixel& pixel);
  // Empties the map, keeping its storage for the next strokes.
  void clear();
  size_t size() const { return pixels_.size(); }
  bool empty() const { return pixels_.empty(); }
  const OverlayPixel* find(uint64_t offset) const;
  // The entries in offset order, so a frame is blended front to back.
  std::span<const Entry> entries() const;

  // Each distinct stroke pixel's blend of every byte value, worked out once:
  // a frame then costs a table look-up per covered byte.
  struct Ink {
    uint8_t channel[3][256];  // blue, green, red
  };
  struct Stamp {
    uint64_t offset;
    uint32_t ink;
  };
  std::span<const Stamp> stamps() const;
  const Ink& ink(uint32_t index) const { return inks_[index]; }

 private:
  void order() const;
  std::unordered_map<uint64_t, OverlayPixel> pixels_;
  mutable std::vector<Entry> ordered_;
  mutable std::vector<Stamp> stamps_;
  mutable std::vector<Ink> inks_;
  mutable bool ordered_stale_ = false;
};

// The brush radius in pixels of a stroke `width` at width × height.
int32_t stroke_radius(uint32_t width, uint32_t height, double stroke_width);

void rasterize_stroke(AnnotationOverlay& overlay, uint32_t width, uint32_t height,
                      const AnnotationStroke& stroke);

void composite_overlay(std::span<uint8_t> frame, const AnnotationOverlay& overlay);

}  // namespace trelvanix::graphics_capture
