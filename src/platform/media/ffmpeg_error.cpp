/*
 * Translates errno values and FFmpeg error codes into a PlatformError that pairs a Windows-style
 * code with a readable message. FFmpeg errors that wrap an errno are unwrapped and go through the
 * same table as plain file errors, so both report one cause with one code.
 */
#include "platform/media/ffmpeg_error.hpp"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "platform/media/media_types.hpp"

namespace trelvanix::platform::media {

namespace {

constexpr uint32_t from_win32(uint32_t code) {
  // Keeps the Win32 code in the low 16 bits: 112 gives 0x80070070.
  return 0x80070000u | code;
}

}  // namespace

uint32_t hresult_for_errno(int errnum) {
  switch (errnum) {
    case ENOMEM:
      return hresult::kOutOfMemory;
    case EACCES:
    case EPERM:
    case EISDIR:
      return hresult::kAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return from_win32(3);  // ERROR_PATH_NOT_FOUND
    case ENOSPC:
    case EDQUOT:
      return from_win32(112);  // ERROR_DISK_FULL
    case EROFS:
      return from_win32(19);  // ERROR_WRITE_PROTECT
    case EIO:
      return from_win32(29);  // ERROR_WRITE_FAULT
    case ENAMETOOLONG:
      return from_win32(206);  // ERROR_FILENAME_EXCED_RANGE
    case EINVAL:
      return hresult::kInvalidArg;
    default:
      return hresult::kFail;
  }
}

PlatformError errno_error(int errnum) {
  char buffer[256];
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return PlatformError{hresult_for_errno(errnum), message};
}

PlatformError av_error(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, text, sizeof text);
  uint32_t code = hresult::kFail;
  if (averror == AVERROR_ENCODER_NOT_FOUND) {
    code = media_error::kCodecNotFound;
  } else if (averror == AVERROR_MUXER_NOT_FOUND) {
    code = media_error::kInvalidFileFormat;
  } else if (averror < 0 && averror > -4096) {
    // Wrapped errno values are small negatives, while FFmpeg's own tags lie far below -4096 and
    // keep kFail unless matched above. AVERROR(ENOSPC), -28 on Linux, becomes 28 and then
    // 0x80070070.
    code = hresult_for_errno(AVUNERROR(averror));
  }
  return PlatformError{code, text};
}

}  // namespace trelvanix::platform::media
