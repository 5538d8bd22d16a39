#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>

#include "platform/capture/cpu_device.hpp"
#include "platform/x11/x11_connection.hpp"

namespace trelvanix::platform::capture {

// One capture buffer: a shared-memory image the server writes into with
// XShmGetImage, read in place as a texture's pixels.
class ShmPixels final : public PixelStore {
 public:
  static PlatformResult<std::shared_ptr<ShmPixels>> create(
      std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
      uint32_t height);
  ~ShmPixels() override;

  // Grabs the drawable's area at (x, y) of this buffer's size; false on an X error.
  bool grab(Drawable drawable, int x, int y);
  // Grabs a smaller area into the top-left corner and paints the rest black.
  bool grab_part(Drawable drawable, int x, int y, uint32_t width, uint32_t height);

 private:
  ShmPixels(std::shared_ptr<x11::X11Connection> connection, XImage* image,
            const XShmSegmentInfo& segment);
  std::shared_ptr<x11::X11Connection> connection_;
  XImage* image_;
  XShmSegmentInfo segment_;
};

}  // namespace trelvanix::platform::capture
