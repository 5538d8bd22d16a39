/*
 * Keeps a System V shared-memory segment that the X server writes captured pixels into and the
 * process reads directly. Creation builds the image header first, since its row length sets the
 * segment size, then maps the segment here and attaches the server to it. Grabs then fill it,
 * either whole or as a smaller area whose rows are spread out to the full pitch. The object owns
 * header, mapping and server attachment, and releases them when destroyed.
 */
#include "platform/capture/x11_shm_pixels.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace trelvanix::platform::capture {

using x11::XErrorTrap;

PlatformResult<std::shared_ptr<ShmPixels>> ShmPixels::create(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height) {
  Display* display = connection->display();
  // Only a temporary home: the header refers to this local until the constructor points it at the
  // member copy.
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &segment, width, height);
  if (image == nullptr) return platform_failure(hresult::kOutOfMemory, "XShmCreateImage falhou");
  // The engine reads every picture as 32-bit blue, green, red, alpha.
  if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst ||
      image->red_mask != 0xFF0000 || image->green_mask != 0xFF00 || image->blue_mask != 0xFF ||
      image->bytes_per_line != int(width * 4)) {
    XDestroyImage(image);
    return platform_failure(hresult::kNotImplemented, "O formato de pixel da tela não é BGRA");
  }
  segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * height, IPC_CREAT | 0600);
  if (segment.shmid < 0) {
    // Saved first, because destroying the image may change errno.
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
  // The server needs write access, as XShmGetImage makes it store pixels here.
  segment.readOnly = False;
  XErrorTrap trap(display);
  XShmAttach(display, &segment);
  // Checked before the segment is marked for removal, so the server's attach has been dealt with
  // while the id still exists.
  auto error = trap.check();
  // Gone as soon as both sides detach, even if this process dies.
  shmctl(segment.shmid, IPC_RMID, nullptr);
  if (error) {
    shmdt(segment.shmaddr);
    XDestroyImage(image);
    return std::unexpected(*error);
  }
  std::memset(segment.shmaddr, 0, size_t(image->bytes_per_line) * height);
  return std::shared_ptr<ShmPixels>(new ShmPixels(std::move(connection), image, segment));
}

ShmPixels::ShmPixels(std::shared_ptr<x11::X11Connection> connection, XImage* image,
                     const XShmSegmentInfo& segment)
    : PixelStore(reinterpret_cast<uint8_t*>(image->data), uint32_t(image->bytes_per_line),
                 uint32_t(image->width), uint32_t(image->height)),
      connection_(std::move(connection)),
      image_(image),
      segment_(segment) {
  // The image names its segment by address: point it at the one kept here.
  image_->obdata = reinterpret_cast<char*>(&segment_);
}

// The server is detached first, then the header is freed, and the mapping goes last; the shared
// connection keeps the display available for the detach.
ShmPixels::~ShmPixels() {
  {
    XErrorTrap trap(connection_->display());
    XShmDetach(connection_->display(), &segment_);
    (void)trap.check();
  }
  XDestroyImage(image_);  // the shared-memory image's destroy frees only the header
  shmdt(segment_.shmaddr);
}

// Asks for the buffer's full size, so an area reaching past the drawable is refused by the server
// and gives false.
bool ShmPixels::grab(Drawable drawable, int x, int y) {
  XErrorTrap trap(connection_->display());
  Bool ok = XShmGetImage(connection_->display(), drawable, image_, x, y, AllPlanes);
  return !trap.check() && ok;
}

bool ShmPixels::grab_part(Drawable drawable, int x, int y, uint32_t width, uint32_t height) {
  const uint32_t pitch = row_pitch();
  if (width > this->width()) width = this->width();
  if (height > this->height()) height = this->height();
  if (width > 0 && height > 0) {
    // The server writes rows of the smaller width without gaps; spread them
    // out to this buffer's pitch afterwards, last row first.
    XImage part = *image_;
    part.width = int(width);
    part.height = int(height);
    part.bytes_per_line = int(width * 4);
    XErrorTrap trap(connection_->display());
    Bool ok = XShmGetImage(connection_->display(), drawable, &part, x, y, AllPlanes);
    // Returns before any row is moved or painted black.
    if (trap.check() || !ok) return false;
    // With 400-byte rows and a pitch of 800, row 2 moves from 800 to 1600 before row 1 moves from
    // 400 to 800; the other way round, row 1 would overwrite row 2. Row 0 is already in place.
    for (uint32_t row = height; row-- > 1;) {
      std::memmove(data() + size_t(row) * pitch, data() + size_t(row) * width * 4, size_t(width) * 4);
    }
  }
  for (uint32_t row = 0; row < this->height(); ++row) {
    uint8_t* line = data() + size_t(row) * pitch;
    // For 100 × 50 grabbed into 200 × 80, rows 0 to 49 are blackened from column 100 and rows 50
    // to 79 entirely. An empty grab blackens the whole buffer.
    const uint32_t from = row < height ? width : 0;
    for (uint32_t column = from; column < this->width(); ++column) {
      line[column * 4 + 0] = 0;
      line[column * 4 + 1] = 0;
      line[column * 4 + 2] = 0;
      line[column * 4 + 3] = 255;
    }
  }
  return true;
}

}  // namespace trelvanix::platform::capture
