/*
 * Grabs a drawable's pixels into a reusable BGRA image, through a shared-memory segment or over
 * the X connection. request_grab cuts the area into bands and sends one request for each;
 * finish_grab waits for the first band only and marks the buffer as arriving while others are
 * outstanding. wait_rows then takes the remaining answers in order, as far down as a reader needs,
 * and a painter set by paint_bands is told of each band that comes in. mutex_ guards the band list
 * and its progress. settle takes every outstanding answer, and must run before the buffer is
 * reused or freed.
 */
#include "platform/capture/x11_grab_buffer.hpp"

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

#include "platform/arriving_rows.hpp"
#include "platform/memory_pages.hpp"

namespace trelvanix::platform::capture {

using x11::XErrorTrap;

namespace {

// The engine reads every picture as 32-bit blue, green, red, alpha.
bool is_bgra(const XImage* image, uint32_t width) {
  // With the low byte first, these masks put blue, green, red in memory in that order. The last
  // test rules out padded rows, since the grabs count on width * 4 bytes a row.
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 && image->blue_mask == 0xFF &&
         image->bytes_per_line == int(width * 4);
}

std::unexpected<PlatformError> not_bgra() {
  return platform_failure(hresult::kNotImplemented, "O formato de pixel da tela não é BGRA");
}

class ShmBuffer final : public GrabBuffer {
 public:
  // The base takes its pixel pointer from image->data, so the segment must already be attached and
  // set there.
  ShmBuffer(std::shared_ptr<x11::X11Connection> connection, XImage* image,
            const XShmSegmentInfo& segment)
      : GrabBuffer(reinterpret_cast<uint8_t*>(image->data), uint32_t(image->bytes_per_line),
                   uint32_t(image->width), uint32_t(image->height)),
        connection_(std::move(connection)),
        xcb_(XGetXCBConnection(connection_->display())),
        image_(image),
        segment_(segment) {
    // The image names its segment by address: point it at the one kept here.
    image_->obdata = reinterpret_cast<char*>(&segment_);
  }

  // settle has to run here and not in the base: it calls the virtual receive, which is gone once
  // this part is destroyed. The segment was marked for removal at creation, so its memory goes
  // when the server and this process have both detached.
  ~ShmBuffer() override {
    settle();  // the server writes no more into the segment
    {
      XErrorTrap trap(connection_->display());
      XShmDetach(connection_->display(), &segment_);
      (void)trap.check();
    }
    XDestroyImage(image_);  // the shared-memory image's destroy frees only the header
    shmdt(segment_.shmaddr);
  }

 protected:
  // With a pitch of 7680 bytes (1920 pixels), a 1920-wide grab goes in bands, while a 1900-wide
  // one, at 7600 bytes a row, is a single band of the full height.
  uint32_t band_rows(uint32_t width, uint32_t height) const override {
    // The server writes rows of the grabbed width without gaps: in bands
    // only when they fill this buffer's rows.
    return width * 4 == row_pitch() ? kGrabBandRows : height;
  }

  // The source row and the segment offset both move down by first, so each band lands where its
  // rows belong: row 100 at a pitch of 7680 is offset 768000. The cookie is kept under the band's
  // index for receive to match.
  void send(size_t band, Drawable drawable, int x, int y, uint32_t width, uint32_t first,
            uint32_t count) override {
    if (cookies_.size() <= band) cookies_.resize(band + 1);
    cookies_[band] =
        xcb_shm_get_image(xcb_, xcb_drawable_t(drawable), int16_t(x), int16_t(y + int(first)),
                          uint16_t(width), uint16_t(count), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          xcb_shm_seg_t(segment_.shmseg), uint32_t(size_t{first} * row_pitch()));
  }

  // The reply carries no pixels: by the time it arrives the server has written them into the
  // segment. An X error comes back through the error pointer, and both results are ours to free.
  bool receive(size_t band, uint32_t width, uint32_t first, uint32_t count) override {
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(xcb_, cookies_[band], &error);
    const bool ok = reply != nullptr && error == nullptr;
    std::free(reply);
    std::free(error);
    if (!ok) return false;
    // A narrower grab (one band) came without gaps: spread it out to this
    // buffer's pitch, last row first.
    if (width * 4 != row_pitch()) {
      uint8_t* pixels = arriving_data() + size_t{first} * row_pitch();
      // Rows move towards higher addresses, so going upwards keeps a row from overwriting one not
      // yet moved. At width 1900 and pitch 7680, row 1 goes from byte 7600 to 7680, overlapping
      // itself, hence memmove. Row 0 is already in place, so the loop stops at row 1.
      for (uint32_t row = count; row-- > 1;) {
        std::memmove(pixels + size_t(row) * row_pitch(), pixels + size_t(row) * width * 4,
                     size_t(width) * 4);
      }
    }
    return true;
  }

