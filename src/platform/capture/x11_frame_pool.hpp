#pragma once

#include <memory>

#include "platform/capture/graphics_capture.hpp"

namespace trelvanix::platform::capture {

// A free-threaded frame pool of up to `buffers` capture buffers of `size`;
// its session follows an X11 capture item.
PlatformResult<std::unique_ptr<CaptureFramePool>> create_x11_frame_pool(int32_t buffers,
                                                                        SizeInt32 size);

}  // namespace trelvanix::platform::capture
