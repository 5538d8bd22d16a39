/*
 * Scales one BGRA picture into another through libswscale. The context is built on the first call
 * and carried over to the next, so a run of pictures with the same sizes pays for its set-up once.
 * Caller-owned memory is read and written in place, and a refusal by the library comes back as a
 * failure result.
 */
#include "platform/capture/sws_scaler.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace trelvanix::platform::capture {

SwsScaler::~SwsScaler() { sws_freeContext(context_); }

PlatformResult<void> SwsScaler::scale(const uint8_t* source, uint32_t source_pitch,
                                      uint32_t source_width, uint32_t source_height,
                                      uint8_t* destination, uint32_t destination_pitch,
                                      uint32_t destination_width, uint32_t destination_height) {
  // Both sides must fit for area averaging: 1920 x 1080 to 1280 x 720 averages, while 1280 x 1200
  // grows in height and goes bilinear. Equal sizes count as shrinking.
  const bool shrinks = destination_width <= source_width && destination_height <= source_height;
  // Full chroma on both sides: swscale scales RGB through YUV, and the default
  // halves the chroma, which smears coloured edges.
  const int flags = (shrinks ? SWS_AREA : SWS_BILINEAR) | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
  // Returns the old context when nothing changed; otherwise frees it and builds another. The
  // result must replace context_ even when null, or the destructor would free the old one twice.
  context_ = sws_getCachedContext(context_, static_cast<int>(source_width),
                                  static_cast<int>(source_height), AV_PIX_FMT_BGRA,
                                  static_cast<int>(destination_width),
                                  static_cast<int>(destination_height), AV_PIX_FMT_BGRA, flags,
                                  nullptr, nullptr, nullptr);
  if (context_ == nullptr) {
    return platform_failure(hresult::kInvalidArg, "O libswscale recusou as dimensões da escala");
  }
  // Packed BGRA is a single plane, so the other three entries stay empty.
  const uint8_t* const source_planes[4] = {source, nullptr, nullptr, nullptr};
  const int source_strides[4] = {static_cast<int>(source_pitch), 0, 0, 0};
  uint8_t* const destination_planes[4] = {destination, nullptr, nullptr, nullptr};
  const int destination_strides[4] = {static_cast<int>(destination_pitch), 0, 0, 0};
  // The whole picture goes in as one slice starting at row 0.
  int rows = sws_scale(context_, source_planes, source_strides, 0, static_cast<int>(source_height),
                       destination_planes, destination_strides);
  if (rows < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rows, text, sizeof text);
    return platform_failure(hresult::kFail, text);
  }
  return {};
}

}  // namespace trelvanix::platform::capture
