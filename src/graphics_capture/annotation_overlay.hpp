#pragma once

// Drawn strokes burnt into the recorded frames. The strokes lie in a layer at
// the output size (each pixel names the ink of the last stroke over it), and
// what a frame blends is kept as runs of pixels side by side under one ink, so
// a frame costs a table look-up per covered byte and nothing else. A stroke is
// rasterised in slices (`advance`), so the work fits between the frames; it
// shows, whole, once it is done, and strokes show in the order they came.

#include <cstdint>
#include <deque>
#include <map>
#include <span>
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

class AnnotationOverlay {
 public:
  // One stroke pixel's blend of every byte value, worked out once per
  // distinct colour and opacity.
  struct Ink {
    uint8_t channel[3][256];  // blue, green, red
  };
  // Pixels side by side in the bottom-up BGRA frame (a pixel's byte offset
  // is 4 × its index) under one ink. Runs are in pixel order and apart.
  struct Run {
    uint64_t pixel;
    uint32_t pixels;
    uint32_t ink;
  };

  // Queues a stroke at an output of width × height: it shows once its
  // slices are done.
  void add_stroke(uint32_t width, uint32_t height, const AnnotationStroke& stroke);
  // Does about `budget` pixels' worth of the queued strokes' work; true
  // while some is left.
  bool advance(size_t budget);
  void finish();
  bool pending() const { return !queue_.empty(); }

  // The pixel whose first byte is at `offset` takes `pixel` (at once).
  void set(uint64_t offset, const OverlayPixel& pixel);
  // Empties the layer and drops the strokes still queued.
  void clear();
  // The pixels the rasterised strokes cover.
  size_t size() const { return covered_; }
  // Nothing shows.
  bool empty() const { return runs_.empty(); }
  const OverlayPixel* find(uint64_t offset) const;
  std::span<const Run> runs() const { return runs_; }
  const Ink& ink(uint32_t index) const { return inks_[index]; }
  std::span<const Ink> inks() const { return inks_; }
  // Changes whenever what shows changes.
  uint64_t version() const { return version_; }

 private:
  uint32_t ink_for(const OverlayPixel& pixel);
  void grow_layer(uint64_t pixels);
  // The runs over pixels [lo, hi) made again from the layer, `budget` pixels at
  // a time; true once they replace the old ones.
  bool remake_runs(size_t& budget);
  void start_remaking_runs(uint64_t lo, uint64_t hi);
  void cover(uint64_t lo, uint64_t hi);

  std::vector<uint32_t> layer_;  // per pixel: its ink + 1, 0 where no stroke lies
  std::vector<Run> runs_;
  std::vector<Ink> inks_;
  std::vector<OverlayPixel> ink_pixels_;
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> ink_index_;  // alpha's bits, colour → ink
  size_t covered_ = 0;
  uint64_t covered_lo_ = UINT64_MAX;  // the pixels the layer may hold strokes in
  uint64_t covered_hi_ = 0;
  uint64_t version_ = 0;

  struct Queued {
    uint32_t width, height;
    AnnotationStroke stroke;
  };
  std::deque<Queued> queue_;
  // The work on the front stroke.
  struct Job {
    enum class Phase { kStart, kDiscs, kRows, kRuns } phase = Phase::kStart;
    int64_t radius = 0;
    uint32_t ink = 0;
    std::vector<int64_t> half;  // a disc's half width j rows from its centre
    size_t segment = 0;
    int64_t last_x = -1, last_y = -1;  // the centre of the last disc stamped
    // Per picture row (top first): the column ranges the discs cover.
    std::vector<std::vector<std::pair<int32_t, int32_t>>> spans;
    int64_t top = 0, bottom = -1;  // the rows that have spans
    int64_t row = 0;
    // Runs being made again over [lo, hi), to replace runs_[first, last).
    uint64_t lo = 0, hi = 0, scan = 0;
    size_t first = 0, last = 0;
    std::vector<Run> made;
  };
  Job job_;
};

// The brush radius in pixels of a stroke `width` at width × height.
int32_t stroke_radius(uint32_t width, uint32_t height, double stroke_width);

// Rasterises the stroke at once (and whatever was queued before it).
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
