#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace trelvanix::platform::desktop {

// A top-level window, as the pointer-sized handle value read signed. On X11 the window id.
using WindowHandle = int64_t;
// A monitor, the same way. On X11 the XRandR monitor's name atom.
using MonitorHandle = int64_t;

// Desktop coordinates, right and bottom exclusive.
struct DesktopRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const DesktopRect&) const = default;
};

struct MonitorInfo {
  DesktopRect monitor;
  bool primary = false;
};

// The window and monitor queries the source lists make, one connection to the
// desktop, used by one thread at a time. Queries about one window answer as
// their Windows counterparts do for a window that is gone: false, 0, empty or a
// failure carrying the code of an invalid window handle.
class DesktopQueries {
 public:
  virtual ~DesktopQueries() = default;

  // Calls visit for every top-level window, the top-most first, until visit
  // answers false. A failure may come after some windows were visited.
  virtual PlatformResult<void> enum_windows(const std::function<bool(WindowHandle)>& visit) = 0;
  // Shown by its program (hidden by the window manager still counts).
  virtual bool is_window_visible(WindowHandle window) = 0;
  // Utility, toolbar, menu, dock... rather than an application window.
  virtual bool is_tool_window(WindowHandle window) = 0;
  // The process that owns the window; 0 when it cannot be told.
  virtual uint32_t window_process_id(WindowHandle window) = 0;
  virtual uint32_t current_process_id() = 0;
  // Kept off the screen by the desktop (hidden, on another workspace).
  virtual PlatformResult<bool> is_cloaked(WindowHandle window) = 0;
  // The title's length in UTF-16 units; 0 when it has none or cannot be read.
  virtual int window_text_length(WindowHandle window) = 0;
  // At most buffer_units - 1 UTF-16 units of the title; empty on failure.
  virtual std::u16string window_text(WindowHandle window, int buffer_units) = 0;
  // The window with the window manager's frame around it.
  virtual PlatformResult<DesktopRect> extended_frame_bounds(WindowHandle window) = 0;
  // The window's own rectangle.
  virtual PlatformResult<DesktopRect> window_rect(WindowHandle window) = 0;
  // The part of the window a capture of it records.
  virtual PlatformResult<DesktopRect> captured_rect(WindowHandle window) {
    return window_rect(window);
  }

  // Calls visit for every monitor in the desktop's order until visit answers false.
  virtual PlatformResult<void> enum_monitors(const std::function<bool(MonitorHandle)>& visit) = 0;
  virtual PlatformResult<MonitorInfo> monitor_info(MonitorHandle monitor) = 0;
};

// The queries of the running desktop ($DISPLAY); fails when it cannot be reached.
PlatformResult<std::unique_ptr<DesktopQueries>> open_desktop_queries();

}  // namespace trelvanix::platform::desktop
