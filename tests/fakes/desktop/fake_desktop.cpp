/*
 * Answers window and monitor queries by looking the handle up in the public lists `windows` and
 * `monitors`, which the user of the fake fills in beforehand. The two enumerations hand out
 * handles in list order, and the other queries lead from such a handle back to its scripted entry.
 * Nothing is cached, so a change to a list shows in the next answer.
 */
#include "fakes/desktop/fake_desktop.hpp"

namespace trelvanix::fakes {

namespace {

using platform::hresult::kInvalidWindowHandle;
using platform::hresult::kNotFound;
constexpr uint32_t kInvalidMonitorHandle = 0x800705B5;  // ERROR_INVALID_MONITOR_HANDLE

std::unexpected<platform::PlatformError> gone() {
  return platform::platform_failure(kInvalidWindowHandle, "Identificador de janela inválido");
}

}  // namespace

// The first entry with the handle wins, so a later duplicate stays hidden. The pointer leads into
// `windows` and holds only until that vector changes.
const FakeWindow* FakeDesktop::find(WindowHandle window) const {
  for (const FakeWindow& w : windows) {
    if (w.handle == window) return &w;
  }
  return nullptr;
}

platform::PlatformResult<void> FakeDesktop::enum_windows(
    const std::function<bool(WindowHandle)>& visit) {
  for (size_t i = 0; i < windows.size(); ++i) {
    // Tested before the visit: with 2, windows 0 and 1 are visited and the failure comes in place
    // of the third; with 0, nothing is visited.
    if (windows_fail_after && i == *windows_fail_after) return std::unexpected(failure);
    if (!visit(windows[i].handle)) return {};
  }
  // Reached when the limit is at or past the end of the list: with three windows and a limit of 3
  // or 5, all three are visited and then the failure is reported. A visitor that stops the walk
  // before the limit still gets success.
  if (windows_fail_after) return std::unexpected(failure);
  return {};
}

bool FakeDesktop::is_window_visible(WindowHandle window) {
  const FakeWindow* w = find(window);
  return w != nullptr && w->visible;
}

bool FakeDesktop::is_tool_window(WindowHandle window) {
  const FakeWindow* w = find(window);
  return w != nullptr && w->tool;
}

uint32_t FakeDesktop::window_process_id(WindowHandle window) {
  const FakeWindow* w = find(window);
  return w != nullptr ? w->process_id : 0;
}

platform::PlatformResult<bool> FakeDesktop::is_cloaked(WindowHandle window) {
  const FakeWindow* w = find(window);
  if (w == nullptr) return gone();
  // A known window without a scripted value fails with a different code from an unknown handle, so
  // callers can be tested against both.
  if (!w->cloaked) return platform::platform_failure(kNotFound, "Elemento não encontrado");
  return *w->cloaked;
}

int FakeDesktop::window_text_length(WindowHandle window) {
  const FakeWindow* w = find(window);
  if (w == nullptr) return 0;
  return w->reported_length.value_or(static_cast<int>(w->title.size()));
}

std::u16string FakeDesktop::window_text(WindowHandle window, int buffer_units) {
  const FakeWindow* w = find(window);
  // Without the check on `buffer_units`, 0 would become -1 and then a huge size_t, and the whole
  // title would be returned.
  if (w == nullptr || w->text_fails || buffer_units <= 0) return {};
  // One unit is kept for the terminator: "Janela" comes back whole with 7 units, as "Jan" with 4
  // and empty with 1.
  return w->title.substr(0, static_cast<size_t>(buffer_units - 1));
}

platform::PlatformResult<DesktopRect> FakeDesktop::extended_frame_bounds(WindowHandle window) {
  const FakeWindow* w = find(window);
  if (w == nullptr) return gone();
  if (!w->frame_bounds) return platform::platform_failure(kNotFound, "Sem moldura");
  return *w->frame_bounds;
}

platform::PlatformResult<DesktopRect> FakeDesktop::window_rect(WindowHandle window) {
  const FakeWindow* w = find(window);
  if (w == nullptr || !w->window_rect) return gone();
  return *w->window_rect;
}

platform::PlatformResult<DesktopRect> FakeDesktop::captured_rect(WindowHandle window) {
  const FakeWindow* w = find(window);
  if (w != nullptr && w->captured_rect) return *w->captured_rect;
  // When neither rectangle can be had, the error returned is the one from window_rect(), not the
  // one from the frame query.
  auto frame = extended_frame_bounds(window);
  return frame ? frame : window_rect(window);
}

platform::PlatformResult<void> FakeDesktop::enum_monitors(
    const std::function<bool(MonitorHandle)>& visit) {
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (monitors_fail_after && i == *monitors_fail_after) return std::unexpected(failure);
    if (!visit(monitors[i].handle)) return {};
  }
  if (monitors_fail_after) return std::unexpected(failure);
  return {};
}

platform::PlatformResult<MonitorInfo> FakeDesktop::monitor_info(MonitorHandle monitor) {
  for (const FakeMonitor& m : monitors) {
    // An entry without `info` is passed over, so it ends in the same error as an unknown handle.
    if (m.handle == monitor && m.info) return *m.info;
  }
  return platform::platform_failure(kInvalidMonitorHandle, "Identificador de monitor inválido");
}

}  // namespace trelvanix::fakes
