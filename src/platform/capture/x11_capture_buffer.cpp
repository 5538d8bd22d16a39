/*
 * Copies rectangles of an X11 drawable into a BGRA buffer, either through a shared-memory segment
 * or over the connection's socket. A grab has two halves: request_grab() sends the request without
 * waiting, and finish_grab() waits for the reply and blackens whatever the rectangle did not
 * cover. The two buffer classes supply send() and receive() for their transport. At most one grab
 * is pending per buffer, and its pixels are valid only after finish_grab() returns true.
 */
#include "platform/capture/x11_capture_buffer.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/memory_pages.hpp"

namespace trelvanix::platform::capture {

using x11::XErrorTrap;

namespace {

// The engine reads every picture as 32-bit blue, green, red, alpha.
bool is_bgra(const XImage* image, uint32_t width) {
  // Least significant byte first with these masks puts blue, green, red in that order in memory.
  // The row length must be exact too, as receive() counts on rows without padding: 1366 pixels
  // make 5464 bytes.
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 && image->blue_mask == 0xFF &&
         image->bytes_per_line == int(width * 4);
}

std::unexpected<PlatformError> not_bgra() {
  return platform_failure(hresult::kNotImplemented, "O formato de pixel da tela não é BGRA");
}

class ShmBuffer final : public CaptureBuffer {
 public:
  ShmBuffer(std::shared_ptr<x11::X11Connection> connection, XImage* image,
            const XShmSegmentInfo& segment)
      : CaptureBuffer(reinterpret_cast<uint8_t*>(image->data), uint32_t(image->bytes_per_line),
                      uint32_t(image->width), uint32_t(image->height)),
        connection_(std::move(connection)),
        xcb_(XGetXCBConnection(connection_->display())),
        image_(image),
        segment_(segment) {
    // The image names its segment by address: point it at the one kept here.
    image_->obdata = reinterpret_cast<char*>(&segment_);
  }

  ~ShmBuffer() override {
    if (grab_pending()) (void)finish_grab();  // the server writes no more into the segment
    {
      // A failed detach raises an X error, and Xlib's default handler would end the process; the
      // trap takes it instead.
      XErrorTrap trap(connection_->display());
      XShmDetach(connection_->display(), &segment_);
      (void)trap.check();
    }
    XDestroyImage(image_);  // the shared-memory image's destroy frees only the header
    // The segment was marked for removal at creation, so the last detach frees it.
    shmdt(segment_.shmaddr);
  }

 protected:
  void send(Drawable drawable, int x, int y, uint32_t width, uint32_t height) override {
    // The pixels land at offset 0 of the segment, whatever the grabbed size. Position and size are
    // narrowed because the protocol carries them in 16 bits.
    cookie_ = xcb_shm_get_image(xcb_, xcb_drawable_t(drawable), int16_t(x), int16_t(y),
                                uint16_t(width), uint16_t(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                xcb_shm_seg_t(segment_.shmseg), 0);
  }

  bool receive(uint32_t width, uint32_t height) override {
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(xcb_, cookie_, &error);
    // The reply carries no pixels; its arrival means that the server has finished writing them to
    // the segment.
    const bool ok = reply != nullptr && error == nullptr;
    std::free(reply);
    std::free(error);
    if (!ok) return false;
    // The server writes rows of the grabbed width without gaps; spread a
    // narrower grab out to this buffer's pitch, last row first.
    if (width * 4 != row_pitch()) {
      // Going upwards from the top would overwrite rows not yet moved. With a 400-byte row and an
      // 800-byte pitch, row 1 moves to byte 800, just where row 2 still lies. Row 0 is already in
      // place, so the loop stops at row 1. Source and target can overlap, hence memmove.
      for (uint32_t row = height; row-- > 1;) {
        std::memmove(data() + size_t(row) * row_pitch(), data() + size_t(row) * width * 4,
                     size_t(width) * 4);
      }
    }
    return true;
  }

 private:
  // Declared before xcb_, which is initialised from it, and shared so that the display is still
  // open in the destructor.
  std::shared_ptr<x11::X11Connection> connection_;
  xcb_connection_t* xcb_;
  XImage* image_;
  XShmSegmentInfo segment_;
  xcb_shm_get_image_cookie_t cookie_{};
};

class SocketBuffer final : public CaptureBuffer {
 public:
  // The base class takes the address of the bytes before they are moved into bytes_. Moving a
  // vector keeps its storage, so the address stays right.
  SocketBuffer(std::shared_ptr<x11::X11Connection> connection, uint32_t width, uint32_t height,
               std::vector<uint8_t> bytes)
      : CaptureBuffer(bytes.data(), width * 4, width, height),
        connection_(std::move(connection)),
        xcb_(XGetXCBConnection(connection_->display())),
        bytes_(std::move(bytes)) {}

  ~SocketBuffer() override {
    // Done here and not in the base class, whose destructor could no longer reach this class's
    // receive(). It also collects the outstanding reply.
    if (grab_pending()) (void)finish_grab();
  }

 protected:
  void send(Drawable drawable, int x, int y, uint32_t width, uint32_t height) override {
    cookie_ = xcb_get_image(xcb_, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_drawable_t(drawable), int16_t(x),
                            int16_t(y), uint16_t(width), uint16_t(height), ~0u);
  }

