/*
 * Writes tagged lines to standard error, with debug lines filtered by area. log_line asks
 * log_enabled, which lets warnings through at once and looks debug lines up in a table built from
 * TRELVANIX_DEBUG on first use.
 */
#include "platform/developer_log.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace trelvanix::platform {

namespace {

// Indexed by LogArea, so the order must match the enum.
constexpr std::array<std::string_view, 7> kAreaNames = {"capture", "encoder", "recording", "scaler",
                                                        "shell",   "runtime", "x11"};

// Per area, read once from the environment.
const std::array<bool, kAreaNames.size()>& debug_areas() {
  // Built once, so later changes to the variable have no effect.
  static const auto areas = [] {
    std::array<bool, kAreaNames.size()> on{};
    const char* value = std::getenv("TRELVANIX_DEBUG");
    for (size_t i = 0; i < on.size(); ++i) {
      on[i] = value != nullptr && debug_areas_include(value, static_cast<LogArea>(i));
    }
    return on;
  }();
  return areas;
}

}  // namespace

std::string_view log_area_name(LogArea area) {
  return kAreaNames[static_cast<size_t>(area)];
}

// Entries are compared whole: for "capture,x11" the first pass tests capture, removes 8 characters
// and the second tests x11. A last entry has no comma, so substr takes the rest. An empty setting
// names no area.
bool debug_areas_include(std::string_view setting, LogArea area) {
  if (setting == "1" || setting == "all") return true;
  const std::string_view name = log_area_name(area);
  while (!setting.empty()) {
    const size_t comma = setting.find(',');
    if (setting.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return false;
}

bool log_enabled(LogArea area, LogLevel level) {
  return level == LogLevel::kWarning || debug_areas()[static_cast<size_t>(area)];
}

void log_line(LogArea area, LogLevel level, std::string_view text) {
  if (!log_enabled(area, level)) return;
  std::string line = level == LogLevel::kWarning ? "trelvanix-warning: " : "trelvanix-debug: ";
  line.append(log_area_name(area));
  line.append(": ");
  line.append(text);
  line.push_back('\n');
  // One write a line, so lines of several threads never interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace trelvanix::platform
