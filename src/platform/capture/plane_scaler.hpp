#pragma once

#include <cstdint>
#include <vector>

#include "platform/error.hpp"

namespace trelvanix::platform::capture {

// Scales a BGRA rectangle into another with libyuv: area averaging when the
// picture shrinks, bilinear when it grows; the result is opaque.
//
// The colours are split into three 8-bit planes, each scaled on libyuv's plane
// path, and joined again: its packed-pixel filters weigh neighbours to 127/128
// on this version, darkening a solid colour by 1 %, where the plane filters
// keep it exactly (about 3 ms for 1920 × 1080 → 1280 × 720 against
// libswscale's 25). A shrink by whole factors, exact on the packed path too,
// takes it in one pass, and so does a shrink to two thirds (the 1080 → 720
// lines of a profile), with a box filter of our own (about 1 ms for 1920 ×
// 1080 → 1280 × 720 against 6 on the plane path).
class PlaneScaler {
 public:
  PlaneScaler() = default;
  PlaneScaler(const PlaneScaler&) = delete;
  PlaneScaler& operator=(const PlaneScaler&) = delete;

  PlatformResult<void> scale(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                             uint32_t source_height, uint8_t* destination,
                             uint32_t destination_pitch, uint32_t destination_width,
                             uint32_t destination_height);

 private:
  std::vector<uint8_t> source_planes_;
  std::vector<uint8_t> destination_planes_;
  std::vector<uint16_t> sums_;
};

// Which instructions a kernel may use: the widest the processor has, or the
// baseline every x86-64 has (the same bytes either way).
enum class Vectors { kWidest, kBaseline };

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