 private:
  // Must stay declared before xcb_, which is initialised from it.
  std::shared_ptr<x11::X11Connection> connection_;
  xcb_connection_t* xcb_;
  XImage* image_;
  XShmSegmentInfo segment_;
  std::vector<xcb_shm_get_image_cookie_t> cookies_;
};

class SocketBuffer final : public GrabBuffer {
 public:
  // The base takes the data pointer before the vector is moved into bytes_; the move keeps the
  // same heap block, so the pointer stays valid.
  SocketBuffer(std::shared_ptr<x11::X11Connection> connection, uint32_t width, uint32_t height,
               std::vector<uint8_t> bytes)
      : GrabBuffer(bytes.data(), width * 4, width, height),
        connection_(std::move(connection)),
        xcb_(XGetXCBConnection(connection_->display())),
        bytes_(std::move(bytes)) {}

  // Takes any outstanding answer while receive can still be called and bytes_ still exists.
  ~SocketBuffer() override { settle(); }

 protected:
  // Over the connection the image is one reply: the reader gains nothing from bands.
  uint32_t band_rows(uint32_t, uint32_t height) const override { return height; }

  // A single cookie is enough because band_rows makes every grab one band.
  void send(size_t, Drawable drawable, int x, int y, uint32_t width, uint32_t first,
            uint32_t count) override {
    cookie_ = xcb_get_image(xcb_, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_drawable_t(drawable), int16_t(x),
                            int16_t(y + int(first)), uint16_t(width), uint16_t(count), ~0u);
  }

