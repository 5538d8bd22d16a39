#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "platform/capture/cpu_device.hpp"

namespace trelvanix::platform::capture {

// The mouse pointer drawn into captured frames, as the capture API of the
// Windows platform does by default: its image from XFixes (fetched again when
// the server says it changed), its place from XQueryPointer on each poll.
class PointerOverlay {
 public:
  // Where the pointer's image lies, relative to the captured area.
  struct Placement {
    bool visible = false;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t serial = 0;
    bool operator==(const Placement&) const = default;
  };

  void image_changed() { stale_ = true; }

  // Reads the pointer's place over `relative_to` (a window, or the root),
  // offset by (origin_x, origin_y), for an area of width × height. Called
  // under an error trap: a window gone meanwhile makes the pointer invisible.
  Placement locate(Display* display, Window relative_to, int origin_x, int origin_y, uint32_t width,
                   uint32_t height);

  // Blends the pointer (premultiplied alpha) into the picture at its placement.
  void draw(const Placement& placement, PixelStore& picture, uint32_t width, uint32_t height) const;

 private:
  void fetch(Display* display);
  bool stale_ = true;
  std::vector<uint32_t> argb_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int32_t hot_x_ = 0;
  int32_t hot_y_ = 0;
  uint64_t serial_ = 0;
};

}  // namespace trelvanix::platform::capture
