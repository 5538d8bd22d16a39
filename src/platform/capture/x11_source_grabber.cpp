#include "platform/capture/x11_source_grabber.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>

#include "platform/developer_log.hpp"

namespace trelvanix::platform::capture {

using x11::XErrorTrap;

PlatformResult<std::unique_ptr<SourceGrabber>> SourceGrabber::create(const X11CaptureItem& item) {
  // Its own connection, so its events never mix with another capture's.
  auto connection = X11Connection::open();
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<SourceGrabber>(
      new SourceGrabber(std::move(*connection), item.kind(), item.id()));
}

SourceGrabber::SourceGrabber(std::shared_ptr<X11Connection> connection, X11CaptureItem::Kind kind,
                             unsigned long id)
    : connection_(std::move(connection)),
      xcb_(XGetXCBConnection(connection_->display())),
      kind_(kind),
      id_(id) {}

SourceGrabber::~SourceGrabber() {
  stop();
}

PlatformResult<void> SourceGrabber::start() {
  Display* display = connection_->display();
  int error_base = 0;
  if (!XDamageQueryExtension(display, &damage_event_, &error_base) ||
      !XFixesQueryExtension(display, &fixes_event_, &error_base) ||
      !XRRQueryExtension(display, &randr_event_, &error_base)) {
    return platform_failure(hresult::kNotImplemented,
                            "O servidor X não oferece DAMAGE, XFIXES e RANDR");
  }
  const Window root = connection_->root();
  // Without the extension (or with a server elsewhere) images come over the connection.
  shared_memory_ = XShmQueryExtension(display) != 0;
  // XCB learns each extension's opcode once; ask now, not inside a frame.
  xcb_prefetch_extension_data(xcb_, &xcb_damage_id);
  xcb_prefetch_extension_data(xcb_, &xcb_xfixes_id);
  if (shared_memory_) xcb_prefetch_extension_data(xcb_, &xcb_shm_id);
  XErrorTrap trap(display);
  if (kind_ == X11CaptureItem::Kind::kMonitor) {
    drawable_window_ = root;
    visual_ = DefaultVisual(display, DefaultScreen(display));
    depth_ = DefaultDepth(display, DefaultScreen(display));
    auto area = find_monitor(display, root, id_);
    monitor_present_ = area.has_value();
    if (area) area_ = *area;
    XRRSelectInput(display, root, RRScreenChangeNotifyMask);
    // A monitor set or deleted (xrandr --setmonitor, --delmonitor) is told
    // only as a configure notice of the root window.
    XSelectInput(display, root, StructureNotifyMask);
    parts_ = XFixesCreateRegion(display, nullptr, 0);
    damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
  } else {
    drawable_window_ = id_;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, id_, &attributes) == 0 || trap.check()) {
      // Gone since the item was made: the capture runs and never sees a frame.
      gone_ = true;
      started_ = true;
      return {};
    }
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    border_ = attributes.border_width;
    size_ = {attributes.width, attributes.height};
    mapped_ = attributes.map_state == IsViewable;
    XSelectInput(display, id_, StructureNotifyMask);
    // Kept off screen too, so a covered window is captured whole.
    XCompositeRedirectWindow(display, id_, CompositeRedirectAutomatic);
    redirected_ = true;
    damage_ = XDamageCreate(display, id_, XDamageReportNonEmpty);
  }
  XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
  if (auto error = trap.check()) {
    if (kind_ == X11CaptureItem::Kind::kWindow && error->code == hresult::kInvalidWindowHandle) {
      gone_ = true;
    } else {
      stop();
      return std::unexpected(*error);
    }
  }
  if (mapped_) name_pixmap();
  (void)xcb_get_extension_data(xcb_, &xcb_damage_id);
  (void)xcb_get_extension_data(xcb_, &xcb_xfixes_id);
  if (shared_memory_) (void)xcb_get_extension_data(xcb_, &xcb_shm_id);
  started_ = true;
  owed_ = true;
  if (log_enabled(LogArea::kCapture)) {
    debug_log(LogArea::kCapture,
              std::string(kind_ == X11CaptureItem::Kind::kMonitor
                              ? "monitor from the root window"
                              : "window through its composite pixmap") +
                  (shared_memory_ ? ", images in shared memory" : ", images over the connection"));
  }
  return {};
}

void SourceGrabber::stop() {
  started_ = false;
  if (pixmap_ == 0 && damage_ == 0 && parts_ == 0 && !redirected_) return;
  Display* display = connection_->display();
  XErrorTrap trap(display);
  free_pixmap();
  if (damage_ != 0) XDamageDestroy(display, damage_);
  damage_ = 0;
  if (parts_ != 0) XFixesDestroyRegion(display, parts_);
  parts_ = 0;
  if (redirected_ && !gone_) {
    XCompositeUnredirectWindow(display, id_, CompositeRedirectAutomatic);
    XSelectInput(display, id_, NoEventMask);
  }
  redirected_ = false;
  (void)trap.check();  // a window destroyed meanwhile is no failure
}

