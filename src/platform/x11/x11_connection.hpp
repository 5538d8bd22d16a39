#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace trelvanix::platform::x11 {

// One connection to the X server, used by one thread at a time. Each capture,
// list or window module opens its own, so none shares GDK's connection.
class X11Connection {
 public:
  // Opens $DISPLAY; the failure names the display.
  static PlatformResult<std::unique_ptr<X11Connection>> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  explicit X11Connection(Display* display) : display_(display) {}
  Display* display_;
};

// Catches the X errors of the calls made on one connection from this thread
// between construction and check(), instead of Xlib's default of exiting the
// process. Errors on other connections (GDK's) go to the handler that was
// installed before ours.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to process every request so far, then reports the
  // first error, with the Windows code of the same meaning.
  std::optional<PlatformError> check();

 private:
  Display* display_;
  XErrorTrap* outer_;
  friend int trap_handler(Display*, XErrorEvent*);
  int error_code_ = 0;
  unsigned char request_code_ = 0;
};

// The Windows-style code of an X error code (BadWindow: invalid window handle...).
uint32_t hresult_of_x_error(int error_code);

}  // namespace trelvanix::platform::x11
