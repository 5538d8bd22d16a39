#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvanix::lib {

// Appends "[<ms since 1970>] <text>\n" to trelvanix-runtime.log in the data
// folder. Never fails: every failure is swallowed.
void write_runtime_log(std::string_view text);

// The line as written, for a given time (exposed for tests).
std::string format_runtime_log_line(int64_t seconds, uint32_t nanoseconds, std::string_view text);

}  // namespace trelvanix::lib
