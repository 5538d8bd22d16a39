#pragma once

#include <cstdint>

namespace trelvanix::platform {

// Rows a grab lands in at a time: small enough that a reader converts a band
// while the server copies the next, large enough that a grab costs few
// round trips.
inline constexpr uint32_t kGrabBandRows = 120;

// A picture whose rows may still be arriving, top row first (a grab the
// server answers band by band): a reader waits for the rows it reads next,
// and reads the first rows while the later ones are still being written.
class ArrivingRows {
 public:
  virtual ~ArrivingRows() = default;
  // Returns once the picture's first `rows` rows are in place.
  virtual void wait_rows(uint32_t rows) const = 0;
};

}  // namespace trelvanix::platform
