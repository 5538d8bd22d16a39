#pragma once

#include <array>
#include <functional>
#include <string>

#include "graphics_capture/capture_clock.hpp"
#include "graphics_capture/capture_items.hpp"
#include "media_foundation/mp4_encoder.hpp"
#include "platform/audio/core_audio.hpp"
#include "recording_records/recorder_commands.hpp"

namespace trelvanix::graphics_capture {

// What a recording runs against; tests put scripted back-ends and a clock in.
struct RecordingEnvironment {
  pc::CapturePlatform* capture = &pc::system_capture_platform();
  platform::audio::AudioSystem* audio = &platform::audio::default_audio_system();
  media_foundation::EncoderEnvironment encoder;
  CaptureClock* clock = &CaptureClock::system();
  // Whether the sound packets' capture times are on `clock` (true for the real clock).
  bool audio_times_on_clock = true;
  std::function<void()> lower_thread_priority;  // empty: the real one

  static RecordingEnvironment system() { return {}; }
};

// What a recording keeps count of, for tests and benchmarks.
struct RecordingCounters {
  uint64_t ticks = 0;
  uint64_t late_ticks = 0;  // ticks that started after their deadline
  uint64_t frames_converted = 0;
  uint64_t frames_dropped = 0;  // arrived but replaced by a newer one in the same tick
  uint64_t frames_written = 0;
  uint64_t frames_repeated = 0;  // written again: no new picture and no new strokes
  int64_t longest_gap_ns = 0;    // between two written frames, on the recording's clock
  uint64_t frames_held = 0;      // not of the size the crop was measured on: not converted
  int64_t audio_silence_samples = 0;
  // Per sound source, the microphone first, then the system sound.
  std::array<uint64_t, 2> audio_packets{};
  std::array<int64_t, 2> audio_silence_by_source{};
};

// The developer log's line of a recording that ended.
std::string recording_summary_line(const RecordingCounters& counters, bool microphone,
                                   bool system_sound);

// One whole recording of a monitor or window, on the calling thread: set-up,
// first frame, one frame per tick until Stop, the duration or a failure, and
// the finished MP4 file.
RecordingResult run_capture_recording(
    RecordingRequest request, RecordingLimits limits,
    const RecordingEnvironment& environment = RecordingEnvironment::system(),
    RecordingCounters* counters = nullptr);

// The loop the recorder thread runs.
RecordingResult run_recording_loop(RecordingRequest request, RecordingLimits limits);

// The output size and frame rate a source of this size records at.
struct OutputFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  bool operator==(const OutputFormat&) const = default;
};
OutputFormat recording_output_format(uint32_t source_width, uint32_t source_height,
                                     const std::string& quality_profile);

// A crop within 0.001 of the whole source in every value counts as none.
bool is_full_frame_crop(const CaptureCrop& crop);

// The body of record_selected_source: 5 s at 1080 lines and 30 frames per second.
RecordingResult record_selected_source_blocking(SourceKind kind, std::string source_id);

}  // namespace trelvanix::graphics_capture
