#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/h264_encoder.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace trelvanix::testing {

// An encoder used only for its conversion to YUV, and pictures of its size.
class YuvConverter {
 public:
  YuvConverter(uint32_t width, uint32_t height) {
    platform::media::H264Settings settings;
    settings.width = width;
    settings.height = height;
    settings.bitrate = 1'000'000;
    settings.preset = "ultrafast";
    settings.threads = 1;
    if (auto opened = platform::media::H264Encoder::open(settings)) encoder_ = std::move(*opened);
  }
  explicit operator bool() const { return encoder_ != nullptr; }
  const platform::media::H264Encoder& encoder() const { return *encoder_; }

  struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
  };
  using Picture = std::unique_ptr<AVFrame, FrameFree>;
  Picture picture() const { return Picture(encoder_->new_picture().value_or(nullptr)); }

 private:
  std::unique_ptr<platform::media::H264Encoder> encoder_;
};

// The Y, U and V bytes of a 4:2:0 picture, row after row, without the
// padding at the ends of its rows.
inline std::vector<uint8_t> yuv_planes(const AVFrame& picture) {
  std::vector<uint8_t> out;
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? picture.height : picture.height / 2;
    const int bytes = plane == 0 ? picture.width : picture.width / 2;
    for (int r = 0; r < rows; ++r) {
      const uint8_t* line = picture.data[plane] + ptrdiff_t(r) * picture.linesize[plane];
      out.insert(out.end(), line, line + bytes);
    }
  }
  return out;
}

}  // namespace trelvanix::testing
