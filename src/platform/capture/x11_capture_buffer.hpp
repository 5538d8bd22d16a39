#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <xcb/xcb.h>

#include <memory>

#include "platform/capture/cpu_device.hpp"
#include "platform/x11/x11_connection.hpp"

namespace trelvanix::platform::capture {

// One capture buffer: an image the server's pixels are grabbed into, read in
// place as a texture's pixels.
//
// A grab is a request and its answer apart (request_grab, finish_grab), so
// the other requests of a frame travel with it and the frame costs one round
// trip. The requests go through XCB on the connection's own display, which
// answers errors in the reply instead of through Xlib's error handler.
class CaptureBuffer : public PixelStore {
 public:
  // Shared memory when the server can attach it (a local server), else an
  // image carried over the connection.
  static PlatformResult<std::shared_ptr<CaptureBuffer>> create(
      std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
      uint32_t height, bool shared_memory);

  // Asks for the drawable's area at (x, y), at most this buffer's size, into
  // the top-left corner. Nothing is flushed: the caller sends the frame's
  // requests together.
  void request_grab(Drawable drawable, int x, int y, uint32_t width, uint32_t height);
  // Waits for the answer of the last request_grab; false on an X error. The
  // part of the buffer a smaller grab did not reach is painted black.
  bool finish_grab();
  bool grab_pending() const { return pending_; }

 protected:
  using PixelStore::PixelStore;
  virtual void send(Drawable drawable, int x, int y, uint32_t width, uint32_t height) = 0;
  // Takes the answer; the rows are at this buffer's pitch afterwards.
  virtual bool receive(uint32_t width, uint32_t height) = 0;

 private:
  bool pending_ = false;
  uint32_t grab_width_ = 0;
  uint32_t grab_height_ = 0;
};

}  // namespace trelvanix::platform::capture
