#pragma once

#include <string>
#include <string_view>

namespace trelvanix::platform::shell {

// The script the top document of a window gets before its own scripts: the
// shell's marker flag and internal bridge object, which carry calls to the
// native side and events back.
std::string bridge_script(std::string_view window_label);

// The script of the shell's isolated world in the top document, which alone
// reaches the page handler and tells the native side which document called.
std::string bridge_relay_script();

// The isolated world, its handler (in that world only) and the handler that
// every frame's own world sees, whose calls are all refused as remote.
inline constexpr std::string_view kBridgeWorld = "trelvanix-bridge";
inline constexpr std::string_view kPageMessageHandler = "trelvanixPage";
inline constexpr std::string_view kFrameMessageHandler = "trelvanix";
inline constexpr std::string_view kCallEvent = "trelvanix:call";

}  // namespace trelvanix::platform::shell
