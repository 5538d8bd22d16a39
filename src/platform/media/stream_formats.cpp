/*
 * Turns the attributes of a media type into typed encoder settings and tests whether input samples
 * fit them. The major type and subtype pick the H.264 or the AAC reader, which fetches its values,
 * refuses absent or out-of-range ones and returns one alternative of the variant. The input check
 * then takes that variant and compares a second media type with it. Nothing is kept between calls,
 * and every refusal carries the same error code with its own text.
 */
#include "platform/media/stream_formats.hpp"

#include <string>

#include "platform/media/media_types.hpp"

namespace trelvanix::platform::media {

namespace {

// Returns the bare error, which converts to a result of either kind, so the functions that yield
// settings and the check that yields nothing share it.
std::unexpected<PlatformError> invalid_type(std::string what) {
  return platform_failure(media_error::kInvalidMediaType,
                          "The media type is not supported: " + what);
}

PlatformResult<StreamFormat> video_format_of(const MediaType& target) {
  auto size = target.get_uint64(AttributeKey::kFrameSize);
  auto rate = target.get_uint64(AttributeKey::kFrameRate);
  auto bitrate = target.get_uint32(AttributeKey::kAvgBitrate);
  // Tested before any value is dereferenced below: an absent attribute ends here.
  if (!size || !rate || !bitrate)
    return invalid_type("frame size, frame rate and bitrate are required");
  // An absent interlace mode passes as progressive; a value that is present must say so.
  if (auto interlace = target.get_uint32(AttributeKey::kInterlaceMode);
      interlace && *interlace != kInterlaceProgressive) {
    return invalid_type("interlaced video");
  }
  H264Settings v;
  v.width = pair_first(*size);
  v.height = pair_second(*size);
  v.fps_numerator = pair_first(*rate);
  v.fps_denominator = pair_second(*rate);
  v.bitrate = *bitrate;
  // Each side must be even and from 2 to 16384: 1920 × 1080 passes, 1919 × 1080 does not. A side
  // above the limit gets the same text as an odd one.
  if (v.width == 0 || v.height == 0 || v.width % 2 != 0 || v.height % 2 != 0 || v.width > 16384 ||
      v.height > 16384) {
    return invalid_type("a frame size that is not even and positive");
  }
  if (v.fps_numerator == 0 || v.fps_denominator == 0 ||
      v.fps_numerator > 1000 * v.fps_denominator) {
    return invalid_type("a frame rate out of range");
  }
  if (v.bitrate == 0) return invalid_type("a bitrate of 0");
  return v;
}

PlatformResult<StreamFormat> audio_format_of(const MediaType& target) {
  auto rate = target.get_uint32(AttributeKey::kAudioSamplesPerSecond);
  auto channels = target.get_uint32(AttributeKey::kAudioNumChannels);
  auto bits = target.get_uint32(AttributeKey::kAudioBitsPerSample);
  auto bytes_per_second = target.get_uint32(AttributeKey::kAudioAvgBytesPerSecond);
  if (!rate || !channels || !bits || !bytes_per_second) {
    return invalid_type("sample rate, channels, bits and bytes per second are required");
  }
  // The payload type is optional: absent counts as raw, the same as 0.
  if (auto payload = target.get_uint32(AttributeKey::kAacPayloadType); payload && *payload != 0) {
    return invalid_type("AAC other than raw");
  }
  if (*bits != 16 || *channels < 1 || *channels > 2 || *rate < 8000 || *rate > 96000 ||
      *bytes_per_second == 0 || *bytes_per_second > 64000) {
    return invalid_type("an AAC format out of range");
  }
  // The media type counts bytes, the settings bits: 24000 bytes per second become 192000. The
  // limit of 64000 above keeps the product at 512000 at most, far from overflowing 32 bits.
  return AacSettings{*rate, *channels, *bytes_per_second * 8};
}

}  // namespace

PlatformResult<StreamFormat> stream_format_of(const MediaType& target) {
  auto major = target.get_guid(AttributeKey::kMajorType);
  if (!major) return invalid_type("no major type");
  auto subtype = target.get_guid(AttributeKey::kSubtype);
  if (!subtype) return invalid_type("no subtype");
  if (*major == Guid::kMediaTypeVideo) {
    if (*subtype != Guid::kVideoFormatH264) return invalid_type("video other than H.264");
    return video_format_of(target);
  }
  if (*major == Guid::kMediaTypeAudio) {
    if (*subtype != Guid::kAudioFormatAac) return invalid_type("audio other than AAC");
    return audio_format_of(target);
  }
  return invalid_type("a major type other than video or audio");
}

PlatformResult<void> check_input_type(const StreamFormat& format, const MediaType& input) {
  auto major = input.get_guid(AttributeKey::kMajorType);
  auto subtype = input.get_guid(AttributeKey::kSubtype);
  if (!major || !subtype) return invalid_type("no major type or subtype");
  if (const auto* video = std::get_if<H264Settings>(&format)) {
    if (*major != Guid::kMediaTypeVideo || *subtype != Guid::kVideoFormatRgb32) {
      return invalid_type("video input other than RGB32");
    }
    // A missing frame size is refused, not taken from the stream. The input's frame rate is not
    // compared.
    auto size = input.get_uint64(AttributeKey::kFrameSize);
    if (!size || pair_first(*size) != video->width || pair_second(*size) != video->height) {
      return invalid_type("an input frame size other than the stream's");
    }
    return {};
  }
  // With the video alternative ruled out above, AAC is the one left, so this get finds its type.
  const auto& audio = std::get<AacSettings>(format);
  if (*major != Guid::kMediaTypeAudio || *subtype != Guid::kAudioFormatPcm) {
    return invalid_type("audio input other than PCM");
  }
  auto rate = input.get_uint32(AttributeKey::kAudioSamplesPerSecond);
  auto channels = input.get_uint32(AttributeKey::kAudioNumChannels);
  auto bits = input.get_uint32(AttributeKey::kAudioBitsPerSample);
  if (!rate || !channels || !bits || *rate != audio.sample_rate || *channels != audio.channels ||
      *bits != 16) {
    return invalid_type("PCM other than 16-bit at the stream's rate and channels");
  }
  // Checked only when given. At 2 bytes a sample, mono needs 2 and stereo 4, so padded frames are
  // refused.
  if (auto align = input.get_uint32(AttributeKey::kAudioBlockAlignment);
      align && *align != 2 * audio.channels) {
    return invalid_type("a block alignment other than one sample of every channel");
  }
  return {};
}

}  // namespace trelvanix::platform::media