bool SourceGrabber::name_pixmap() {
  free_pixmap();
  XErrorTrap trap(connection_->display());
  Pixmap pixmap = XCompositeNameWindowPixmap(connection_->display(), id_);
  if (trap.check()) return false;
  pixmap_ = pixmap;
  return true;
}

void SourceGrabber::free_pixmap() {
  if (pixmap_ == 0) return;
  XErrorTrap trap(connection_->display());
  XFreePixmap(connection_->display(), pixmap_);
  (void)trap.check();
  pixmap_ = 0;
}

void SourceGrabber::handle(const XEvent& event) {
  if (event.type == damage_event_ + XDamageNotify) {
    damaged_ = true;
    return;
  }
  if (event.type == fixes_event_ + XFixesCursorNotify) {
    pointer_.image_changed();
    return;
  }
  if (kind_ == X11CaptureItem::Kind::kMonitor) {
    const bool screen_changed = event.type == randr_event_ + RRScreenChangeNotify;
    if (screen_changed || (event.type == ConfigureNotify && !event.xconfigure.send_event &&
                           event.xconfigure.window == connection_->root())) {
      XEvent copy = event;
      XRRUpdateConfiguration(&copy);
      XErrorTrap trap(connection_->display());
      auto area = find_monitor(connection_->display(), connection_->root(), id_);
      (void)trap.check();
      monitor_present_ = area.has_value();
      if (area) area_ = *area;
      owed_ = true;
    }
    return;
  }
  switch (event.type) {
    case ConfigureNotify:
      // Only the server's own notices: a window manager sends one of its own
      // after each move, with the position on the screen and the border the
      // client asked for (xterm's 2) rather than the one it has (0 when
      // framed); that border would put the grab outside the pixmap, and every
      // grab after the move would fail until the next real notice.
      if (event.xconfigure.window != id_ || event.xconfigure.send_event) break;
      border_ = event.xconfigure.border_width;
      if (event.xconfigure.width != size_.width || event.xconfigure.height != size_.height) {
        size_ = {event.xconfigure.width, event.xconfigure.height};
        // A new size gets a new backing pixmap.
        if (mapped_) name_pixmap();
        owed_ = true;
      }
      break;
    case MapNotify:
      if (event.xmap.window != id_) break;
      mapped_ = true;
      name_pixmap();
      owed_ = true;
      break;
    case UnmapNotify:
      if (event.xunmap.window != id_) break;
      mapped_ = false;
      free_pixmap();
      break;
    case DestroyNotify:
      if (event.xdestroywindow.window != id_) break;
      gone_ = true;
      mapped_ = false;
      pixmap_ = 0;
      damage_ = 0;  // destroyed with the window
      break;
    default:
      break;
  }
}

void SourceGrabber::tell_closed() {
  if (closed_told_) return;
  closed_told_ = true;
  debug_log(LogArea::kCapture, kind_ == X11CaptureItem::Kind::kMonitor
                                   ? "the monitor left the layout"
                                   : "the window was destroyed");
  if (closed_notice_) closed_notice_();
}

SizeInt32 SourceGrabber::content_size() const {
  if (kind_ == X11CaptureItem::Kind::kMonitor) return {area_.width, area_.height};
  return size_;
}

PlatformResult<std::shared_ptr<GrabBuffer>> SourceGrabber::make_buffer(SizeInt32 size) {
  const uint32_t width = uint32_t(size.width), height = uint32_t(size.height);
  if (shared_memory_) {
    auto buffer = GrabBuffer::create(connection_, visual_, depth_, width, height, true);
    if (buffer || buffer.error().code == hresult::kNotImplemented) return buffer;
    // A server that cannot attach our memory (another host or namespace):
    // images come over the connection from now on.
    shared_memory_ = false;
    debug_log(LogArea::kCapture, "shared memory refused, images come over the connection");
  }
  return GrabBuffer::create(connection_, visual_, depth_, width, height, false);
}

bool SourceGrabber::image_source(Drawable& drawable, int& x, int& y) {
  if (kind_ == X11CaptureItem::Kind::kWindow) {
    if (pixmap_ == 0 && !name_pixmap()) return false;
    drawable = pixmap_;
    x = y = border_;
  } else {
    drawable = drawable_window_;
    x = area_.x;
    y = area_.y;
  }
  return true;
}

