#pragma once

namespace trelvanix::platform {

// The desktop runs a Wayland session (XDG_SESSION_TYPE=wayland, or a Wayland
// display named): X11 programs there live in XWayland, which sees neither the
// screen nor the native windows.
bool wayland_session();

}  // namespace trelvanix::platform
