#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "platform/recording_profiles.hpp"

namespace trelvanix::graphics_capture {

// Places the sound of up to two sources on the recording's clock (pauses left
// out), so the audio track stays in step with the picture: a source that starts
// late or stalls leaves silence, one that delivers a burst ahead of time is cut
// back, and nothing grows without bound. Samples are 16-bit mono at 48 kHz.
class AudioTimeline {
 public:
  static constexpr int64_t kSampleRate = platform::kAudioSampleRate;

  struct Options {
    // Sound newer than this is held back, in case the other source is late.
    int64_t latency_samples = kSampleRate / 5;  // 200 ms
    // A source whose sound has come before but not yet up to the allowance
    // (its server was kept waiting on a busy machine) holds the track back up
    // to this far behind the clock, so what it still sends finds its place.
    int64_t max_wait_samples = kSampleRate;  // 1 s
    // A source whose data falls further than this behind its clock is re-placed.
    int64_t resync_samples = kSampleRate / 10;  // 100 ms
    // A smaller disagreement that lasts `settle_ns` without once dropping below
    // this is corrected then; jitter comes and goes and is left alone.
    int64_t tolerance_samples = kSampleRate / 200;  // 5 ms
    int64_t settle_ns = 250'000'000;
    // The most a source may hold ahead of what was written: a whole block of a
    // source that posts seconds at once (module-sine-source: 2 s) and the allowance.
    int64_t max_pending_samples = 3 * kSampleRate;
  };

  explicit AudioTimeline(int sources) : AudioTimeline(sources, Options()) {}
  AudioTimeline(int sources, Options options);

  // PCM that source `source` delivered, which arrived at `arrival_ns` on the
  // recording's clock; `capture_ns`, when the stream knows it, is when its first
  // sample was taken on that clock (else the chunk is taken to end at its arrival).
  void append(int source, std::span<const uint8_t> pcm, int64_t arrival_ns,
              std::optional<int64_t> capture_ns = std::nullopt);

  // The track's samples from the last written position up to `now_ns` less the
  // latency allowance, or less up to the longest wait while a source that has
  // given sound is behind that (or exactly to `now_ns` when `flush`), each source's sound
  // or silence where it had none, mixed with saturation. Little-endian bytes.
  std::vector<uint8_t> take_until(int64_t now_ns, bool flush = false);

  int64_t written_samples() const { return written_; }
  int64_t pending_samples(int source) const {
    return static_cast<int64_t>(sources_[source].pending.size());
  }
  // Where the newest sound a source gave ends, on the track (its times say so).
  int64_t reached_samples(int source) const { return sources_[source].reached; }
  // Samples a source did not deliver in time and that became silence.
  int64_t silence_samples(int source) const { return sources_[source].silence; }

  static int64_t samples_at(int64_t ns) { return ns * kSampleRate / 1000000000; }

 private:
  struct Source {
    std::deque<int16_t> pending;  // samples starting at track position `start`
    int64_t start = 0;
    bool placed = false;  // received anything yet
    int64_t reached = 0;
    int64_t silence = 0;
    // Where the source's times put its chunks against where they follow on,
    // since `window_start_ns`: the smallest and largest difference, in samples.
    int64_t window_start_ns = 0;
    int64_t window_min = 0;
    int64_t window_max = 0;
    bool window_open = false;
  };

  Options options_;
  std::vector<Source> sources_;
  int64_t written_ = 0;
};

}  // namespace trelvanix::graphics_capture
