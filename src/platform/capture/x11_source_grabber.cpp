#include "platform/capture/x11_source_grabber.hpp"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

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
    : connection_(std::move(connection)), kind_(kind), id_(id) {}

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
  XErrorTrap trap(display);
  if (kind_ == X11CaptureItem::Kind::kMonitor) {
    drawable_window_ = root;
    visual_ = DefaultVisual(display, DefaultScreen(display));
    depth_ = DefaultDepth(display, DefaultScreen(display));
    auto area = find_monitor(display, root, id_);
    monitor_present_ = area.has_value();
    if (area) area_ = *area;
    XRRSelectInput(display, root, RRScreenChangeNotifyMask);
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
  started_ = true;
  owed_ = true;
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
    if (event.type == randr_event_ + RRScreenChangeNotify) {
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
      if (event.xconfigure.window != id_) break;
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

bool SourceGrabber::frame_due() {
  if (!started_) return false;
  Display* display = connection_->display();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    handle(event);
  }
  if (gone_) return false;
  if (damaged_ && damage_ != 0) {
    damaged_ = false;
    if (kind_ == X11CaptureItem::Kind::kMonitor) {
      // Only changes inside the monitor's rectangle make a new picture.
      XDamageSubtract(display, damage_, None, parts_);
      int count = 0;
      XRectangle* rectangles = XFixesFetchRegion(display, parts_, &count);
      for (int i = 0; i < count; ++i) {
        const XRectangle& r = rectangles[i];
        if (r.x < area_.x + area_.width && r.x + r.width > area_.x &&
            r.y < area_.y + area_.height && r.y + r.height > area_.y) {
          owed_ = true;
          break;
        }
      }
      if (rectangles != nullptr) XFree(rectangles);
    } else {
      XDamageSubtract(display, damage_, None, None);
      owed_ = true;
    }
  }
  const SizeInt32 size = content_size();
  if (size.width <= 0 || size.height <= 0) return false;
  if (kind_ == X11CaptureItem::Kind::kWindow) {
    if (!mapped_) return false;
    placement_ = pointer_.locate(display, id_, 0, 0, uint32_t(size.width), uint32_t(size.height));
  } else {
    if (!monitor_present_) return false;
    placement_ = pointer_.locate(display, connection_->root(), area_.x, area_.y,
                                 uint32_t(size.width), uint32_t(size.height));
  }
  if (placement_ != drawn_placement_ && (placement_.visible || drawn_placement_.visible)) {
    owed_ = true;
  }
  return owed_;
}

SizeInt32 SourceGrabber::content_size() const {
  if (kind_ == X11CaptureItem::Kind::kMonitor) return {area_.width, area_.height};
  return size_;
}

PlatformResult<std::shared_ptr<CaptureBuffer>> SourceGrabber::make_buffer(SizeInt32 size) {
  const uint32_t width = uint32_t(size.width), height = uint32_t(size.height);
  if (shared_memory_) {
    auto buffer = CaptureBuffer::create(connection_, visual_, depth_, width, height, true);
    if (buffer || buffer.error().code == hresult::kNotImplemented) return buffer;
    // A server that cannot attach our memory (another host or namespace):
    // images come over the connection from now on.
    shared_memory_ = false;
  }
  return CaptureBuffer::create(connection_, visual_, depth_, width, height, false);
}

bool SourceGrabber::grab(CaptureBuffer& buffer) {
  const SizeInt32 size = content_size();
  Drawable drawable = 0;
  int x = 0, y = 0;
  if (kind_ == X11CaptureItem::Kind::kWindow) {
    if (pixmap_ == 0 && !name_pixmap()) return false;
    drawable = pixmap_;
    x = y = border_;
  } else {
    drawable = drawable_window_;
    x = area_.x;
    y = area_.y;
  }
  const bool whole =
      uint32_t(size.width) == buffer.width() && uint32_t(size.height) == buffer.height();
  const bool ok =
      whole ? buffer.grab(drawable, x, y)
            : buffer.grab_part(drawable, x, y, uint32_t(size.width), uint32_t(size.height));
  if (!ok) {
    // Most likely a re-size whose notice is still on its way: name the pixmap
    // again at the next try.
    if (kind_ == X11CaptureItem::Kind::kWindow) free_pixmap();
    return false;
  }
  pointer_.draw(placement_, buffer, std::min<uint32_t>(size.width, buffer.width()),
                std::min<uint32_t>(size.height, buffer.height()));
  drawn_placement_ = placement_;
  owed_ = false;
  return true;
}

}  // namespace trelvanix::platform::capture
