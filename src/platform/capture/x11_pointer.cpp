#include "platform/capture/x11_pointer.hpp"

#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace trelvanix::platform::capture {

void PointerOverlay::fetch(Display* display) {
  stale_ = false;
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (image == nullptr) {
    argb_.clear();
    width_ = height_ = 0;
    return;
  }
  width_ = image->width;
  height_ = image->height;
  hot_x_ = image->xhot;
  hot_y_ = image->yhot;
  serial_ = image->cursor_serial;
  argb_.resize(size_t{width_} * height_);
  // Each pixel comes as an unsigned long holding 32-bit premultiplied ARGB.
  for (size_t i = 0; i < argb_.size(); ++i) argb_[i] = uint32_t(image->pixels[i]);
  XFree(image);
}

PointerOverlay::Placement PointerOverlay::locate(Display* display, Window relative_to, int origin_x,
                                                 int origin_y, uint32_t width, uint32_t height) {
  if (stale_) fetch(display);
  Window root_return = 0, child_return = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  Bool same_screen = XQueryPointer(display, relative_to, &root_return, &child_return, &root_x,
                                   &root_y, &x, &y, &mask);
  if (!same_screen || argb_.empty()) return {};
  Placement placement;
  placement.x = x - origin_x - hot_x_;
  placement.y = y - origin_y - hot_y_;
  placement.width = width_;
  placement.height = height_;
  placement.serial = serial_;
  placement.visible = placement.x < int64_t(width) && placement.y < int64_t(height) &&
                      placement.x + int64_t(width_) > 0 && placement.y + int64_t(height_) > 0;
  return placement;
}

void PointerOverlay::draw(const Placement& placement, PixelStore& picture, uint32_t width,
                          uint32_t height) const {
  if (!placement.visible || placement.width != width_ || placement.height != height_) return;
  width = std::min(width, picture.width());
  height = std::min(height, picture.height());
  for (uint32_t cy = 0; cy < height_; ++cy) {
    const int64_t y = placement.y + int64_t(cy);
    if (y < 0 || y >= int64_t(height)) continue;
    uint8_t* row = picture.data() + size_t(y) * picture.row_pitch();
    for (uint32_t cx = 0; cx < width_; ++cx) {
      const int64_t x = placement.x + int64_t(cx);
      if (x < 0 || x >= int64_t(width)) continue;
      const uint32_t pixel = argb_[size_t(cy) * width_ + cx];
      const uint32_t alpha = pixel >> 24;
      if (alpha == 0) continue;
      uint8_t* out = row + size_t(x) * 4;
      const uint32_t keep = 255 - alpha;
      out[0] = uint8_t(std::min<uint32_t>(255, (pixel & 0xFF) + (out[0] * keep + 127) / 255));
      out[1] =
          uint8_t(std::min<uint32_t>(255, ((pixel >> 8) & 0xFF) + (out[1] * keep + 127) / 255));
      out[2] =
          uint8_t(std::min<uint32_t>(255, ((pixel >> 16) & 0xFF) + (out[2] * keep + 127) / 255));
      out[3] = uint8_t(std::min<uint32_t>(255, alpha + (out[3] * keep + 127) / 255));
    }
  }
}

}  // namespace trelvanix::platform::capture
