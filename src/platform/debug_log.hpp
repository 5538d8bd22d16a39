#pragma once

#include <string_view>

namespace trelvanix::platform {

// The developer's log: with TRELVANIX_DEBUG=1 in the environment, one line per
// call on standard error ("trelvanix-debug: " and the text); off otherwise.
// What the engine did (the capture path, each fallback, the encoder's
// settings, a summary of every recording), never the runtime log's lines.
bool debug_log_enabled();
void debug_log(std::string_view text);

}  // namespace trelvanix::platform
