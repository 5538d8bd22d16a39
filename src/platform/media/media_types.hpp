#pragma once

#include <cstdint>
#include <string_view>

namespace trelvanix::platform::media {

// Keys of the values a writer's attributes and its media types carry, after the
// sink writer's attribute names.
enum class AttributeKey {
  kReadwriteEnableHardwareTransforms,  // MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS
  kLowLatency,                         // MF_LOW_LATENCY
  kMajorType,                          // MF_MT_MAJOR_TYPE (guid)
  kSubtype,                            // MF_MT_SUBTYPE (guid)
  kAvgBitrate,                         // MF_MT_AVG_BITRATE
  kInterlaceMode,                      // MF_MT_INTERLACE_MODE
  kFrameSize,                          // MF_MT_FRAME_SIZE (width << 32 | height)
  kFrameRate,                          // MF_MT_FRAME_RATE (numerator << 32 | denominator)
  kPixelAspectRatio,                   // MF_MT_PIXEL_ASPECT_RATIO
  kAudioBitsPerSample,                 // MF_MT_AUDIO_BITS_PER_SAMPLE
  kAudioSamplesPerSecond,              // MF_MT_AUDIO_SAMPLES_PER_SECOND
  kAudioNumChannels,                   // MF_MT_AUDIO_NUM_CHANNELS
  kAudioAvgBytesPerSecond,             // MF_MT_AUDIO_AVG_BYTES_PER_SECOND
  kAacPayloadType,                     // MF_MT_AAC_PAYLOAD_TYPE
  kAacAudioProfileLevelIndication,     // MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION
  kAudioBlockAlignment,                // MF_MT_AUDIO_BLOCK_ALIGNMENT
};

// The guid values a major type or subtype takes.
enum class Guid {
  kMediaTypeVideo,    // MFMediaType_Video
  kMediaTypeAudio,    // MFMediaType_Audio
  kVideoFormatH264,   // MFVideoFormat_H264
  kVideoFormatRgb32,  // MFVideoFormat_RGB32: 4 bytes a pixel B, G, R, X; bottom row first
  kAudioFormatAac,    // MFAudioFormat_AAC
  kAudioFormatPcm,    // MFAudioFormat_PCM
};

// The attribute's name as the sink writer spells it (logs and test records).
std::string_view attribute_name(AttributeKey key);
std::string_view guid_name(Guid value);

inline constexpr uint32_t kInterlaceProgressive = 2;  // MFVideoInterlace_Progressive

// A pair packed into one 64-bit value, the first number in the upper half.
constexpr uint64_t pack_pair(uint32_t first, uint32_t second) {
  return (static_cast<uint64_t>(first) << 32) | second;
}
constexpr uint32_t pair_first(uint64_t packed) {
  return static_cast<uint32_t>(packed >> 32);
}
constexpr uint32_t pair_second(uint64_t packed) {
  return static_cast<uint32_t>(packed);
}

// Media times and durations count 100-ns units.
inline constexpr int64_t kTicksPerSecond = 10'000'000;

// Codes of the media platform's own failures, with their Windows meaning.
namespace media_error {
inline constexpr uint32_t kBufferTooSmall = 0xC00D36B1;       // MF_E_BUFFERTOOSMALL
inline constexpr uint32_t kInvalidRequest = 0xC00D36B2;       // MF_E_INVALIDREQUEST
inline constexpr uint32_t kInvalidStreamNumber = 0xC00D36B3;  // MF_E_INVALIDSTREAMNUMBER
inline constexpr uint32_t kInvalidMediaType = 0xC00D36B4;     // MF_E_INVALIDMEDIATYPE
inline constexpr uint32_t kNotInitialized = 0xC00D36B6;       // MF_E_NOT_INITIALIZED
inline constexpr uint32_t kInvalidTimestamp = 0xC00D36C0;     // MF_E_INVALID_TIMESTAMP
inline constexpr uint32_t kNoSampleTimestamp = 0xC00D36C8;    // MF_E_NO_SAMPLE_TIMESTAMP
inline constexpr uint32_t kNoSampleDuration = 0xC00D36C9;     // MF_E_NO_SAMPLE_DURATION
inline constexpr uint32_t kAttributeNotFound = 0xC00D36E6;    // MF_E_ATTRIBUTENOTFOUND
inline constexpr uint32_t kInvalidFileFormat = 0xC00D36BE;    // MF_E_INVALID_FILE_FORMAT
inline constexpr uint32_t kUnsupportedByteStreamType =
    0xC00D36C4;                                                  // MF_E_UNSUPPORTED_BYTESTREAM_TYPE
inline constexpr uint32_t kPlatformNotInitialized = 0xC00D36B0;  // MF_E_PLATFORM_NOT_INITIALIZED
inline constexpr uint32_t kCodecNotFound = 0xC00D5212;           // MF_E_TOPO_CODEC_NOT_FOUND
inline constexpr uint32_t kPointer = 0x80004003;                 // E_POINTER
}  // namespace media_error

}  // namespace trelvanix::platform::media
