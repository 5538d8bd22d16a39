#pragma once

#include <string>
#include <string_view>

namespace trelvanix::platform::shell {

// The script every page of a window gets before its own scripts: the shell's
// marker flag and internal bridge object, which carry calls to the native
// side and events back.
std::string bridge_script(std::string_view window_label);

}  // namespace trelvanix::platform::shell
