#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_queries.hpp"

namespace trelvanix::fakes {

using platform::desktop::DesktopRect;
using platform::desktop::MonitorHandle;
using platform::desktop::MonitorInfo;
using platform::desktop::WindowHandle;

// One scripted top-level window; the defaults make a window the lists accept.
struct FakeWindow {
  WindowHandle handle = 1;
  std::u16string title = u"Janela";
  bool visible = true;
  bool tool = false;
  uint32_t process_id = 7;
  std::optional<bool> cloaked = false;  // absent: the query fails
  std::optional<int> reported_length;   // the title's length as told before reading it
  bool text_fails = false;              // reading the title answers nothing
  std::optional<DesktopRect> frame_bounds = DesktopRect{0, 0, 800, 600};  // absent: the query fails
  std::optional<DesktopRect> window_rect = DesktopRect{0, 0, 800, 600};   // absent: the query fails
  // What a capture records; absent: the frame bounds, else the window's rectangle.
  std::optional<DesktopRect> captured_rect;
};

struct FakeMonitor {
  MonitorHandle handle = 1;
  std::optional<MonitorInfo> info = MonitorInfo{{0, 0, 1920, 1080}, false};  // absent: fails
};

// Desktop queries answered from a script. Unknown handles answer as a window
// or monitor that is gone.
class FakeDesktop : public platform::desktop::DesktopQueries {
 public:
  std::vector<FakeWindow> windows;  // in enumeration order, top-most first
  // The window enumeration reports this failure after visiting that many windows.
  std::optional<size_t> windows_fail_after;
  std::vector<FakeMonitor> monitors;
  std::optional<size_t> monitors_fail_after;
  platform::PlatformError failure{0x80070008, "Memória insuficiente"};
  uint32_t own_process_id = 1000;

  platform::PlatformResult<void> enum_windows(
      const std::function<bool(WindowHandle)>& visit) override;
  bool is_window_visible(WindowHandle window) override;
  bool is_tool_window(WindowHandle window) override;
  uint32_t window_process_id(WindowHandle window) override;
  uint32_t current_process_id() override { return own_process_id; }
  platform::PlatformResult<bool> is_cloaked(WindowHandle window) override;
  int window_text_length(WindowHandle window) override;
  std::u16string window_text(WindowHandle window, int buffer_units) override;
  platform::PlatformResult<DesktopRect> extended_frame_bounds(WindowHandle window) override;
  platform::PlatformResult<DesktopRect> window_rect(WindowHandle window) override;
  platform::PlatformResult<DesktopRect> captured_rect(WindowHandle window) override;
  platform::PlatformResult<void> enum_monitors(
      const std::function<bool(MonitorHandle)>& visit) override;
  platform::PlatformResult<MonitorInfo> monitor_info(MonitorHandle monitor) override;

 private:
  const FakeWindow* find(WindowHandle window) const;
};

}  // namespace trelvanix::fakes
