#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/desktop_queries.hpp"
#include "platform/x11/x11_connection.hpp"

namespace trelvanix::platform::desktop {

// The queries on an X server with EWMH: top-level windows are the window
// manager's client list in stacking order (or the root's children when no
// window manager runs), monitors are XRandR's monitors.
class X11DesktopQueries : public DesktopQueries {
 public:
  explicit X11DesktopQueries(std::unique_ptr<x11::X11Connection> connection);

  PlatformResult<void> enum_windows(const std::function<bool(WindowHandle)>& visit) override;
  bool is_window_visible(WindowHandle window) override;
  bool is_tool_window(WindowHandle window) override;
  uint32_t window_process_id(WindowHandle window) override;
  uint32_t current_process_id() override;
  PlatformResult<bool> is_cloaked(WindowHandle window) override;
  int window_text_length(WindowHandle window) override;
  std::u16string window_text(WindowHandle window, int buffer_units) override;
  PlatformResult<DesktopRect> extended_frame_bounds(WindowHandle window) override;
  PlatformResult<DesktopRect> window_rect(WindowHandle window) override;
  // The window's inside, without its border or the window manager's frame.
  PlatformResult<DesktopRect> captured_rect(WindowHandle window) override;
  PlatformResult<void> enum_monitors(const std::function<bool(MonitorHandle)>& visit) override;
  PlatformResult<MonitorInfo> monitor_info(MonitorHandle monitor) override;

 private:
  PlatformResult<std::pair<DesktopRect, int32_t>> inside_of(WindowHandle window);
  struct Atoms;
  // A property's items: bytes for format 8, values for format 32.
  struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;
    std::vector<unsigned long> values;
  };

  Display* display() const { return connection_->display(); }
  Window root_window() const { return connection_->root(); }
  // Absent when the window has no such property; a failure when the window is gone.
  PlatformResult<std::optional<Property>> read_property(Window window, Atom name);
  std::optional<std::vector<unsigned long>> read_values(Window window, Atom name);
  bool window_manager_running();
  std::optional<std::u16string> title(Window window);
  struct Monitor {
    Atom name = None;
    bool primary = false;
    DesktopRect rect;
  };
  PlatformResult<std::vector<Monitor>> monitors();

  std::unique_ptr<x11::X11Connection> connection_;
  std::unique_ptr<Atoms> atoms_;
  bool has_xres_ = false;
  bool has_monitors_ = false;
};

// The queries of the X server at $DISPLAY alone.
PlatformResult<std::unique_ptr<DesktopQueries>> open_x11_desktop_queries();

}  // namespace trelvanix::platform::desktop
