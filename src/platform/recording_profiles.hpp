#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace trelvanix::platform {

// The quality profiles a recording can ask for, and everything that follows
// from one: the loop's output size and rate, the encoder's bitrate and preset.
struct RecordingProfile {
  std::string_view name;  // the pages' `qualityProfile` value
  uint32_t height;        // output lines at most; a smaller source is never enlarged
  uint32_t fps;
  uint32_t video_bitrate;  // H.264 bits per second
  // 1080 lines at 60 frames keep real time on a 2-core machine next to the
  // capture; 720 lines at 30 get the best picture measured
  // (bench/encoder_throughput.cpp).
  std::string_view x264_preset;
};

inline constexpr std::array<RecordingProfile, 3> kRecordingProfiles{{
    {"720-30", 720, 30, 6'000'000, "fast"},
    {"1080-30", 1080, 30, 10'000'000, "veryfast"},
    {"1080-60", 1080, 60, 18'000'000, "ultrafast"},
}};

// A stream of 30 frames with more than 1080 lines (no profile records one).
inline constexpr uint32_t kTallVideoBitrate = 14'000'000;

// Sample rate of both sound streams and of the AAC track.
inline constexpr uint32_t kAudioSampleRate = 48000;

// The profile of a name; any other name records as the first, the default.
constexpr const RecordingProfile& recording_profile(std::string_view name) {
  for (const auto& p : kRecordingProfiles) {
    if (p.name == name) return p;
  }
  return kRecordingProfiles[0];
}

// The profile a stream of this height and rate belongs to: any rate above 30
// is the 60-frame profile, else the smallest height that holds it; none for
// 30 frames above the tallest profile.
constexpr const RecordingProfile* profile_of_stream(uint32_t height, uint32_t fps) {
  if (fps > 30) return &kRecordingProfiles[2];
  for (const auto& p : kRecordingProfiles) {
    if (p.fps == 30 && height <= p.height) return &p;
  }
  return nullptr;
}

}  // namespace trelvanix::platform