// The grab's bands are read one after the other, but the server copies
// them all before it serves anyone else: a client drawing meanwhile would
// otherwise tear the picture between two bands (the top of one picture over
// the bottom of the next). The server is held no longer than one request for
// the whole image would hold it.
void SourceGrabber::request_whole_grab(GrabBuffer& buffer, Drawable drawable, int x, int y,
                                       SizeInt32 size) {
  xcb_grab_server(xcb_);
  buffer.request_grab(drawable, x, y, uint32_t(size.width), uint32_t(size.height));
  xcb_ungrab_server(xcb_);
}

std::shared_ptr<GrabBuffer> SourceGrabber::poll(
    const std::function<std::shared_ptr<GrabBuffer>()>& take_buffer) {
  if (!started_) return nullptr;
  Display* display = connection_->display();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    handle(event);
  }
  if (gone_ || (kind_ == X11CaptureItem::Kind::kMonitor && !monitor_present_)) tell_closed();
  if (gone_) return nullptr;
  const SizeInt32 size = content_size();
  if (size.width <= 0 || size.height <= 0) return nullptr;
  const bool window = kind_ == X11CaptureItem::Kind::kWindow;
  if (window ? !mapped_ : !monitor_present_) return nullptr;

  // The requests of the frame, in one go.
  bool damage_taken = false;
  xcb_void_cookie_t subtract{};
  xcb_xfixes_fetch_region_cookie_t region{};
  if (damaged_ && damage_ != 0) {
    damaged_ = false;
    damage_taken = true;
    if (window) {
      subtract = xcb_damage_subtract_checked(xcb_, damage_, XCB_NONE, XCB_NONE);
      owed_ = true;
    } else {
      // Only changes inside the monitor's rectangle make a new picture.
      subtract = xcb_damage_subtract_checked(xcb_, damage_, XCB_NONE, parts_);
      region = xcb_xfixes_fetch_region(xcb_, parts_);
    }
  }
  const Window pointer_window = window ? Window(id_) : connection_->root();
  const PointerOverlay::Request pointer = pointer_.request(xcb_, pointer_window);
  Drawable drawable = 0;
  int x = 0, y = 0;
  std::shared_ptr<GrabBuffer> buffer;
  // A damaged monitor most likely changed inside its rectangle: the image is
  // asked at once and dropped if the region says otherwise.
  if ((owed_ || damage_taken) && image_source(drawable, x, y)) {
    buffer = take_buffer();
    if (buffer) request_whole_grab(*buffer, drawable, x, y, size);
  }
  xcb_flush(xcb_);

  // Their answers, in the order asked.
  if (damage_taken && !window) {
    xcb_generic_error_t* error = nullptr;
    xcb_xfixes_fetch_region_reply_t* parts = xcb_xfixes_fetch_region_reply(xcb_, region, &error);
    if (parts != nullptr) {
      const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(parts);
      const int count = xcb_xfixes_fetch_region_rectangles_length(parts);
      for (int i = 0; i < count; ++i) {
        if (r[i].x < area_.x + area_.width && r[i].x + r[i].width > area_.x &&
            r[i].y < area_.y + area_.height && r[i].y + r[i].height > area_.y) {
          owed_ = true;
          break;
        }
      }
    }
    std::free(parts);
    std::free(error);
  }
  if (damage_taken) {
    // Answered already by the later replies: no extra round trip. A damage
    // destroyed with its window is no failure.
    std::free(xcb_request_check(xcb_, subtract));
  }
  placement_ = pointer_.collect(xcb_, pointer, window ? 0 : area_.x, window ? 0 : area_.y,
                                uint32_t(size.width), uint32_t(size.height));
  if (placement_ != drawn_placement_ && (placement_.visible || drawn_placement_.visible)) {
    owed_ = true;
  }
  bool grabbed = buffer && buffer->finish_grab();
  if (!owed_) return nullptr;
  if (!buffer) {
    // Only the pointer moved: the image takes a second trip.
    if (!image_source(drawable, x, y)) return nullptr;
    buffer = take_buffer();
    if (!buffer) return nullptr;
    request_whole_grab(*buffer, drawable, x, y, size);
    xcb_flush(xcb_);
    grabbed = buffer->finish_grab();
  }
  if (!grabbed) {
    // Most likely a re-size whose notice is still on its way: name the pixmap
    // again at the next try.
    if (window) free_pixmap();
    return nullptr;
  }
  // Into each band as it arrives: the frame goes on with its first band in.
  buffer->paint_bands(pointer_.painter(placement_, std::min<uint32_t>(size.width, buffer->width()),
                                       std::min<uint32_t>(size.height, buffer->height())));
  drawn_placement_ = placement_;
  owed_ = false;
  return buffer;
}

}  // namespace trelvanix::platform::capture
