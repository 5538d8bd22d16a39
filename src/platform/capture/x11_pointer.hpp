#pragma once

#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/capture/cpu_device.hpp"

namespace trelvanix::platform::capture {

// The mouse pointer drawn into captured frames, as the capture API of the
// Windows platform does by default: its image from XFixes (fetched again when
// the server says it changed), its place from a pointer query on each poll.
// Both are asked with the other requests of the poll and answered after.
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

  // The questions of one poll, answered by collect().
  struct Request {
    xcb_query_pointer_cookie_t place{};
    bool image = false;
    xcb_xfixes_get_cursor_image_cookie_t image_cookie{};
  };

  void image_changed() { stale_ = true; }

  // Asks for the pointer's place over `relative_to` (a window, or the root),
  // and for its image when that changed; nothing is flushed.
  Request request(xcb_connection_t* connection, Window relative_to);
  // The answers, offset by (origin_x, origin_y), for an area of width ×
  // height. A window gone meanwhile makes the pointer invisible.
  Placement collect(xcb_connection_t* connection, const Request& request, int origin_x,
                    int origin_y, uint32_t width, uint32_t height);

  // Blends the pointer (premultiplied alpha) at its placement into rows
  // [first, end) of a picture, whenever they are in place: the image of now
  // is kept for it. Width × height is the area drawn into, within the
  // picture's rows.
  std::function<void(uint8_t* pixels, uint32_t row_pitch, uint32_t first, uint32_t end)> painter(
      const Placement& placement, uint32_t width, uint32_t height) const;

 private:
  bool stale_ = true;
  std::shared_ptr<const std::vector<uint32_t>> argb_ = std::make_shared<std::vector<uint32_t>>();
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int32_t hot_x_ = 0;
  int32_t hot_y_ = 0;
  uint64_t serial_ = 0;
};

}  // namespace trelvanix::platform::capture
