#pragma once

#include <chrono>
#include <functional>

namespace trelvanix::graphics_capture {

// The monotonic clock and the sleeps of the capture code, replaceable so that
// tests neither wait nor depend on how fast the machine is.
class CaptureClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~CaptureClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Sleeps for the duration unless something comes first: `wait` blocks for
  // at most the time it is given and says whether it was woken. True when the
  // sleep ended early. A clock of its own time (a test's) just sleeps.
  using Waiter = std::function<bool(std::chrono::nanoseconds)>;
  virtual bool sleep_unless_woken(std::chrono::nanoseconds duration, const Waiter& wait) {
    (void)wait;
    sleep_for(duration);
    return false;
  }

  static CaptureClock& system();
};

}  // namespace trelvanix::graphics_capture
