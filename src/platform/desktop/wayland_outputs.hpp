#pragma once

// The outputs (monitors) of a Wayland compositor, read once per call from the
// core wl_output and, where the compositor has it, xdg-output (names and the
// layout's coordinates).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace trelvanix::platform::desktop {

struct WaylandOutput {
  // Derived from the name, so the same monitor keeps its handle between
  // connections; never 0.
  int64_t handle = 0;
  std::string name;               // "HEADLESS-1", "DP-2"...
  std::string description;        // the maker's words, if given
  int32_t x = 0, y = 0;           // in the layout
  int32_t width = 0, height = 0;  // the mode's pixels
};

// The handle of the output of this name.
int64_t wayland_output_handle(const std::string& name);

// The outputs of the compositor at $WAYLAND_DISPLAY, in the compositor's order.
PlatformResult<std::vector<WaylandOutput>> wayland_outputs();

}  // namespace trelvanix::platform::desktop
