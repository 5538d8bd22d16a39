#include "windows_sources/window_list.hpp"

#include <algorithm>

#include "windows_sources/lower_case.hpp"
#include "windows_sources/source_id.hpp"
#include "windows_sources/unicode_text.hpp"

namespace trelvanix::windows_sources {

namespace {

constexpr int64_t kMinimumWidth = 80;
constexpr int64_t kMinimumHeight = 60;
constexpr const char* kWindowsNotEnumerated = "Não foi possível enumerar as janelas: ";

}  // namespace

bool collect_window_source(platform::desktop::DesktopQueries& desktop,
                           platform::desktop::WindowHandle window,
                           std::vector<CaptureSourceEntry>& list) {
  if (!desktop.is_window_visible(window)) return true;
  if (desktop.is_tool_window(window)) return true;
  // Keeps every window of this program out: main, webcam, selector, outline lines.
  if (desktop.window_process_id(window) == desktop.current_process_id()) return true;
  // A failed cloak query counts as not cloaked.
  auto cloaked = desktop.is_cloaked(window);
  if (cloaked && *cloaked) return true;

  int length = desktop.window_text_length(window);
  if (length < 1) return true;
  std::u16string text = desktop.window_text(window, length + 1);
  if (text.empty()) return true;

  auto bounds = desktop.extended_frame_bounds(window);
  if (!bounds) bounds = desktop.window_rect(window);
  if (!bounds) return true;
  int64_t width = int64_t{bounds->right} - bounds->left;
  int64_t height = int64_t{bounds->bottom} - bounds->top;
  if (width < kMinimumWidth || height < kMinimumHeight) return true;

  // The entry names what a recording of the window holds: the part the
  // capture records (without a window manager's frame), made even as the
  // recording makes it.
  auto captured = desktop.captured_rect(window);
  if (!captured) captured = bounds;
  auto even = [](int64_t length) {
    return static_cast<uint32_t>(std::max<int64_t>(length & ~int64_t{1}, 2));
  };
  const uint32_t w = even(int64_t{captured->right} - captured->left);
  const uint32_t h = even(int64_t{captured->bottom} - captured->top);
  list.push_back(CaptureSourceEntry{
      .id = window_source_id(window),
      .kind = SourceKind::kWindow,
      .name = utf16_to_utf8(text),
      .detail = detail_text(w, h),
      .x = captured->left,
      .y = captured->top,
      .width = w,
      .height = h,
      .primary = false,
  });
  return true;
}

bool title_sorts_before(const CaptureSourceEntry& a, const CaptureSourceEntry& b) {
  // std::string compares its bytes as unsigned char: code point order for UTF-8.
  return to_lower_case(a.name) < to_lower_case(b.name);
}

std::expected<std::vector<CaptureSourceEntry>, std::string> enumerate_windows(
    platform::desktop::DesktopQueries& desktop) {
  std::vector<CaptureSourceEntry> list;
  auto enumerated = desktop.enum_windows([&](platform::desktop::WindowHandle window) {
    return collect_window_source(desktop, window, list);
  });
  // Windows collected before a failure still make the list.
  if (!enumerated && list.empty()) {
    return std::unexpected(kWindowsNotEnumerated + enumerated.error().text());
  }
  std::stable_sort(list.begin(), list.end(), title_sorts_before);
  return list;
}

std::expected<std::vector<CaptureSourceEntry>, std::string> enumerate_windows() {
  auto desktop = platform::desktop::open_desktop_queries();
  if (!desktop) return std::unexpected(kWindowsNotEnumerated + desktop.error().text());
  return enumerate_windows(**desktop);
}

}  // namespace trelvanix::windows_sources
