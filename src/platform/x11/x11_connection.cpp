/*
 * Opens X server connections and turns the X errors of trapped calls into results instead of a
 * process exit. Xlib has one error handler per process, so a single function serves all threads
 * and finds the matching trap through a thread-local chain, innermost first. Requests are buffered
 * and their errors arrive later, so a trap syncs its connection when it starts, checks and ends.
 */
#include "platform/x11/x11_connection.hpp"

#include <X11/Xproto.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/developer_log.hpp"

namespace trelvanix::platform::x11 {

namespace {

// Several threads open their own connections; Xlib needs this before its first call.
const bool kThreadsInitialised = XInitThreads() != 0;

// Head of this thread's chain of live traps; they must be destroyed in reverse order, on the
// thread that made them.
thread_local XErrorTrap* t_current_trap = nullptr;
std::atomic<XErrorHandler> g_previous_handler{nullptr};

}  // namespace

int trap_handler(Display* display, XErrorEvent* event) {
  for (XErrorTrap* trap = t_current_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display) {
      // The first error wins: if BadWindow (3) is followed by BadMatch (8), check() reports 3.
      if (trap->error_code_ == 0) {
        trap->error_code_ = event->error_code;
        trap->request_code_ = event->request_code;
      }
      return 0;
    }
  }
  XErrorHandler previous = g_previous_handler.load();
  if (previous != nullptr) return previous(display, event);
  // Never let an untrapped error end the process.
  char text[256];
  XGetErrorText(display, event->error_code, text, sizeof text);
  warning_log(LogArea::kX11, std::string("ignored X error: ") + text + " (request " +
                                 std::to_string(event->request_code) + ")");
  return 0;
}

namespace {

// Runs for each connection and trap, because another library can replace the process-wide handler
// in between.
void install_handler() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  XErrorHandler old = XSetErrorHandler(trap_handler);
  // Storing trap_handler as its own predecessor would make an untrapped error recurse without end.
  if (old != trap_handler && old != nullptr) g_previous_handler.store(old);
}

}  // namespace

PlatformResult<std::unique_ptr<X11Connection>> X11Connection::open() {
  (void)kThreadsInitialised;
  install_handler();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return platform_failure(hresult::kFail, std::string("Não foi possível abrir a tela X \"") +
                                                (name ? name : "") + "\"");
  }
  // libXext, libXrandr and libXRes make their per-process extension records
  // on first use without a lock; make them once here before threads race.
  static std::once_flag extension_records;
  std::call_once(extension_records, [display] {
    int event_base = 0, error_base = 0;
    (void)XShmQueryExtension(display);
    (void)XRRQueryExtension(display, &event_base, &error_base);
    (void)XShapeQueryExtension(display, &event_base, &error_base);
    (void)XResQueryExtension(display, &event_base, &error_base);
  });
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
  XCloseDisplay(display_);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(t_current_trap) {
  install_handler();
  XSync(display_, False);  // errors of earlier requests are not ours
  error_code_ = 0;
  t_current_trap = this;
}

XErrorTrap::~XErrorTrap() {
  // Errors of requests still in flight must arrive before the unlinking, or they would go to an
  // outer trap or the previous handler.
  XSync(display_, False);
  t_current_trap = outer_;
}

std::optional<PlatformError> XErrorTrap::check() {
  XSync(display_, False);
  if (error_code_ == 0) return std::nullopt;
  char text[256];
  XGetErrorText(display_, error_code_, text, sizeof text);
  PlatformError error{hresult_of_x_error(error_code_), text};
  // Cleared so the same trap can check a further batch of requests.
  error_code_ = 0;
  return error;
}

uint32_t hresult_of_x_error(int error_code) {
  switch (error_code) {
    case BadWindow:
    case BadDrawable:
      return hresult::kInvalidWindowHandle;
    case BadAccess:
      return hresult::kAccessDenied;
    case BadAlloc:
      return hresult::kOutOfMemory;
    case BadValue:
    case BadMatch:
    case BadAtom:
      return hresult::kInvalidArg;
    case BadImplementation:
      return hresult::kNotImplemented;
    // Errors of X extensions, numbered at run time, also end here.
    default:
      return hresult::kFail;
  }
}

}  // namespace trelvanix::platform::x11
