#pragma once

// Drawn strokes burnt into the recorded frames: each stroke is rasterised once
// into a map of covered pixels (the last stroke over a pixel wins), and every
// frame is blended with that map before it is written.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/media/media_platform.hpp"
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
  std::span<const Ink> inks() const {
    order();
    return inks_;
  }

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

// The strokes over a picture whose rows are not ours to write into (handed
// on in place): only the parts of it that hold a stroke pixel are copied and
// blended, as patches the writer converts over the picture. The picture is
// cut into tiles; the touched tiles side by side in a row of tiles make one
// patch. Laid out once for the strokes; each picture then costs the copy and
// the blend of its patches alone.
class StrokePatches {
 public:
  static constexpr uint32_t kTile = 16;

  StrokePatches() = default;
  // The patches point into rows of its own.
  StrokePatches(const StrokePatches&) = delete;
  StrokePatches& operator=(const StrokePatches&) = delete;
  StrokePatches(StrokePatches&&) = default;
  StrokePatches& operator=(StrokePatches&&) = default;

  // The patches of the overlay's pixels on a width × height picture (both
  // even); the overlay's inks are kept, so it may change afterwards.
  void lay_out(const AnnotationOverlay& overlay, uint32_t width, uint32_t height);
  // Each patch's pixels from the picture's rows, the strokes blended in: the
  // same bytes composite_overlay makes of those pixels.
  void blend(platform::media::Scanlines rows);
  std::span<const platform::media::PicturePatch> patches() const { return patches_; }
  // The pixels the patches cover.
  uint64_t pixels() const { return rows_.size() / 4; }

 private:
  std::vector<platform::media::PicturePatch> patches_;
  std::vector<uint8_t> rows_;  // the patches' rows, one after the other
  // Pixels side by side in rows_ under one ink.
  struct InkRun {
    size_t offset;
    uint32_t pixels;
    uint32_t ink;
  };
  std::vector<InkRun> ink_runs_;
  std::vector<AnnotationOverlay::Ink> inks_;
};

}  // namespace trelvanix::graphics_capture
