#pragma once

#include <cstdint>
#include <variant>

#include "platform/error.hpp"
#include "platform/media/h264_encoder.hpp"
#include "platform/media/media_platform.hpp"

namespace trelvanix::platform::media {

// What an AAC stream is encoded with.
struct AacSettings {
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bitrate = 0;  // bits per second
};

// A stream of the file, typed: what the writer's encoders are opened with.
using StreamFormat = std::variant<H264Settings, AacSettings>;

// The stream a media type asks for (its major type, subtype and the values
// each needs), or why this writer cannot write it.
PlatformResult<StreamFormat> stream_format_of(const MediaType& target);

// Whether samples of `input` can be written to a stream of `format`: RGB32
// pictures of the stream's size, or 16-bit PCM at its rate and channels.
PlatformResult<void> check_input_type(const StreamFormat& format, const MediaType& input);

}  // namespace trelvanix::platform::media
