/*
 * Draws the mouse pointer into captured pictures in three steps that share one cached image. Each
 * poll first sends its X requests, then collects the replies and works out where the image falls
 * in the captured area, then takes a function that blends it into whichever rows are ready. The
 * image is fetched again only after it was marked stale, while the position is asked on each poll.
 * Both replies must be collected from the same request that asked for them.
 */
#include "platform/capture/x11_pointer.hpp"

#include <algorithm>
#include <cstdlib>

namespace trelvanix::platform::capture {

PointerOverlay::Request PointerOverlay::request(xcb_connection_t* connection, Window relative_to) {
  Request request;
  if (stale_) {
    // Cleared when asking, not when the reply comes, so a change reported after this point leads
    // to a new fetch.
    stale_ = false;
    request.image = true;
    request.image_cookie = xcb_xfixes_get_cursor_image(connection);
  }
  request.place = xcb_query_pointer(connection, xcb_window_t(relative_to));
  return request;
}

PointerOverlay::Placement PointerOverlay::collect(xcb_connection_t* connection,
                                                  const Request& request, int origin_x,
                                                  int origin_y, uint32_t width, uint32_t height) {
  if (request.image) {
    // Errors are taken with their replies, never left for Xlib's handler.
    xcb_generic_error_t* error = nullptr;
    xcb_xfixes_get_cursor_image_reply_t* image =
        xcb_xfixes_get_cursor_image_reply(connection, request.image_cookie, &error);
    std::free(error);
    // Without an image the cache becomes an empty vector, which keeps the pointer invisible until
    // another image is fetched.
    if (image == nullptr) {
      argb_ = std::make_shared<std::vector<uint32_t>>();
      width_ = height_ = 0;
    } else {
      width_ = image->width;
      height_ = image->height;
      hot_x_ = image->xhot;
      hot_y_ = image->yhot;
      serial_ = image->cursor_serial;
      // Points into the reply's own memory, so the pixels are copied before the reply is freed.
      const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image);
      const size_t count = std::min<size_t>(
          size_t{width_} * height_,
          size_t(std::max(0, xcb_xfixes_get_cursor_image_cursor_image_length(image))));
      // 32-bit premultiplied ARGB; a new vector, as painters may hold the last.
      if (count == size_t{width_} * height_) {
        argb_ = std::make_shared<std::vector<uint32_t>>(pixels, pixels + count);
      } else {
        argb_ = std::make_shared<std::vector<uint32_t>>();
        width_ = height_ = 0;
      }
      std::free(image);
    }
  }
  xcb_generic_error_t* error = nullptr;
  xcb_query_pointer_reply_t* place = xcb_query_pointer_reply(connection, request.place, &error);
  std::free(error);
  const bool same_screen = place != nullptr && place->same_screen;
  const int x = place != nullptr ? place->win_x : 0;
  const int y = place != nullptr ? place->win_y : 0;
  std::free(place);
  // The default placement is invisible; its serial and size are zero as well.
  if (!same_screen || argb_->empty()) return {};
  Placement placement;
  // With the pointer at 500, the area starting at 400 and a hot spot of 4, the image's left edge
  // lands on 96.
  placement.x = x - origin_x - hot_x_;
  placement.y = y - origin_y - hot_y_;
  placement.width = width_;
  placement.height = height_;
  placement.serial = serial_;
  // One overlapping pixel is enough: 24 wide at x = -23 is visible, at x = -24 it is not.
  placement.visible = placement.x < int64_t(width) && placement.y < int64_t(height) &&
                      placement.x + int64_t(width_) > 0 && placement.y + int64_t(height_) > 0;
  return placement;
}

namespace {

void blend_rows(const std::vector<uint32_t>& argb, const PointerOverlay::Placement& placement,
                uint8_t* pixels, uint32_t row_pitch, uint32_t width, uint32_t height,
                uint32_t first, uint32_t end) {
  end = std::min(end, height);
  for (uint32_t cy = 0; cy < placement.height; ++cy) {
    const int64_t y = placement.y + int64_t(cy);
    // Rows outside this band are left to the call that brings them, so a pointer crossing two
    // bands is blended once per row.
    if (y < int64_t(first) || y >= int64_t(end)) continue;
    uint8_t* row = pixels + size_t(y) * row_pitch;
    for (uint32_t cx = 0; cx < placement.width; ++cx) {
      const int64_t x = placement.x + int64_t(cx);
      if (x < 0 || x >= int64_t(width)) continue;
      const uint32_t pixel = argb[size_t(cy) * placement.width + cx];
      const uint32_t alpha = pixel >> 24;
      if (alpha == 0) continue;
      uint8_t* out = row + size_t(x) * 4;
      const uint32_t keep = 255 - alpha;
      // Colour is already multiplied by alpha, so only the old value is scaled: alpha 128, colour
      // 64 over 200 gives 64 + (200 * 127 + 127) / 255 = 164.
      out[0] = uint8_t(std::min<uint32_t>(255, (pixel & 0xFF) + (out[0] * keep + 127) / 255));
      out[1] =
          uint8_t(std::min<uint32_t>(255, ((pixel >> 8) & 0xFF) + (out[1] * keep + 127) / 255));
      out[2] =
          uint8_t(std::min<uint32_t>(255, ((pixel >> 16) & 0xFF) + (out[2] * keep + 127) / 255));
      out[3] = uint8_t(std::min<uint32_t>(255, alpha + (out[3] * keep + 127) / 255));
    }
  }
}

}  // namespace

std::function<void(uint8_t*, uint32_t, uint32_t, uint32_t)> PointerOverlay::painter(
    const Placement& placement, uint32_t width, uint32_t height) const {
  // A placement whose size differs from the cached image would index the pixels wrongly, so
  // nothing is drawn for it.
  if (!placement.visible || placement.width != width_ || placement.height != height_) {
    return [](uint8_t*, uint32_t, uint32_t, uint32_t) {};
  }
  // Holding the shared pointer keeps this image alive even if a later collect() replaces it.
  return [argb = argb_, placement, width, height](uint8_t* pixels, uint32_t row_pitch,
                                                  uint32_t first, uint32_t end) {
    blend_rows(*argb, placement, pixels, row_pitch, width, height, first, end);
  };
}

}  // namespace trelvanix::platform::capture