  bool receive(size_t, uint32_t width, uint32_t first, uint32_t count) override {
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(xcb_, cookie_, &error);
    bool ok = reply != nullptr && error == nullptr;
    if (ok) {
      const uint8_t* from = xcb_get_image_data(reply);
      const size_t row = size_t(width) * 4;
      // A reply too short for the rows asked for is a failure, found before anything is copied:
      // 100 by 50 pixels need 20000 bytes.
      ok = size_t(xcb_get_image_data_length(reply)) >= row * count;
      for (uint32_t y = 0; ok && y < count; ++y) {
        // The reply's rows are packed at the grabbed width; copying each to this buffer's pitch
        // also places a narrower grab correctly.
        std::memcpy(arriving_data() + size_t(first + y) * row_pitch(), from + y * row, row);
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

// Builds in steps, each failure undoing the earlier ones: image header, segment, local attach,
// server attach. The header comes first because its bytes_per_line sets the segment's size. On
// success the ShmBuffer owns the image and the attachment.
PlatformResult<std::shared_ptr<GrabBuffer>> create_shm(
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
  // A server that cannot reach this memory answers the attach with an X error. It is checked
  // before the segment is marked for removal, as some systems refuse new attaches after that.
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
  // A new segment is zero already; mapped now, the first grab reads into
  // pages that are there.
  populate_for_writing(segment.shmaddr, bytes);
  return std::make_shared<ShmBuffer>(std::move(connection), image, segment);
}

PlatformResult<std::shared_ptr<GrabBuffer>> create_socket(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height) {
  // Zero-filled, and widened to size_t first so that the product does not wrap at 32 bits.
  std::vector<uint8_t> bytes(size_t(width) * height * 4);
  // An image only to learn the server's pixel layout for this visual.
  XImage* image =
      XCreateImage(connection->display(), visual, depth, ZPixmap, 0,
                   reinterpret_cast<char*>(bytes.data()), width, height, 32, int(width * 4));
  if (image == nullptr) return platform_failure(hresult::kOutOfMemory, "XCreateImage falhou");
  // The image borrows the vector's memory, so its data pointer is cleared before XDestroyImage,
  // which would free it.
  const bool bgra = is_bgra(image, width);
  image->data = nullptr;  // owned by bytes
  XDestroyImage(image);
  if (!bgra) return not_bgra();
  return std::make_shared<SocketBuffer>(std::move(connection), width, height, std::move(bytes));
}

}  // namespace

// Does not fall back by itself: when shared memory fails, the error goes to the caller, who may
// ask again without it.
PlatformResult<std::shared_ptr<GrabBuffer>> GrabBuffer::create(
    std::shared_ptr<x11::X11Connection> connection, Visual* visual, int depth, uint32_t width,
    uint32_t height, bool shared_memory) {
  if (shared_memory) return create_shm(std::move(connection), visual, depth, width, height);
  return create_socket(std::move(connection), visual, depth, width, height);
}

void GrabBuffer::request_grab(Drawable drawable, int x, int y, uint32_t width, uint32_t height) {
  // Takes the former grab's answers first, or their cookies would be overwritten and late rows
  // could land in the new picture. It locks mutex_ itself, so it runs before the lock here.
  settle();
  std::lock_guard lock(mutex_);
  grab_width_ = std::min(width, this->width());
  grab_height_ = std::min(height, this->height());
  pending_ = true;
  bands_.clear();
  received_ = 0;
  painter_ = nullptr;
  // An empty area sends nothing but stays pending, so finish_grab succeeds with an all-black
  // picture.
  if (grab_width_ == 0 || grab_height_ == 0) return;
  // At least 1, or the loop would not advance. If the step were 256, 600 rows would make bands of
  // 256, 256 and 88.
  const uint32_t step = std::max<uint32_t>(1, band_rows(grab_width_, grab_height_));
  for (uint32_t first = 0; first < grab_height_; first += step) {
    const Band band{first, std::min(step, grab_height_ - first)};
    send(bands_.size(), drawable, x, y, grab_width_, band.first, band.count);
    bands_.push_back(band);
  }
}

// True means the first band is in, not the whole picture; later bands are waited for through
// wait_rows. Without a pending request it returns false at once.
bool GrabBuffer::finish_grab() {
  if (!pending_) return false;
  pending_ = false;
  const uint32_t width = grab_width_, height = grab_height_;
  {
    std::lock_guard lock(mutex_);
    if (!bands_.empty()) {
      const bool first_in = receive(0, width, bands_[0].first, bands_[0].count);
      received_ = 1;
      if (!first_in) {
        // The source is gone or changed: the rest fail too, and are answered.
        while (received_ < bands_.size()) {
          (void)receive(received_, width, bands_[received_].first, bands_[received_].count);
          ++received_;
        }
        return false;
      }
    }
    // What the grab does not reach is no band's: black now.
    if (width != this->width() || height != this->height()) {
      // Runs after the first band because a narrower shared-memory grab leaves remnants of its
      // packed rows to the right. For 1900 by 1000 in a 1920 by 1080 buffer, rows 0 to 999 are
      // blacked from column 1900 and rows 1000 to 1079 entirely.
      uint8_t* pixels = arriving_data();
      for (uint32_t row = 0; row < this->height(); ++row) {
        uint8_t* line = pixels + size_t(row) * row_pitch();
        for (uint32_t column = row < height ? width : 0; column < this->width(); ++column) {
          line[column * 4 + 0] = 0;
          line[column * 4 + 1] = 0;
          line[column * 4 + 2] = 0;
          line[column * 4 + 3] = 255;
        }
      }
    }
    if (received_ < bands_.size()) set_arriving(true);
  }
  return true;
}

// The caller holds mutex_ and has checked that a band is outstanding. A band that fails still
// counts as received, so waiting ends, but the painter is not called for it.
void GrabBuffer::receive_next() const {
  auto* self = const_cast<GrabBuffer*>(this);
  const Band band = bands_[received_];
  const bool in = self->receive(received_, grab_width_, band.first, band.count);
  ++received_;
  if (in && painter_) painter_(arriving_data(), row_pitch(), band.first, band.first + band.count);
}

// Takes bands while they start above rows: with bands of 256, a reader asking for 300 rows waits
// for those at 0 and 256, not for the one at 512. It returns without locking when nothing is
// arriving, and clears that mark after the last band.
void GrabBuffer::wait_rows(uint32_t rows) const {
  if (arriving() == nullptr) return;
  std::lock_guard lock(mutex_);
  while (received_ < bands_.size() && bands_[received_].first < rows) receive_next();
  if (received_ >= bands_.size()) set_arriving(false);
}

// Calls the painter at once for the rows already in, then keeps it for receive_next to call per
// band, until the next request_grab drops it. Ranges exclude their end row, and the painter runs
// with mutex_ held.
void GrabBuffer::paint_bands(Painter painter) {
  std::lock_guard lock(mutex_);
  const bool all_in = received_ >= bands_.size();
  painter(arriving_data(), row_pitch(), 0, all_in ? height() : bands_[received_].first);
  painter_ = all_in ? nullptr : std::move(painter);
}

void GrabBuffer::settle() {
  // A requested grab is not marked as arriving until finish_grab has run, so wait_rows alone would
  // return at once and leave its answers behind.
  if (pending_) (void)finish_grab();
  wait_rows(height());
}

}  // namespace trelvanix::platform::capture
