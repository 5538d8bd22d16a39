#pragma once

#include <cstdint>
#include <vector>

#include "platform/error.hpp"

namespace trelvanix::platform::capture {

// The capture handles (XRandR name atoms) of the monitors, in the server's order.
PlatformResult<std::vector<int64_t>> capture_monitor_handles();

}  // namespace trelvanix::platform::capture
