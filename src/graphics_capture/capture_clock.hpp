#pragma once

#include <chrono>

namespace trelvanix::graphics_capture {

// The monotonic clock and the sleeps of the capture code, replaceable so that
// tests neither wait nor depend on how fast the machine is.
class CaptureClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~CaptureClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  static CaptureClock& system();
};

}  // namespace trelvanix::graphics_capture
