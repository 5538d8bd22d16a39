/*
 * Draws plain coloured rectangles as borderless X windows that let clicks through. A caller
 * registers a class name with a fill colour, creates a window under that name, then places it with
 * set_window_pos, which also maps and raises it. One process-wide object holds the colours and a
 * single connection, opened by the first call that needs it. Window requests run under an
 * XErrorTrap, so a rejected one becomes a returned error or, in show_window, is dropped.
 */
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <map>
#include <string>

#include "platform/desktop/line_windows.hpp"
#include "platform/x11/x11_connection.hpp"

namespace trelvanix::platform::desktop {

namespace {

class X11LineWindows : public LineWindows {
 public:
  PlatformResult<void> module_handle() override { return {}; }

  PlatformResult<void> register_class(const char* class_name, uint32_t fill_rgb) override {
    classes_[class_name] = fill_rgb;
    return {};
  }

  PlatformResult<LineWindowHandle> create_window(const char* class_name, int32_t x, int32_t y,
                                                 uint32_t width, uint32_t height) override {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    Display* d = (*connection)->display();
    x11::XErrorTrap trap(d);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;  // no frame, no focus, not managed
    // A class that was not registered is filled with 0; count comes first because operator[] would
    // add the name.
    attributes.background_pixel =
        pixel_for(d, classes_.count(class_name) ? classes_[class_name] : 0);
    attributes.border_pixel = 0;
    ::Window w = XCreateWindow(d, (*connection)->root(), x, y, clamp_size(width),
                               clamp_size(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);
    // XCreateWindow returns an id even when the server refuses the request, so the error is
    // checked before that id is used.
    if (auto error = trap.check()) return std::unexpected(*error);
    XClassHint hint{const_cast<char*>(class_name), const_cast<char*>(class_name)};
    XSetClassHint(d, w, &hint);
    // An empty input region: clicks reach whatever lies below.
    XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    Atom type = (*connection)->atom("_NET_WM_WINDOW_TYPE");
    Atom dock = (*connection)->atom("_NET_WM_WINDOW_TYPE_DOCK");
    // Xlib takes property data of format 32 as longs, which is the size of an Atom.
    XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    if (auto error = trap.check()) return std::unexpected(*error);
    return static_cast<LineWindowHandle>(w);
  }

  PlatformResult<void> set_window_pos(LineWindowHandle window, int32_t x, int32_t y, uint32_t width,
                                      uint32_t height) override {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    Display* d = (*connection)->display();
    x11::XErrorTrap trap(d);
    ::Window w = static_cast<::Window>(window);
    XMoveResizeWindow(d, w, x, y, clamp_size(width), clamp_size(height));
    // Mapped only after the move, so a new window first appears in its final place.
    XMapRaised(d, w);
    if (auto error = trap.check()) return std::unexpected(*error);
    return {};
  }

  void show_window(LineWindowHandle window, bool show) override {
    auto connection = connect();
    if (!connection) return;
    Display* d = (*connection)->display();
    x11::XErrorTrap trap(d);
    if (show) {
      XMapRaised(d, static_cast<::Window>(window));
    } else {
      XUnmapWindow(d, static_cast<::Window>(window));
    }
    (void)trap.check();
  }

 private:
  // A failed open is not remembered, so the next call tries again. The returned pointer stays
  // owned by connection_.
  PlatformResult<x11::X11Connection*> connect() {
    if (!connection_) {
      auto opened = x11::X11Connection::open();
      if (!opened) return std::unexpected(opened.error());
      connection_ = std::move(*opened);
    }
    return connection_.get();
  }

  // X rejects a size of zero, and the upper limit keeps the value within the protocol's 16-bit
  // fields: 0 becomes 1 and 40000 becomes 32767.
  static unsigned clamp_size(uint32_t v) { return v == 0 ? 1 : (v > 32767 ? 32767 : v); }

  static unsigned long pixel_for(Display* d, uint32_t rgb) {
    XColor color{};
    // Multiplying by 257 stretches 8 bits over the full 16-bit range: 0xFF gives 0xFFFF and 0x80
    // gives 0x8080.
    color.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    color.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    color.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    color.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &color)) return color.pixel;
    return rgb;
  }

  std::unique_ptr<x11::X11Connection> connection_;
  std::map<std::string, uint32_t> classes_;
};

}  // namespace

LineWindows& desktop_line_windows() {
  static X11LineWindows windows;  // lives as long as the process, like the windows
  return windows;
}

}  // namespace trelvanix::platform::desktop
