#pragma once

#include <string_view>

namespace trelvanix::platform {

// The developer's log: one line a call on standard error, by area (a debug
// category) and level. What the engine did (the capture path, each fallback,
// the encoder's settings, a summary of every recording) and what went wrong
// without ending anything; never the runtime log's lines, nor the fatal
// messages a user is shown.
//
// Warnings are always written ("trelvanix-warning: AREA: text"). Debug lines
// ("trelvanix-debug: AREA: text") only for the areas TRELVANIX_DEBUG names:
// "1" or "all" for every area, else a comma-separated list of area names
// ("capture,encoder").
enum class LogArea { kCapture, kEncoder, kRecording, kScaler, kShell, kRuntime, kX11 };
enum class LogLevel { kWarning, kDebug };

// The area's name in the log and in TRELVANIX_DEBUG.
std::string_view log_area_name(LogArea area);
// Whether a line of that area and level is written: ask before building a
// costly text.
bool log_enabled(LogArea area, LogLevel level = LogLevel::kDebug);
void log_line(LogArea area, LogLevel level, std::string_view text);

inline void debug_log(LogArea area, std::string_view text) {
  log_line(area, LogLevel::kDebug, text);
}
inline void warning_log(LogArea area, std::string_view text) {
  log_line(area, LogLevel::kWarning, text);
}

// The decision for one TRELVANIX_DEBUG value, apart from the environment.
bool debug_areas_include(std::string_view setting, LogArea area);

}  // namespace trelvanix::platform
