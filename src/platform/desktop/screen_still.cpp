/*
 * Asks the default X screen whether a compositing manager owns it, or reads part of its root
 * window as a picture; each call opens its own connection. A still is clipped to the screen,
 * fetched by one XGetImage and turned into opaque 0xAARRGGBB pixels, copied directly where the
 * layout already matches and rebuilt through the colour masks otherwise.
 */
#include "platform/desktop/screen_still.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>

#include "platform/x11/x11_connection.hpp"

namespace trelvanix::platform::desktop {

PlatformResult<bool> compositing_manager_running() {
  auto connection = x11::X11Connection::open();
  if (!connection) return std::unexpected(connection.error());
  Display* display = (*connection)->display();
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, (*connection)->atom(name.c_str())) != None;
}

PlatformResult<ScreenStill> take_screen_still(const DesktopRect& area) {
  auto connection = x11::X11Connection::open();
  if (!connection) return std::unexpected(connection.error());
  Display* display = (*connection)->display();
  int screen = DefaultScreen(display);
  // XGetImage fails with BadMatch when the rectangle leaves the root window, hence the clipping.
  // On a screen 1920 wide, left -100 and right 500 become 0 and 500, so the still is 500 wide and
  // starts at the clipped corner.
  int left = std::max(area.left, 0);
  int top = std::max(area.top, 0);
  int right = std::min(area.right, DisplayWidth(display, screen));
  int bottom = std::min(area.bottom, DisplayHeight(display, screen));
  if (right <= left || bottom <= top) return invalid_argument();
  // Must stand before the request: Xlib's default handler ends the process on a protocol error.
  x11::XErrorTrap trap(display);
  XImage* image =
      XGetImage(display, (*connection)->root(), left, top, static_cast<unsigned>(right - left),
                static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  if (auto error = trap.check(); error || image == nullptr) {
    if (image != nullptr) XDestroyImage(image);
    return platform_failure(error ? error->code : hresult::kFail,
                            "Não foi possível ler a imagem da tela.");
  }
  ScreenStill still;
  still.width = image->width;
  still.height = image->height;
  still.pixels.resize(static_cast<size_t>(still.width) * still.height);
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (int y = 0; y < still.height; ++y) {
    uint32_t* row = still.pixels.data() + static_cast<size_t>(y) * still.width;
    // Rows may be padded, so the source advances by bytes_per_line while the result is packed at
    // width pixels a row.
    if (direct) {
      const auto* source =
          reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line);
      for (int x = 0; x < still.width; ++x) row[x] = 0xFF000000u | (source[x] & 0xFFFFFFu);
      continue;
    }
    // Any other visual: each pixel through its masks.
    for (int x = 0; x < still.width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      // Scales a channel of any width to 0..255. With mask 0xF800 the shift is 11 and the top
      // value 31, so a stored 16 gives 16 * 255 / 31 = 131 and 31 gives 255.
      auto channel = [pixel](unsigned long mask) -> uint32_t {
        if (mask == 0) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long value = (pixel & mask) >> shift;
        unsigned long top_value = mask >> shift;
        return static_cast<uint32_t>(value * 255 / top_value);
      };
      row[x] = 0xFF000000u | channel(image->red_mask) << 16 | channel(image->green_mask) << 8 |
               channel(image->blue_mask);
    }
  }
  XDestroyImage(image);
  return still;
}

}  // namespace trelvanix::platform::desktop
