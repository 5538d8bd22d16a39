/*
 * Supplies the real clock behind CaptureClock: time is the steady clock's, plain sleeps block the
 * calling thread, and a wakeable sleep is left to the caller's own wait. One instance serves the
 * process.
 */
#include "graphics_capture/capture_clock.hpp"

#include <thread>

namespace trelvanix::graphics_capture {

namespace {

class SystemClock final : public CaptureClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  bool sleep_unless_woken(std::chrono::nanoseconds duration, const Waiter& wait) override {
    return wait(duration);
  }
};

}  // namespace

CaptureClock& CaptureClock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace trelvanix::graphics_capture
