#pragma once

#include <cstdint>
#include <vector>

#include "platform/arriving_rows.hpp"
#include "platform/error.hpp"

namespace trelvanix::platform::capture {

// Source rows that may still be arriving, `top` rows into the picture they
// belong to: a shrink reads each output row's source rows once they are in.
struct SourceArrival {
  const ArrivingRows* rows = nullptr;
  uint32_t top = 0;
  void wait(uint32_t count) const {
    if (rows != nullptr) rows->wait_rows(top + count);
  }
};

// Which instructions a kernel may use: the widest the processor has, or the
// baseline every x86-64 has (the same bytes either way).
enum class Vectors { kWidest, kBaseline };

// Area-averaging shrink of a BGRA picture to any smaller size: each output
// pixel the mean of the source area it covers, each source pixel weighed by
// how much of it lies inside (to 1/128 on each side, the weights of an
// output summing to exactly 1, so a solid colour stays exact); opaque. The
// weights are worked out once for a pair of sizes.
class AreaShrink {
 public:
  // Up to this many source pixels an output pixel on each side; beyond, the
  // weights would round too coarsely.
  static constexpr uint32_t kMaxRatio = 4;
  static bool fits(uint32_t source_width, uint32_t source_height, uint32_t destination_width,
                   uint32_t destination_height);
  void run(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
           uint32_t source_height, uint8_t* destination, uint32_t destination_pitch,
           uint32_t destination_width, uint32_t destination_height,
           Vectors vectors = Vectors::kWidest, SourceArrival arrival = {});
  // Only output rows [first, end).
  void run_rows(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                uint32_t source_height, uint8_t* destination, uint32_t destination_pitch,
                uint32_t destination_width, uint32_t destination_height, uint32_t first,
                uint32_t end, Vectors vectors = Vectors::kWidest, SourceArrival arrival = {});

 private:
  void prepare(uint32_t source_width, uint32_t source_height, uint32_t destination_width,
               uint32_t destination_height);
  uint32_t source_width_ = 0, source_height_ = 0, width_ = 0, height_ = 0;
  // Across: every output column has `taps_` weights (padded with zeros) from `column_first_`.
  uint32_t taps_ = 0;
  std::vector<uint32_t> column_first_;
  std::vector<int16_t> column_weights_;
  // The same weights as pairs for two pixels at a time.
  std::vector<int16_t> wide_weights_;
  // Down: the rows of output row y are row_first_[y]... with weights from row_at_[y].
  std::vector<uint32_t> row_first_, row_at_;
  std::vector<int16_t> row_weights_;
  // One output row's sums down the source rows, 128 × the mean, padded.
  std::vector<int16_t> sums_;
};

// Scales a BGRA rectangle into another: area averaging when the picture
// shrinks, bilinear when it grows; the result is opaque.
//
// A shrink by whole factors takes libyuv's packed path, exact there, in one
// pass; a shrink to two thirds (the 1080 → 720 lines of a profile) a box
// filter of our own (0.29 ms for 1920 × 1080 → 1280 × 720 on AVX2); any
// other shrink up to a quarter the area shrink above (1366 × 768 or 1600 ×
// 900 → 1280 × 720: 3 ms on the plane path below). The rest splits the
// colours into three 8-bit planes, scales each on libyuv's plane path and
// joins them again: its packed-pixel filters weigh neighbours to 127/128 on
// this version, darkening a solid colour by 1 %, where the plane filters keep
// it exactly.
class PlaneScaler {
 public:
  PlaneScaler() = default;
  PlaneScaler(const PlaneScaler&) = delete;
  PlaneScaler& operator=(const PlaneScaler&) = delete;

  // The two-thirds and area shrinks go down the source as its rows arrive;
  // the others wait for all of them.
  PlatformResult<void> scale(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                             uint32_t source_height, uint8_t* destination,
                             uint32_t destination_pitch, uint32_t destination_width,
                             uint32_t destination_height, SourceArrival arrival = {});

  // Whether the shrink from one size to the other can be made some output
  // rows at a time (two thirds, or by area): see scale_rows.
  static bool by_rows(uint32_t source_width, uint32_t source_height, uint32_t destination_width,
                      uint32_t destination_height);
  // Output rows [first, end) of such a shrink (first even for two thirds),
  // the same bytes as those rows of scale().
  void scale_rows(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                  uint32_t source_height, uint8_t* destination, uint32_t destination_pitch,
                  uint32_t destination_width, uint32_t destination_height, uint32_t first,
                  uint32_t end, SourceArrival arrival = {});

 private:
  std::vector<uint8_t> source_planes_;
  std::vector<uint8_t> destination_planes_;
  std::vector<uint16_t> sums_;
  AreaShrink area_;
};

// Box-filtered shrink of a BGRA picture whose sides are multiples of 3 to two
// thirds of them, opaque; rounds each average half up.
void shrink_by_two_thirds(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                          uint32_t source_height, uint8_t* destination, uint32_t destination_pitch,
                          std::vector<uint16_t>& rows, Vectors vectors = Vectors::kWidest);

// Splits `count` BGRA pixels into blue, green and red bytes.
void split_bgra(const uint8_t* pixels, uint32_t count, uint8_t* blue, uint8_t* green, uint8_t* red);
// Joins blue, green and red bytes into `count` opaque BGRA pixels.
void join_bgra(const uint8_t* blue, const uint8_t* green, const uint8_t* red, uint32_t count,
               uint8_t* pixels);

}  // namespace trelvanix::platform::capture
