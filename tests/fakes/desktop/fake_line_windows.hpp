/*
 * Stands in for the line windows of the desktop by keeping each one's rectangle and visibility in
 * a map keyed by handle. create_window() adds a hidden line, set_window_pos() replaces its
 * rectangle and shows it, and show_window() changes the visibility alone. The counters, the map
 * and the creation order are public, so a test can read the result directly.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/line_windows.hpp"

namespace trelvanix::fakes {

// Line windows kept in memory; a call can be scripted to fail with a code
// (0 meaning a failure that reports no error).
class FakeLineWindows : public platform::desktop::LineWindows {
 public:
  struct Line {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    bool shown = false;
  };

  std::optional<uint32_t> module_failure;
  std::optional<uint32_t> create_failure;  // for every create from now on
  int create_failure_at = -1;              // only the n-th create (0-based)
  std::optional<uint32_t> place_failure;
  int registrations = 0;
  int creates = 0;
  std::map<platform::desktop::LineWindowHandle, Line> lines;
  std::vector<platform::desktop::LineWindowHandle> order;  // creation order

  platform::PlatformResult<void> module_handle() override {
    // Only the presence of a value is tested, so a scripted code of 0 still fails.
    if (module_failure) return platform::platform_failure(*module_failure, "Falha simulada");
    return {};
  }
  platform::PlatformResult<void> register_class(const char*, uint32_t) override {
    ++registrations;
    return {};
  }
  platform::PlatformResult<platform::desktop::LineWindowHandle> create_window(const char*,
                                                                              int32_t x, int32_t y,
                                                                              uint32_t w,
                                                                              uint32_t h) override {
    // Failed attempts are counted too, so they use up an index and its handle: with
    // `create_failure_at` at 1, three creates give 100, a failure and 102.
    int index = creates++;
    // `create_failure_at` has no effect until `create_failure` holds a code.
    if (create_failure && (create_failure_at < 0 || create_failure_at == index)) {
      return platform::platform_failure(*create_failure, "Falha simulada");
    }
    platform::desktop::LineWindowHandle handle = 100 + index;
    lines[handle] = Line{x, y, w, h, false};
    order.push_back(handle);
    return handle;
  }
  platform::PlatformResult<void> set_window_pos(platform::desktop::LineWindowHandle window,
                                                int32_t x, int32_t y, uint32_t w,
                                                uint32_t h) override {
    if (place_failure) return platform::platform_failure(*place_failure, "Falha simulada");
    // The whole entry is replaced, so placing a hidden line also shows it. operator[] adds an
    // entry for a handle that create_window() never gave out, and `order` does not list it.
    lines[window] = Line{x, y, w, h, true};
    return {};
  }
  void show_window(platform::desktop::LineWindowHandle window, bool show) override {
    lines[window].shown = show;
  }
};

}  // namespace trelvanix::fakes
