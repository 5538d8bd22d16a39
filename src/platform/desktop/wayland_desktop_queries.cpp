/*
 * Serves the desktop queries of a Wayland session from two places: window questions go to an X11
 * queries object, monitor questions to the compositor's output list. Outside a Wayland session the
 * factory returns the X11 object itself. Monitors are read afresh on each call, so nothing about
 * them is kept between calls.
 */
#include <memory>

#include "platform/desktop/desktop_queries.hpp"
#include "platform/desktop/wayland_outputs.hpp"
#include "platform/desktop/x11_desktop_queries.hpp"
#include "platform/session_type.hpp"

namespace trelvanix::platform::desktop {

namespace {

// A Wayland session: the monitors are the compositor's outputs; the windows
// are XWayland's (native Wayland windows are not for a client to list), none
// when no XWayland runs.
class WaylandDesktopQueries final : public DesktopQueries {
 public:
  // Takes ownership of the X11 queries. The pointer may be null, so each method that forwards to
  // it has to test it first.
  explicit WaylandDesktopQueries(std::unique_ptr<DesktopQueries> x11) : x11_(std::move(x11)) {}

  PlatformResult<void> enum_windows(const std::function<bool(WindowHandle)>& visit) override {
    // Having no windows to list counts as success, and visit is not called.
    if (!x11_) return {};
    return x11_->enum_windows(visit);
  }
  bool is_window_visible(WindowHandle window) override {
    return x11_ && x11_->is_window_visible(window);
  }
  bool is_tool_window(WindowHandle window) override { return x11_ && x11_->is_tool_window(window); }
  uint32_t window_process_id(WindowHandle window) override {
    return x11_ ? x11_->window_process_id(window) : 0;
  }
  uint32_t current_process_id() override { return x11_ ? x11_->current_process_id() : 0; }
  PlatformResult<bool> is_cloaked(WindowHandle window) override {
    // A plain false would mean a window that exists and is not cloaked, so the absence of X11 is
    // reported as an invalid handle instead.
    if (!x11_) return gone();
    return x11_->is_cloaked(window);
  }
  int window_text_length(WindowHandle window) override {
    return x11_ ? x11_->window_text_length(window) : 0;
  }
  std::u16string window_text(WindowHandle window, int buffer_units) override {
    return x11_ ? x11_->window_text(window, buffer_units) : std::u16string();
  }
  PlatformResult<DesktopRect> extended_frame_bounds(WindowHandle window) override {
    if (!x11_) return gone();
    return x11_->extended_frame_bounds(window);
  }
  PlatformResult<DesktopRect> window_rect(WindowHandle window) override {
    if (!x11_) return gone();
    return x11_->window_rect(window);
  }

  // Walks a snapshot taken at the start of the call. A false from visit ends the walk early and is
  // still a success.
  PlatformResult<void> enum_monitors(const std::function<bool(MonitorHandle)>& visit) override {
    auto outputs = wayland_outputs();
    if (!outputs) return std::unexpected(outputs.error());
    for (const WaylandOutput& output : *outputs) {
      if (!visit(output.handle)) break;
    }
    return {};
  }

  // Looks the handle up in a new snapshot, which works because handles derive from output names.
  // An output unplugged since enum_monitors ends in the invalid-handle failure. One at 1920,0 with
  // a 2560x1440 mode gives the rectangle 1920,0,4480,1440 and is not primary.
  PlatformResult<MonitorInfo> monitor_info(MonitorHandle monitor) override {
    auto outputs = wayland_outputs();
    if (!outputs) return std::unexpected(outputs.error());
    for (const WaylandOutput& output : *outputs) {
      if (output.handle != monitor) continue;
      // Wayland names no primary output: the one at the layout's origin is.
      return MonitorInfo{
          DesktopRect{output.x, output.y, output.x + output.width, output.y + output.height},
          output.x == 0 && output.y == 0};
    }
    return platform_failure(hresult::kInvalidMonitorHandle, "o monitor não existe mais");
  }

 private:
  // The unexpected value converts to a PlatformResult of any value type, so one helper serves both
  // the bool and the rectangle queries.
  static std::unexpected<PlatformError> gone() {
    return platform_failure(hresult::kInvalidWindowHandle, "a janela não existe");
  }
  std::unique_ptr<DesktopQueries> x11_;
};

}  // namespace

PlatformResult<std::unique_ptr<DesktopQueries>> open_desktop_queries() {
  if (!wayland_session()) return open_x11_desktop_queries();
  // In a Wayland session a failed X11 connection is not an error: its code is dropped and the null
  // pointer stands for a desktop without listable windows.
  auto x11 = open_x11_desktop_queries();
  return std::make_unique<WaylandDesktopQueries>(x11 ? std::move(*x11) : nullptr);
}

}  // namespace trelvanix::platform::desktop
