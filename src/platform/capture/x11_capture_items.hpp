#pragma once

// Capture items on X11: a window id or the name atom of an XRandR monitor,
// checked against the server when the item is made.

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/capture/graphics_capture.hpp"
#include "platform/x11/x11_connection.hpp"

namespace trelvanix::platform::capture {

using x11::X11Connection;

struct MonitorArea {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The rectangle of the active XRandR monitor named by the atom (the monitors
// the source list names), when one is.
std::optional<MonitorArea> find_monitor(Display* display, Window root, Atom name);

class X11CaptureItem : public GraphicsCaptureItem {
 public:
  enum class Kind { kWindow, kMonitor };
  X11CaptureItem(std::shared_ptr<X11Connection> connection, Kind kind, unsigned long id)
      : connection_(std::move(connection)), kind_(kind), id_(id) {}

  const std::shared_ptr<X11Connection>& connection() const { return connection_; }
  Kind kind() const { return kind_; }
  // The window id, or the monitor's name atom.
  unsigned long id() const { return id_; }

  PlatformResult<SizeInt32> size() override;
  PlatformResult<std::u16string> display_name() override;

 private:
  std::shared_ptr<X11Connection> connection_;
  Kind kind_;
  unsigned long id_;
};

class X11CaptureItemInterop final : public GraphicsCaptureItemInterop {
 public:
  explicit X11CaptureItemInterop(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}
  PlatformResult<std::shared_ptr<GraphicsCaptureItem>> create_for_window(int64_t window) override;
  PlatformResult<std::shared_ptr<GraphicsCaptureItem>> create_for_monitor(int64_t monitor) override;

 private:
  std::shared_ptr<X11Connection> connection_;
};

// Capture of X11 sources alone (an X session, or XWayland's windows).
CapturePlatform& x11_capture_platform();

// UTF-8 to UTF-16, each malformed sequence becoming U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace trelvanix::platform::capture
