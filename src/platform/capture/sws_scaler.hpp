#pragma once

#include <cstdint>

#include "platform/error.hpp"

struct SwsContext;

namespace trelvanix::platform::capture {

// Scales a BGRA rectangle into another with libswscale: area averaging when
// the picture shrinks, bilinear when it grows. The context is kept while the
// sizes stay the same.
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
};

}  // namespace trelvanix::platform::capture
