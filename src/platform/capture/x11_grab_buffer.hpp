#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
//
// Into shared memory, a grab is asked in bands of rows. The frame is handed
// on once the first band is in; the others arrive while it is read (see
// PixelStore), so the server copies the next band while the reader converts
// the one before, out of the cache the server just wrote it into.
class GrabBuffer : public PixelStore {
 public:
  // Draws into rows [first, end) of the pixels once they are in place.
  using Painter =
      std::function<void(uint8_t* pixels, uint32_t row_pitch, uint32_t first, uint32_t end)>;
  ~GrabBuffer() override = default;

  // Shared memory when the server can attach it (a local server), else an
  // image carried over the connection.
  static PlatformResult<std::shared_ptr<GrabBuffer>> create(
      std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
      uint32_t height, bool shared_memory);

  // Asks for the drawable's area at (x, y), at most this buffer's size, into
  // the top-left corner. Nothing is flushed: the caller sends the frame's
  // requests together.
  void request_grab(Drawable drawable, int x, int y, uint32_t width, uint32_t height);
  // Waits for the answer of the last request_grab's first band; false on an
  // X error. The part of the buffer a smaller grab did not reach is painted
  // black. Later bands arrive as the rows are read; one that fails leaves
  // its rows as they were (a source re-sized meanwhile, whose notice makes
  // the next frame).
  bool finish_grab();
  bool grab_pending() const { return pending_; }
  // Paints each band of the last grab as it arrives (those in place now at
  // once); the next grab forgets it.
  void paint_bands(Painter painter);
  void wait_rows(uint32_t rows) const override;

 protected:
  using PixelStore::PixelStore;
  // The rows a band may have for a grab of width × height (height: one band).
  virtual uint32_t band_rows(uint32_t width, uint32_t height) const = 0;
  // Asks for rows [first, first + count) of the grab, placed at their rows.
  virtual void send(size_t band, Drawable drawable, int x, int y, uint32_t width, uint32_t first,
                    uint32_t count) = 0;
  // Takes a band's answer; the rows are at this buffer's pitch afterwards.
  virtual bool receive(size_t band, uint32_t width, uint32_t first, uint32_t count) = 0;
  // Every band asked is answered before the buffer goes.
  void settle();

 private:
  struct Band {
    uint32_t first = 0;
    uint32_t count = 0;
  };
  // Takes the next band's answer; under mutex_.
  void receive_next() const;

  bool pending_ = false;
  uint32_t grab_width_ = 0;
  uint32_t grab_height_ = 0;
  mutable std::mutex mutex_;
  std::vector<Band> bands_;
  mutable size_t received_ = 0;
  Painter painter_;
};

}  // namespace trelvanix::platform::capture
