#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>

#include "platform/capture/cpu_device.hpp"
#include "platform/x11/x11_connection.hpp"

namespace trelvanix::platform::capture {

// One capture buffer: an image the server's pixels are grabbed into, read in
// place as a texture's pixels.
class CaptureBuffer : public PixelStore {
 public:
  // Shared memory when the server can attach it (a local server), else an
  // image carried over the connection.
  static PlatformResult<std::shared_ptr<CaptureBuffer>> create(
      std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
      uint32_t height, bool shared_memory);

  // Grabs the drawable's area at (x, y) of this buffer's size; false on an X
  // error. The grabs are made under the caller's error trap.
  virtual bool grab(Drawable drawable, int x, int y) = 0;
  // Grabs a smaller area into the top-left corner and paints the rest black.
  bool grab_part(Drawable drawable, int x, int y, uint32_t width, uint32_t height);

 protected:
  using PixelStore::PixelStore;
  // Grabs width × height into the top-left corner, rows at this buffer's pitch.
  virtual bool grab_corner(Drawable drawable, int x, int y, uint32_t width, uint32_t height) = 0;
};

}  // namespace trelvanix::platform::capture
