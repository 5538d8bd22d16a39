#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace trelvanix::platform::media {

// A failure of an FFmpeg call (a negative AVERROR) with the Windows code of
// the same meaning and FFmpeg's own message.
PlatformError av_error(int averror);

// A failure of a file call (errno).
PlatformError errno_error(int errnum);

// The Windows code for an errno value.
uint32_t hresult_for_errno(int errnum);

}  // namespace trelvanix::platform::media
