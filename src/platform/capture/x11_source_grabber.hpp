#pragma once

// Follows one captured source on its own X connection: the damage that says a
// new picture exists, the window's size and mapping, the monitor's rectangle
// and the pointer; grabs a picture into a capture buffer when asked.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <xcb/xcb.h>

#include <functional>
#include <memory>

#include "platform/capture/x11_capture_items.hpp"
#include "platform/capture/x11_grab_buffer.hpp"
#include "platform/capture/x11_pointer.hpp"

namespace trelvanix::platform::capture {

class SourceGrabber {
 public:
  static PlatformResult<std::unique_ptr<SourceGrabber>> create(const X11CaptureItem& item);
  ~SourceGrabber();
  SourceGrabber(const SourceGrabber&) = delete;
  SourceGrabber& operator=(const SourceGrabber&) = delete;

  PlatformResult<void> start();
  void stop();
  bool started() const { return started_; }
  Display* display() const { return connection_->display(); }

  // The source's size now: the window's, or the monitor's.
  SizeInt32 content_size() const;
  // Owes a picture again (new buffers after a re-size).
  void owe_frame() { owed_ = true; }
  // Called once, from a poll, when the window is destroyed or the monitor
  // leaves the layout.
  void set_closed_notice(std::function<void()> notice) { closed_notice_ = std::move(notice); }

  // A capture buffer for this source's pixel format.
  PlatformResult<std::shared_ptr<GrabBuffer>> make_buffer(SizeInt32 size);

  // One poll: reads what the server reported, then sends the frame's requests
  // together (the damage taken, the pointer, the image into a buffer from
  // take_buffer when a picture may be owed) and collects their answers, so a
  // frame costs one round trip. Answers the buffer holding a new picture
  // (with the pointer drawn in), or null when none is owed, the source gives
  // none or take_buffer had no buffer.
  std::shared_ptr<GrabBuffer> poll(const std::function<std::shared_ptr<GrabBuffer>()>& take_buffer);

 private:
  SourceGrabber(std::shared_ptr<X11Connection> connection, X11CaptureItem::Kind kind,
                unsigned long id);
  void handle(const XEvent& event);
  void tell_closed();
  void request_whole_grab(GrabBuffer& buffer, Drawable drawable, int x, int y, SizeInt32 size);
  // Where the picture comes from: the drawable and the area's corner in it.
  bool image_source(Drawable& drawable, int& x, int& y);
  bool name_pixmap();
  void free_pixmap();

  std::shared_ptr<X11Connection> connection_;
  xcb_connection_t* xcb_;
  X11CaptureItem::Kind kind_;
  unsigned long id_;  // the window, or the monitor's name atom
  Window drawable_window_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int damage_event_ = 0;
  int fixes_event_ = 0;
  int randr_event_ = 0;

  bool started_ = false;
  bool shared_memory_ = true;
  bool owed_ = true;
  bool damaged_ = false;
  // Window state.
  bool mapped_ = false;
  bool gone_ = false;
  bool redirected_ = false;
  int border_ = 0;
  SizeInt32 size_;
  Pixmap pixmap_ = 0;
  // Monitor state.
  MonitorArea area_;
  bool monitor_present_ = false;
  XserverRegion parts_ = 0;

  Damage damage_ = 0;
  std::function<void()> closed_notice_;
  bool closed_told_ = false;
  PointerOverlay pointer_;
  PointerOverlay::Placement placement_;
  PointerOverlay::Placement drawn_placement_;
};

}  // namespace trelvanix::platform::capture
