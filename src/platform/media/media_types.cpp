/*
 * Turns the media layer's attribute keys and GUID values into the Media Foundation constant names
 * they stand for, as text. Two independent switches do the lookup, with no shared state and no
 * call order to keep.
 */
#include "platform/media/media_types.hpp"

namespace trelvanix::platform::media {

// The view points at a string literal, so it stays valid for the whole run and callers may keep it
// without copying.
std::string_view attribute_name(AttributeKey key) {
  // No default label, so a compiler that checks enum switches can report an enumerator added
  // without a case.
  switch (key) {
    case AttributeKey::kReadwriteEnableHardwareTransforms:
      return "MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS";
    case AttributeKey::kLowLatency:
      return "MF_LOW_LATENCY";
    case AttributeKey::kMajorType:
      return "MF_MT_MAJOR_TYPE";
    case AttributeKey::kSubtype:
      return "MF_MT_SUBTYPE";
    case AttributeKey::kAvgBitrate:
      return "MF_MT_AVG_BITRATE";
    case AttributeKey::kInterlaceMode:
      return "MF_MT_INTERLACE_MODE";
    case AttributeKey::kFrameSize:
      return "MF_MT_FRAME_SIZE";
    case AttributeKey::kFrameRate:
      return "MF_MT_FRAME_RATE";
    case AttributeKey::kPixelAspectRatio:
      return "MF_MT_PIXEL_ASPECT_RATIO";
    case AttributeKey::kAudioBitsPerSample:
      return "MF_MT_AUDIO_BITS_PER_SAMPLE";
    case AttributeKey::kAudioSamplesPerSecond:
      return "MF_MT_AUDIO_SAMPLES_PER_SECOND";
    case AttributeKey::kAudioNumChannels:
      return "MF_MT_AUDIO_NUM_CHANNELS";
    case AttributeKey::kAudioAvgBytesPerSecond:
      return "MF_MT_AUDIO_AVG_BYTES_PER_SECOND";
    case AttributeKey::kAacPayloadType:
      return "MF_MT_AAC_PAYLOAD_TYPE";
    case AttributeKey::kAacAudioProfileLevelIndication:
      return "MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION";
    case AttributeKey::kAudioBlockAlignment:
      return "MF_MT_AUDIO_BLOCK_ALIGNMENT";
  }
  // Reached by a value with no case, such as an integer cast to the enum; callers get text, not a
  // failure.
  return "?";
}

// Names are spelled out by hand, not derived from the enumerators: kVideoFormatRgb32 gives
// "MFVideoFormat_RGB32", with different capitals.
std::string_view guid_name(Guid value) {
  switch (value) {
    case Guid::kMediaTypeVideo:
      return "MFMediaType_Video";
    case Guid::kMediaTypeAudio:
      return "MFMediaType_Audio";
    case Guid::kVideoFormatH264:
      return "MFVideoFormat_H264";
    case Guid::kVideoFormatRgb32:
      return "MFVideoFormat_RGB32";
    case Guid::kAudioFormatAac:
      return "MFAudioFormat_AAC";
    case Guid::kAudioFormatPcm:
      return "MFAudioFormat_PCM";
  }
  return "?";
}

}  // namespace trelvanix::platform::media
