#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/desktop/desktop_queries.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::windows_sources {

// The desktop's monitors, ordered by monitor_sorts_before, or
// "Não foi possível enumerar os monitores.".
std::expected<std::vector<CaptureSourceEntry>, std::string> enumerate_monitors();
std::expected<std::vector<CaptureSourceEntry>, std::string> enumerate_monitors(
    platform::desktop::DesktopQueries& desktop);

// Appends the monitor's entry when its information can be read; always answers true.
bool collect_monitor_source(platform::desktop::DesktopQueries& desktop,
                            platform::desktop::MonitorHandle monitor,
                            std::vector<CaptureSourceEntry>& list);

// The primary first, then by x, then by y.
bool monitor_sorts_before(const CaptureSourceEntry& a, const CaptureSourceEntry& b);

}  // namespace trelvanix::windows_sources
