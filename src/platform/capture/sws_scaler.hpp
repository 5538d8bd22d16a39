#pragma once

#include <cstdint>
#include <vector>

#include "platform/error.hpp"

struct SwsContext;

namespace trelvanix::platform::capture {

// Scales a BGRA rectangle into another with libswscale: area averaging when
// the picture shrinks, bilinear when it grows; the result is opaque.
//
// libswscale takes packed RGB through YUV with unvectorised code (about 10 ms
// for 1920 × 1080 → 1280 × 720), so the colours are split into three 8-bit
// planes, each scaled on its fast grey path, and joined again.
class SwsScaler {
 public:
  SwsScaler() = default;
  ~SwsScaler();
  SwsScaler(const SwsScaler&) = delete;
  SwsScaler& operator=(const SwsScaler&) = delete;

  PlatformResult<void> scale(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                             uint32_t source_height, uint8_t* destination,
                             uint32_t destination_pitch, uint32_t destination_width,
                             uint32_t destination_height);

 private:
  SwsContext* context_ = nullptr;
  std::vector<uint8_t> source_planes_;
  std::vector<uint8_t> destination_planes_;
};

// Splits `count` BGRA pixels into blue, green and red bytes.
void split_bgra(const uint8_t* pixels, uint32_t count, uint8_t* blue, uint8_t* green, uint8_t* red);
// Joins blue, green and red bytes into `count` opaque BGRA pixels.
void join_bgra(const uint8_t* blue, const uint8_t* green, const uint8_t* red, uint32_t count,
               uint8_t* pixels);

}  // namespace trelvanix::platform::capture
