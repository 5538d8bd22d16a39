#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/desktop/desktop_queries.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::windows_sources {

// The top-level windows of other programs that can be recorded, ordered by
// title_sorts_before, or "Não foi possível enumerar as janelas: " and the cause.
std::expected<std::vector<CaptureSourceEntry>, std::string> enumerate_windows();
std::expected<std::vector<CaptureSourceEntry>, std::string> enumerate_windows(
    platform::desktop::DesktopQueries& desktop);

// Appends the window's entry when it passes every test; always answers true so
// the enumeration goes on.
bool collect_window_source(platform::desktop::DesktopQueries& desktop,
                           platform::desktop::WindowHandle window,
                           std::vector<CaptureSourceEntry>& list);

// Lower-cased names compared byte by byte; a prefix sorts first.
bool title_sorts_before(const CaptureSourceEntry& a, const CaptureSourceEntry& b);

}  // namespace trelvanix::windows_sources
