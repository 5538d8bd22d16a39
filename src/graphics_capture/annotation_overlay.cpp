/*
 * Draws pen strokes into a sparse layer and blends that layer over BGRA pictures. Strokes wait in
 * a queue; advance() turns them into discs, then rows of layer values, then runs of equal ink, in
 * portions limited by a budget, while finish() does the rest at once. The layer, the ink tables
 * and the sorted runs are shared state: a layer value of 0 means no ink, and any other is an ink
 * index plus 1. composite_overlay() blends the runs into a whole frame, and StrokePatches into
 * copies of the touched tiles only.
 */
#include "graphics_capture/annotation_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace trelvanix::graphics_capture {

namespace {

// Toward zero, saturating; a value that is not a number counts as 0.
int32_t saturate_i32(double value) {
  // Tested first, because every comparison below is false for such a value, and converting it to
  // an integer is undefined, as it is for values out of range.
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

double clamp_unit(double value) {
  // std::clamp would hand a value that is not a number straight back.
  return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

// new = old × (1 − alpha) + colour × alpha in double precision, limited to
// 0..255 and converted toward zero: the blend of one byte.
uint8_t blend_byte(uint8_t old, uint8_t colour, double alpha) {
  // With old 100, colour 200 and alpha 0.25 this is 75 + 50 = 125.
  const double value = double(old) * (1.0 - alpha) + double(colour) * alpha;
  return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

void spend(size_t& budget, size_t amount) {
  // The budget is unsigned, so an overspent one stops at 0 instead of wrapping round to a huge
  // value.
  budget -= std::min(budget, amount);
}

}  // namespace

// Returns the index of the ink for this colour and alpha, making it on first use. Strokes of equal
// colour and opacity share one ink, which also lets their neighbouring pixels join into one run.
uint32_t AnnotationOverlay::ink_for(const OverlayPixel& pixel) {
  uint64_t alpha_bits = 0;
  // The key uses the bits of alpha, so that only exactly equal values share an ink.
  std::memcpy(&alpha_bits, &pixel.alpha, sizeof alpha_bits);
  // The index offered is the place the new ink is about to take; if the key is already known, the
  // stored index stays.
  const auto [found, added] = ink_index_.try_emplace(
      {alpha_bits, uint32_t(pixel.blue) | uint32_t(pixel.green) << 8 | uint32_t(pixel.red) << 16},
      uint32_t(inks_.size()));
  if (added) {
    Ink& made = inks_.emplace_back();
    const uint8_t colour[3] = {pixel.blue, pixel.green, pixel.red};
    for (int c = 0; c < 3; ++c) {
      // All 256 results per channel are worked out once, so that blending a pixel later costs
      // three look-ups and no floating-point arithmetic.
      for (int v = 0; v < 256; ++v)
        made.channel[c][v] = blend_byte(uint8_t(v), colour[c], pixel.alpha);
    }
    // Grows in step with inks_, so one index serves both.
    ink_pixels_.push_back(pixel);
  }
  return found->second;
}

void AnnotationOverlay::grow_layer(uint64_t pixels) {
  // The layer never shrinks here; new pixels start as 0, without ink.
  if (layer_.size() < pixels) layer_.resize(pixels, 0);
}

// Widens the half-open range [covered_lo_, covered_hi_). clear() leaves it at UINT64_MAX and 0, so
// the next call sets both ends.
void AnnotationOverlay::cover(uint64_t lo, uint64_t hi) {
  covered_lo_ = std::min(covered_lo_, lo);
  covered_hi_ = std::max(covered_hi_, hi);
}

void AnnotationOverlay::start_remaking_runs(uint64_t lo, uint64_t hi) {
  Job& job = job_;
  // The runs reaching into [lo, hi) are made again whole.
  job.first = size_t(std::partition_point(runs_.begin(), runs_.end(),
                                          [&](const Run& r) { return r.pixel + r.pixels <= lo; }) -
                     runs_.begin());
  job.last = size_t(
      std::partition_point(runs_.begin(), runs_.end(), [&](const Run& r) { return r.pixel < hi; }) -
      runs_.begin());
  if (job.first < job.last) {
    lo = std::min(lo, runs_[job.first].pixel);
    hi = std::max(hi, runs_[job.last - 1].pixel + runs_[job.last - 1].pixels);
  }
  job.lo = job.scan = lo;
  job.hi = hi;
  job.made.clear();
}

// Scans the layer from where the last call stopped and collects new runs; true once they have
// replaced the old ones.
bool AnnotationOverlay::remake_runs(size_t& budget) {
  Job& job = job_;
  // Comparing with the remaining distance avoids adding a huge budget to the position, which could
  // wrap. At least one pixel is scanned, so each call moves on.
  const uint64_t end =
      budget >= job.hi - job.scan ? job.hi : job.scan + std::max<size_t>(budget, 1);
  const uint32_t* layer = layer_.data();
  for (uint64_t p = job.scan; p < end; ++p) {
    const uint32_t v = layer[p];
    if (v == 0) continue;
    Run* back = job.made.empty() ? nullptr : &job.made.back();
    // A run goes on only over adjacent pixels of one ink and ends before its 32-bit count would
    // overflow. It may cross from one picture row into the next, since the layer is one long line.
    if (back && back->ink == v - 1 && back->pixel + back->pixels == p &&
        back->pixels < std::numeric_limits<uint32_t>::max()) {
      ++back->pixels;
    } else {
      job.made.push_back({p, 1, v - 1});
    }
  }
  spend(budget, end - job.scan);
  job.scan = end;
  if (job.scan < job.hi) return false;
  // The old runs stay in use until this point, so a reader between two portions still sees the
  // picture from before the change. first and last are positions in runs_, which therefore must
  // not change while a job is under way.
  runs_.erase(runs_.begin() + std::ptrdiff_t(job.first), runs_.begin() + std::ptrdiff_t(job.last));
  runs_.insert(runs_.begin() + std::ptrdiff_t(job.first), job.made.begin(), job.made.end());
  job.made.clear();
  return true;
}

void AnnotationOverlay::add_stroke(uint32_t width, uint32_t height,
                                   const AnnotationStroke& stroke) {
  // A line needs two points; a tap can be given as the same point twice.
  if (stroke.points.size() < 2 || width == 0 || height == 0) return;
  queue_.push_back({width, height, stroke});
}

// Works on the queue until it is empty (false) or the budget is used up (true, call again). The
// budget is tested between steps only, so a single long segment or row can overrun it.
bool AnnotationOverlay::advance(size_t budget) {
  using Phase = Job::Phase;
  Job& job = job_;
  while (!queue_.empty()) {
    if (budget == 0) return true;
    const Queued& q = queue_.front();
    const uint32_t width = q.width, height = q.height;
    // Each stroke passes through the phases in order: kStart once, kDiscs once per segment, kRows
    // once per touched row, then kRuns until its range is scanned. job_ keeps the place between
    // calls.
    switch (job.phase) {
      case Phase::kStart: {
        const uint64_t frame = uint64_t{width} * height;
        // Enlarging the layer means filling it with zeros, so it is charged to the budget.
        if (layer_.size() < frame) spend(budget, frame);
        grow_layer(frame);
        job.radius = stroke_radius(width, height, q.stroke.width);
        const double opacity = q.stroke.opacity;
        const double alpha = std::isnan(opacity) ? 0.05 : std::clamp(opacity, 0.05, 1.0);
        job.ink = ink_for(OverlayPixel{alpha, q.stroke.blue, q.stroke.green, q.stroke.red});
        // The widest column offset i of each row j with i² + j² ≤ r².
        const int64_t r = job.radius, r2 = r * r;
        job.half.resize(size_t(r) + 1);
        // i only falls as j grows, so the table takes a single pass. For r = 3 the half widths are
        // 3, 2, 2, 0.
        for (int64_t j = 0, i = r; j <= r; ++j) {
          while (i * i + j * j > r2) --i;
          job.half[size_t(j)] = i;
        }
        if (job.spans.size() < height) job.spans.resize(height);
        // An empty row range: the first disc replaces both ends.
        job.top = height;
        job.bottom = -1;
        job.segment = 0;
        // No centre is negative, so the first disc is never taken for a repeat.
        job.last_x = job.last_y = -1;
        job.phase = Phase::kDiscs;
        spend(budget, size_t(r) + 1);
        break;
      }
      case Phase::kDiscs: {
        const auto& points = q.stroke.points;
        // n points make n - 1 segments; after the last one the collected spans are written, from
        // the highest touched row down.
        if (job.segment + 1 >= points.size()) {
          job.row = job.top;
          job.phase = Phase::kRows;
          break;
        }
        auto to_pixel = [&](const AnnotationPoint& p) {
          // 0 and 1 map to the first and last pixel: at width 1920, x = 0.5 gives 959.5 and so
          // column 959.
          return std::pair<int64_t, int64_t>{saturate_i32(clamp_unit(p.x) * (double(width) - 1)),
                                             saturate_i32(clamp_unit(p.y) * (double(height) - 1))};
        };
        const int64_t r = job.radius;
        // A disc is the column range of each of its rows; every disc of a
        // stroke has the stroke's ink, so only their union matters, and a
        // disc where the last one was adds nothing.
        auto disc = [&](int64_t cx, int64_t cy) {
          if (cx == job.last_x && cy == job.last_y) return;
          job.last_x = cx;
          job.last_y = cy;
          // Rows outside the picture are dropped. The centre lies inside it, so at least one row
          // remains.
          const int64_t from = std::max<int64_t>(cy - r, 0);
          const int64_t to = std::min<int64_t>(cy + r, int64_t{height} - 1);
          for (int64_t y = from; y <= to; ++y) {
            const int64_t half = job.half[size_t(std::llabs(y - cy))];
            // Both ends are included, and both are held within the picture's columns.
            job.spans[size_t(y)].emplace_back(int32_t(std::max<int64_t>(cx - half, 0)),
                                              int32_t(std::min<int64_t>(cx + half, width - 1)));
          }
          job.top = std::min(job.top, from);
          job.bottom = std::max(job.bottom, to);
          spend(budget, size_t(to - from + 1));
        };
        auto [x, y] = to_pixel(points[job.segment]);
        const auto [x1, y1] = to_pixel(points[job.segment + 1]);
        // Bresenham in every direction; a disc every `radius` steps and at the end.
        const int64_t dx = std::llabs(x1 - x);
        // Kept negative, so that err holds the two distances as one signed sum.
        const int64_t dy = -std::llabs(y1 - y);
        const int64_t sx = x1 > x ? 1 : -1;
        const int64_t sy = y1 > y ? 1 : -1;
        int64_t err = dx + dy;
        for (int64_t k = 0;; ++k) {
          const bool at_end = x == x1 && y == y1;
          // The radius is at least 1, so the remainder is defined. A level segment of 10 steps
          // with radius 3 gets discs at steps 0, 3, 6, 9 and 10.
          if (k % r == 0 || at_end) disc(x, y);
          if (at_end) break;
          // Both tests use this one value from before the step, so x and y can move together,
          // which makes a diagonal step.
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
        ++job.segment;
        break;
      }
      case Phase::kRows: {
        if (job.row > job.bottom) {
          if (job.bottom < job.top) {
            queue_.pop_front();
            job.phase = Phase::kStart;
            break;
          }
          // Rows top first are the buffer's last first.
          const uint64_t lo = uint64_t(int64_t{height} - 1 - job.bottom) * width;
          const uint64_t hi = uint64_t(int64_t{height} - job.top) * width;
          cover(lo, hi);
          start_remaking_runs(lo, hi);
          job.phase = Phase::kRuns;
          break;
        }
        auto& spans = job.spans[size_t(job.row)];
        // Ordered by first column, the spans can be merged in one pass.
        std::sort(spans.begin(), spans.end());
        uint32_t* row = layer_.data() + uint64_t(int64_t{height} - 1 - job.row) * width;
        const uint32_t value = job.ink + 1;
        size_t written = 0;
        for (size_t s = 0; s < spans.size();) {
          int32_t from = spans[s].first, to = spans[s].second;
          // The + 1 also joins spans that merely touch: 2..5 and 6..9 become 2..9. Each pixel is
          // thus written once per stroke.
          for (++s; s < spans.size() && spans[s].first <= to + 1; ++s) {
            to = std::max(to, spans[s].second);
          }
          for (int32_t x = from; x <= to; ++x) {
            // Counts only pixels that had no ink. A later stroke replaces the ink of an earlier
            // one, so crossings are not blended twice.
            covered_ += row[x] == 0;
            row[x] = value;
          }
          written += size_t(to - from + 1);
        }
        spend(budget, written + spans.size());
        // The row lists are shared by all strokes; anything left here would be drawn again by the
        // next.
        spans.clear();
        ++job.row;
        break;
      }
      case Phase::kRuns: {
        if (!remake_runs(budget)) break;
        // Raised only when the new runs are in place, so a new version number means that the whole
        // stroke can be seen.
        ++version_;
        queue_.pop_front();
        job.phase = Phase::kStart;
        break;
      }
    }
  }
  return false;
}

void AnnotationOverlay::finish() {
  while (advance(std::numeric_limits<size_t>::max())) {
  }
}

void AnnotationOverlay::set(uint64_t offset, const OverlayPixel& pixel) {
  // Queued strokes go first: they are older than this pixel, and the single job_ must be free
  // before it is used below.
  finish();
  // Only the first byte of a pixel names it: offset 40 is pixel 10, while 41 is ignored.
  if (offset % 4 != 0) return;
  const uint64_t p = offset / 4;
  grow_layer(p + 1);
  const uint32_t ink = ink_for(pixel);
  covered_ += layer_[p] == 0;
  layer_[p] = ink + 1;
  cover(p, p + 1);
  start_remaking_runs(p, p + 1);
  size_t budget = std::numeric_limits<size_t>::max();
  remake_runs(budget);
  ++version_;
}

void AnnotationOverlay::clear() {
  // Clearing an overlay that is already empty keeps its version, so users need not redraw.
  if (!runs_.empty() || !queue_.empty() || covered_ != 0) ++version_;
  queue_.clear();
  // A stroke given up halfway may have left spans in its rows, which the next stroke would
  // otherwise draw as its own.
  for (int64_t y = std::max<int64_t>(job_.top, 0);
       y <= job_.bottom && size_t(y) < job_.spans.size(); ++y) {
    job_.spans[size_t(y)].clear();
  }
  job_.made.clear();
  job_.phase = Job::Phase::kStart;
  if (covered_lo_ < covered_hi_) {
    std::fill(layer_.begin() + std::ptrdiff_t(covered_lo_),
              layer_.begin() + std::ptrdiff_t(std::min<uint64_t>(covered_hi_, layer_.size())), 0u);
  }
  covered_lo_ = UINT64_MAX;
  covered_hi_ = 0;
  runs_.clear();
  inks_.clear();
  ink_pixels_.clear();
  ink_index_.clear();
  covered_ = 0;
}

// Null for an offset inside a pixel, beyond the layer or without ink. The pointer leads into the
// overlay's own list, so use it before the overlay changes.
const OverlayPixel* AnnotationOverlay::find(uint64_t offset) const {
  if (offset % 4 != 0 || offset / 4 >= layer_.size()) return nullptr;
  const uint32_t v = layer_[offset / 4];
  return v == 0 ? nullptr : &ink_pixels_[v - 1];
}

int32_t stroke_radius(uint32_t width, uint32_t height, double stroke_width) {
  // The width is a share of the picture's shorter side, held between 0.001 and 0.08. At 1920 ×
  // 1080 a share of 0.01 gives 10.8, rounded to a radius of 11.
  const double w = std::isnan(stroke_width) ? 0.001 : std::clamp(stroke_width, 0.001, 0.08);
  const int32_t radius = saturate_i32(std::round(double(std::min(width, height)) * w));
  return radius < 1 ? 1 : radius;
}

void rasterize_stroke(AnnotationOverlay& overlay, uint32_t width, uint32_t height,
                      const AnnotationStroke& stroke) {
  // Strokes queued earlier are finished too, before this one.
  overlay.add_stroke(width, height, stroke);
  overlay.finish();
}

namespace {

// The channels are in the order blue, green, red; the fourth byte is left as it was.
void apply_ink(uint8_t* pixel, const AnnotationOverlay::Ink& ink) {
  pixel[0] = ink.channel[0][pixel[0]];
  pixel[1] = ink.channel[1][pixel[1]];
  pixel[2] = ink.channel[2][pixel[2]];
}

}  // namespace

void composite_overlay(std::span<uint8_t> frame, const AnnotationOverlay& overlay) {
  // A pixel is blended when its red byte lies inside the frame.
  const uint64_t limit = frame.size() >= 3 ? (frame.size() - 3) / 4 + 1 : 0;
  uint8_t* bytes = frame.data();
  for (const auto& [first, pixels, index] : overlay.runs()) {
    // The runs ascend, so those after this one lie outside as well.
    if (first >= limit) break;
    const uint64_t count = std::min<uint64_t>(pixels, limit - first);
    const AnnotationOverlay::Ink& ink = overlay.ink(index);
    uint8_t* pixel = bytes + first * 4;
    for (uint64_t i = 0; i < count; ++i, pixel += 4) apply_ink(pixel, ink);
  }
}

// Prepares everything blend() needs for one picture size, so the overlay is not read again until
// the strokes or the size change.
void StrokePatches::lay_out(const AnnotationOverlay& overlay, uint32_t width, uint32_t height) {
  patches_.clear();
  rows_.clear();
  ink_runs_.clear();
  // A copy, because clear() empties the overlay's own tables.
  inks_.assign(overlay.inks().begin(), overlay.inks().end());
  if (width == 0 || height == 0 || overlay.empty()) return;
  const uint64_t frame_pixels = uint64_t{width} * height;
  const uint32_t columns = (width + kTile - 1) / kTile;
  const uint32_t tile_rows = (height + kTile - 1) / kTile;
  // The runs cut at the picture's rows (counted from the top); only the
  // pixels inside the picture are strokes'.
  struct Piece {
    uint32_t x, y, pixels, ink;
  };
  std::vector<Piece> pieces;
  // -1 marks an untouched tile and 0 a touched one; the grouping below then replaces each 0 with
  // the index of the tile's patch.
  std::vector<int32_t> patch_of(size_t{columns} * tile_rows, -1);
  for (const auto& [first, count, ink] : overlay.runs()) {
    const uint64_t end = std::min<uint64_t>(first + count, frame_pixels);
    for (uint64_t p = first; p < end;) {
      const auto x = uint32_t(p % width);
      // At width 100, a run of 10 pixels from pixel 95 becomes two pieces of 5, since the next row
      // lies elsewhere in the picture.
      const auto n = uint32_t(std::min<uint64_t>(end - p, width - x));
      const Piece piece{x, height - 1 - uint32_t(p / width), n, ink};
      pieces.push_back(piece);
      int32_t* tiles = patch_of.data() + size_t{piece.y / kTile} * columns;
      // The last tile is that of the last pixel, x + n - 1; using x + n would touch a tile too
      // many when a piece ends on a tile's edge.
      for (uint32_t tx = x / kTile; tx <= (x + n - 1) / kTile; ++tx) tiles[tx] = 0;
      p += n;
    }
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
      // Tiles at the right and lower edges can stick out of the picture, so patches are cut to its
      // size.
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
    // Set only now, since rows_ has reached its final size and its address will not move again.
    patches_[i].rows.scanline0 = reinterpret_cast<const std::byte*>(rows_.data() + starts[i]);
  }
  // A piece's tiles are touched side by side, so it lies in one patch.
  ink_runs_.reserve(pieces.size());
  for (const Piece& piece : pieces) {
    const size_t index = size_t(patch_of[size_t{piece.y / kTile} * columns + piece.x / kTile]);
    const platform::media::PicturePatch& patch = patches_[index];
    // The byte position in rows_: a piece one row down and 6 pixels in, in a patch 64 pixels wide,
    // starts 1 × 64 × 4 + 6 × 4 = 280 bytes after the patch's start.
    ink_runs_.push_back({starts[index] + size_t{piece.y - patch.y} * patch.width * 4 +
                             size_t{piece.x - patch.x} * 4,
                         piece.pixels, piece.ink});
  }
  // Each pixel is in one piece, so any order blends the same: the rows',
  // front to back.
  std::sort(ink_runs_.begin(), ink_runs_.end(),
            [](const InkRun& a, const InkRun& b) { return a.offset < b.offset; });
}

// Copies the picture under each patch into rows_ and inks the copy, leaving the picture itself
// untouched. The rows must cover the size given to lay_out(). The fresh copy on each call keeps
// ink from being laid over the previous result.
void StrokePatches::blend(platform::media::Scanlines rows) {
  uint8_t* to = rows_.data();
  // The patches follow each other in rows_ in this same order, so the target pointer simply runs
  // on from one to the next.
  for (const auto& patch : patches_) {
    const size_t row_bytes = size_t{patch.width} * 4;
    // The position is computed in signed arithmetic, so a negative pitch works for pictures stored
    // bottom row first.
    const std::byte* from =
        rows.scanline0 + ptrdiff_t{patch.y} * rows.pitch + ptrdiff_t{patch.x} * 4;
    for (uint32_t row = 0; row < patch.height; ++row, to += row_bytes, from += rows.pitch) {
      std::memcpy(to, from, row_bytes);
    }
  }
  for (const auto& [offset, pixels, index] : ink_runs_) {
    const AnnotationOverlay::Ink& ink = inks_[index];
    uint8_t* pixel = rows_.data() + offset;
    // A piece lies within one picture row and one patch, so its pixels are contiguous here.
    for (uint32_t i = 0; i < pixels; ++i, pixel += 4) apply_ink(pixel, ink);
  }
}

}  // namespace trelvanix::graphics_capture
