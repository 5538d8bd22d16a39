#pragma once

#include <cstdint>
#include <memory>

#include "platform/error.hpp"

namespace trelvanix::platform::desktop {

using LineWindowHandle = int64_t;

// Plain coloured popup windows used as lines: topmost, never activated, clicks
// pass through. Used by the event-loop thread only. A failure whose code is 0
// is a call that did not succeed but reported no error (as GetLastError 0).
class LineWindows {
 public:
  virtual ~LineWindows() = default;
  // The program instance the windows belong to.
  virtual PlatformResult<void> module_handle() = 0;
  // Registers the window class with its solid fill (0xRRGGBB); once per process.
  virtual PlatformResult<void> register_class(const char* class_name, uint32_t fill_rgb) = 0;
  virtual PlatformResult<LineWindowHandle> create_window(const char* class_name, int32_t x,
                                                         int32_t y, uint32_t width,
                                                         uint32_t height) = 0;
  // Topmost at the rectangle, shown without activation.
  virtual PlatformResult<void> set_window_pos(LineWindowHandle window, int32_t x, int32_t y,
                                              uint32_t width, uint32_t height) = 0;
  virtual void show_window(LineWindowHandle window, bool show) = 0;
};

// The desktop's, on its own X connection; opened on first use.
LineWindows& desktop_line_windows();

}  // namespace trelvanix::platform::desktop