  bool receive(uint32_t width, uint32_t height) override {
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(xcb_, cookie_, &error);
    bool ok = reply != nullptr && error == nullptr;
    if (ok) {
      const uint8_t* from = xcb_get_image_data(reply);
      const size_t row = size_t(width) * 4;
      // A reply shorter than the rectangle fails before any copy: 100 x 50 pixels need 20000
      // bytes.
      ok = size_t(xcb_get_image_data_length(reply)) >= row * height;
      for (uint32_t y = 0; ok && y < height; ++y) {
        std::memcpy(data() + size_t(y) * row_pitch(), from + y * row, row);
      }
    }
    std::free(reply);
    std::free(error);
    return ok;
  }

 private:
  std::shared_ptr<x11::X11Connection> connection_;
  xcb_connection_t* xcb_;
  std::vector<uint8_t> bytes_;
  xcb_get_image_cookie_t cookie_{};
};

PlatformResult<std::shared_ptr<CaptureBuffer>> create_shm(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height) {
  Display* display = connection->display();
  XShmSegmentInfo segment{};
  // Makes only the header, with no pixels behind it, so the layout can be checked before any
  // memory is reserved.
  XImage* image =
      XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &segment, width, height);
  if (image == nullptr) return platform_failure(hresult::kOutOfMemory, "XShmCreateImage falhou");
  if (!is_bgra(image, width)) {
    XDestroyImage(image);
    return not_bgra();
  }
  const size_t bytes = size_t(image->bytes_per_line) * height;
  segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment.shmid < 0) {
    // Saved first, since the clean-up calls may change errno.
    int error = errno;
    XDestroyImage(image);
    return platform_failure(hresult::kOutOfMemory, os_error_text(error));
  }
  segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  if (segment.shmaddr == reinterpret_cast<char*>(-1)) {
    int error = errno;
    shmctl(segment.shmid, IPC_RMID, nullptr);
    XDestroyImage(image);
    return platform_failure(hresult::kOutOfMemory, os_error_text(error));
  }
  image->data = segment.shmaddr;
  segment.readOnly = False;
  XErrorTrap trap(display);
  XShmAttach(display, &segment);
  // XShmAttach only queues a request; a refusal, as from a server that cannot reach this memory,
  // arrives as an X error and is collected here.
  auto error = trap.check();
  // Gone as soon as both sides detach, even if this process dies.
  shmctl(segment.shmid, IPC_RMID, nullptr);
  if (error) {
    shmdt(segment.shmaddr);
    XDestroyImage(image);
    return std::unexpected(*error);
  }
  // A new segment is zero already; mapped now, the first grab reads into
  // pages that are there.
  populate_for_writing(segment.shmaddr, bytes);
  return std::make_shared<ShmBuffer>(std::move(connection), image, segment);
}

PlatformResult<std::shared_ptr<CaptureBuffer>> create_socket(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height) {
  std::vector<uint8_t> bytes(size_t(width) * height * 4);
  // An image only to learn the server's pixel layout for this visual.
  XImage* image =
      XCreateImage(connection->display(), visual, depth, ZPixmap, 0,
                   reinterpret_cast<char*>(bytes.data()), width, height, 32, int(width * 4));
  if (image == nullptr) return platform_failure(hresult::kOutOfMemory, "XCreateImage falhou");
  const bool bgra = is_bgra(image, width);
  // XDestroyImage would free the pixel pointer as well, so it is cleared first.
  image->data = nullptr;  // owned by bytes
  XDestroyImage(image);
  if (!bgra) return not_bgra();
  return std::make_shared<SocketBuffer>(std::move(connection), width, height, std::move(bytes));
}

}  // namespace

// There is no fallback from one transport to the other: a shared-memory failure goes back to the
// caller, who may ask again with shared_memory false.
PlatformResult<std::shared_ptr<CaptureBuffer>> CaptureBuffer::create(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height, bool shared_memory) {
  if (shared_memory) return create_shm(std::move(connection), visual, depth, width, height);
  return create_socket(std::move(connection), visual, depth, width, height);
}

void CaptureBuffer::request_grab(Drawable drawable, int x, int y, uint32_t width, uint32_t height) {
  // The earlier reply must be collected before its cookie and size are overwritten.
  if (pending_) (void)finish_grab();
  // Clipped to the buffer: asking 1000 x 500 of an 800 x 600 buffer grabs 800 x 500.
  grab_width_ = std::min(width, this->width());
  grab_height_ = std::min(height, this->height());
  pending_ = true;
  // An empty rectangle sends nothing but still counts as pending, so finish_grab() succeeds with a
  // fully black picture.
  if (grab_width_ > 0 && grab_height_ > 0) send(drawable, x, y, grab_width_, grab_height_);
}

bool CaptureBuffer::finish_grab() {
  if (!pending_) return false;
  // Cleared before the wait, so a failed grab is not waited for twice.
  pending_ = false;
  const uint32_t width = grab_width_, height = grab_height_;
  if (width > 0 && height > 0 && !receive(width, height)) return false;
  if (width == this->width() && height == this->height()) return true;
  for (uint32_t row = 0; row < this->height(); ++row) {
    uint8_t* line = data() + size_t(row) * row_pitch();
    // Rows inside the grab are filled from its right edge, rows below it from column 0. For 640 x
    // 480 in an 800 x 600 buffer, rows 0 to 479 start at column 640 and rows 480 to 599 are filled
    // whole. This also wipes what an earlier, larger grab left.
    for (uint32_t column = row < height ? width : 0; column < this->width(); ++column) {
      line[column * 4 + 0] = 0;
      line[column * 4 + 1] = 0;
      line[column * 4 + 2] = 0;
      line[column * 4 + 3] = 255;
    }
  }
  return true;
}

}  // namespace trelvanix::platform::capture
