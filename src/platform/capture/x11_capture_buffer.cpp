#include "platform/capture/x11_capture_buffer.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace trelvanix::platform::capture {

using x11::XErrorTrap;

namespace {

// The engine reads every picture as 32-bit blue, green, red, alpha.
bool is_bgra(const XImage* image, uint32_t width) {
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
        image_(image),
        segment_(segment) {
    // The image names its segment by address: point it at the one kept here.
    image_->obdata = reinterpret_cast<char*>(&segment_);
  }

  ~ShmBuffer() override {
    {
      XErrorTrap trap(connection_->display());
      XShmDetach(connection_->display(), &segment_);
      (void)trap.check();
    }
    XDestroyImage(image_);  // the shared-memory image's destroy frees only the header
    shmdt(segment_.shmaddr);
  }

  bool grab(Drawable drawable, int x, int y) override {
    return XShmGetImage(connection_->display(), drawable, image_, x, y, AllPlanes) != 0;
  }

 protected:
  bool grab_corner(Drawable drawable, int x, int y, uint32_t width, uint32_t height) override {
    // The server writes rows of the smaller width without gaps; spread them
    // out to this buffer's pitch afterwards, last row first.
    XImage part = *image_;
    part.width = int(width);
    part.height = int(height);
    part.bytes_per_line = int(width * 4);
    if (!XShmGetImage(connection_->display(), drawable, &part, x, y, AllPlanes)) return false;
    for (uint32_t row = height; row-- > 1;) {
      std::memmove(data() + size_t(row) * row_pitch(), data() + size_t(row) * width * 4,
                   size_t(width) * 4);
    }
    return true;
  }

 private:
  std::shared_ptr<x11::X11Connection> connection_;
  XImage* image_;
  XShmSegmentInfo segment_;
};

class SocketBuffer final : public CaptureBuffer {
 public:
  SocketBuffer(std::shared_ptr<x11::X11Connection> connection, XImage* image,
               std::vector<uint8_t> bytes)
      : CaptureBuffer(bytes.data(), uint32_t(image->bytes_per_line), uint32_t(image->width),
                      uint32_t(image->height)),
        connection_(std::move(connection)),
        image_(image),
        bytes_(std::move(bytes)) {}

  ~SocketBuffer() override {
    image_->data = nullptr;  // owned by bytes_
    XDestroyImage(image_);
  }

  bool grab(Drawable drawable, int x, int y) override {
    return grab_corner(drawable, x, y, width(), height());
  }

 protected:
  bool grab_corner(Drawable drawable, int x, int y, uint32_t width, uint32_t height) override {
    return XGetSubImage(connection_->display(), drawable, x, y, width, height, AllPlanes, ZPixmap,
                        image_, 0, 0) != nullptr;
  }

 private:
  std::shared_ptr<x11::X11Connection> connection_;
  XImage* image_;
  std::vector<uint8_t> bytes_;
};

PlatformResult<std::shared_ptr<CaptureBuffer>> create_shm(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height) {
  Display* display = connection->display();
  XShmSegmentInfo segment{};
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
  auto error = trap.check();
  // Gone as soon as both sides detach, even if this process dies.
  shmctl(segment.shmid, IPC_RMID, nullptr);
  if (error) {
    shmdt(segment.shmaddr);
    XDestroyImage(image);
    return std::unexpected(*error);
  }
  std::memset(segment.shmaddr, 0, bytes);
  return std::make_shared<ShmBuffer>(std::move(connection), image, segment);
}

PlatformResult<std::shared_ptr<CaptureBuffer>> create_socket(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height) {
  std::vector<uint8_t> bytes(size_t(width) * height * 4);
  XImage* image =
      XCreateImage(connection->display(), visual, depth, ZPixmap, 0,
                   reinterpret_cast<char*>(bytes.data()), width, height, 32, int(width * 4));
  if (image == nullptr) return platform_failure(hresult::kOutOfMemory, "XCreateImage falhou");
  if (!is_bgra(image, width)) {
    image->data = nullptr;
    XDestroyImage(image);
    return not_bgra();
  }
  return std::make_shared<SocketBuffer>(std::move(connection), image, std::move(bytes));
}

}  // namespace

PlatformResult<std::shared_ptr<CaptureBuffer>> CaptureBuffer::create(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height, bool shared_memory) {
  if (shared_memory) return create_shm(std::move(connection), visual, depth, width, height);
  return create_socket(std::move(connection), visual, depth, width, height);
}

bool CaptureBuffer::grab_part(Drawable drawable, int x, int y, uint32_t width, uint32_t height) {
  if (width > this->width()) width = this->width();
  if (height > this->height()) height = this->height();
  if (width > 0 && height > 0 && !grab_corner(drawable, x, y, width, height)) return false;
  for (uint32_t row = 0; row < this->height(); ++row) {
    uint8_t* line = data() + size_t(row) * row_pitch();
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
