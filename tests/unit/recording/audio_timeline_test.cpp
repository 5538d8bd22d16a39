#include <gtest/gtest.h>

#include <cstring>

#include "graphics_capture/audio_timeline.hpp"

namespace trelvanix::graphics_capture {
namespace {

constexpr int64_t kMs = 1000000;

std::vector<uint8_t> pcm(int64_t samples, int16_t value) {
  std::vector<uint8_t> out(static_cast<size_t>(samples) * 2);
  for (int64_t i = 0; i < samples; ++i) {
    auto u = static_cast<uint16_t>(value);
    out[2 * i] = u & 0xFF;
    out[2 * i + 1] = u >> 8;
  }
  return out;
}

std::vector<int16_t> samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Runs a timeline tick by tick for `duration_ms`: each source gives 10 ms of
// `value` every 10 ms while `active(source, t_ms)` says so.
std::vector<int16_t> run(AudioTimeline& timeline, int64_t duration_ms,
                         const std::function<int16_t(int, int64_t)>& value, int sources) {
  std::vector<int16_t> track;
  for (int64_t t = 10; t <= duration_ms; t += 10) {
    for (int s = 0; s < sources; ++s) {
      int16_t v = value(s, t);
      if (v != 0) timeline.append(s, pcm(480, v), t * kMs);
    }
    auto out = samples(timeline.take_until(t * kMs));
    track.insert(track.end(), out.begin(), out.end());
  }
  return track;
}

TEST(AudioTimeline, OneSourceInRealTimeComesOutWholeAfterTheLatencyAllowance) {
  AudioTimeline timeline(1);
  auto track = run(
      timeline, 1000, [](int, int64_t) -> int16_t { return 7; }, 1);
  EXPECT_EQ(static_cast<int64_t>(track.size()), AudioTimeline::samples_at(800 * kMs));
  EXPECT_EQ(std::count(track.begin(), track.end(), 7), static_cast<long>(track.size()));
  auto rest = samples(timeline.take_until(1000 * kMs, true));
  EXPECT_EQ(timeline.written_samples(), 48000);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 7), static_cast<long>(rest.size()));
}

TEST(AudioTimeline, ALateSourceIsSilenceUntilItStartsAndThenInStep) {
  AudioTimeline timeline(2);
  // Source 1 starts delivering at 1.5 s; its sound belongs there, not at 0.
  auto track = run(
      timeline, 3000,
      [](int s, int64_t t) -> int16_t { return s == 0 ? 100 : (t > 1500 ? 1000 : 0); }, 2);
  auto flushed = samples(timeline.take_until(3000 * kMs, true));
  track.insert(track.end(), flushed.begin(), flushed.end());
  ASSERT_EQ(static_cast<int64_t>(track.size()), 3 * 48000);
  const int64_t switch_at = AudioTimeline::samples_at(1500 * kMs);
  EXPECT_EQ(track[switch_at - 1], 100);
  EXPECT_EQ(track[switch_at], 1100);
  EXPECT_EQ(track.back(), 1100);
  EXPECT_EQ(timeline.silence_samples(1), switch_at);
}

TEST(AudioTimeline, AStallBecomesSilenceAndTheRestStaysInPlace) {
  AudioTimeline timeline(2);
  auto track = run(
      timeline, 3000,
      [](int s, int64_t t) -> int16_t {
        if (s == 0) return 1;
        return (t > 1000 && t <= 2000) ? 0 : 50;
      },
      2);
  auto flushed = samples(timeline.take_until(3000 * kMs, true));
  track.insert(track.end(), flushed.begin(), flushed.end());
  const int64_t a = AudioTimeline::samples_at(1000 * kMs),
                b = AudioTimeline::samples_at(2000 * kMs);
  EXPECT_EQ(track[a - 1], 51);
  EXPECT_EQ(track[a], 1);
  EXPECT_EQ(track[b - 1], 1);
  EXPECT_EQ(track[b], 51);
  // The other source never waited: its buffer stayed small throughout.
  EXPECT_LE(timeline.pending_samples(0), 48000 / 5 + 480);
}

TEST(AudioTimeline, SoundThatComesLateByItsOwnTimesFindsItsPlaceUpToTheLongestWait) {
  // Source 1's server is kept waiting: its sound comes in bursts, each part
  // stamped with when it was heard, `lag_ms` behind the clock.
  for (int64_t lag_ms : {300, 900, 1500}) {
    SCOPED_TRACE(lag_ms);
    AudioTimeline timeline(2);
    std::vector<int16_t> track;
    for (int64_t t = 10; t <= 4000; t += 10) {
      timeline.append(0, pcm(480, 1), t * kMs, (t - 10) * kMs);
      // Every 100 ms, what was heard up to `lag_ms` ago arrives at once.
      if (t % 100 == 0 && t > lag_ms) {
        for (int64_t at = std::max<int64_t>(0, t - lag_ms - 100); at < t - lag_ms; at += 10) {
          timeline.append(1, pcm(480, 20), t * kMs, at * kMs);
        }
      }
      auto out = samples(timeline.take_until(t * kMs));
      track.insert(track.end(), out.begin(), out.end());
    }
    // Its first burst comes at `first`; the track before that, less the
    // allowance, was written without it.
    const int64_t first = (lag_ms / 100 + 1) * 100;
    const auto from = static_cast<size_t>(AudioTimeline::samples_at((first - 190) * kMs));
    ASSERT_GT(track.size(), from);
    const auto placed =
        std::count(track.begin() + static_cast<std::ptrdiff_t>(from), track.end(), 21);
    const auto span = static_cast<long>(track.size() - from);
    if (lag_ms < 1000) {
      // Within the wait: from there on none of its sound is lost.
      EXPECT_EQ(placed, span);
    } else {
      // Beyond it, the track goes on, never more than that behind the clock.
      EXPECT_GE(static_cast<int64_t>(track.size()), AudioTimeline::samples_at(2990 * kMs));
    }
  }
}

TEST(AudioTimeline, ASourceThatNeverDeliversKeepsBuffersBounded) {
  AudioTimeline timeline(2);
  auto track = run(
      timeline, 10000, [](int s, int64_t) -> int16_t { return s == 0 ? 3 : 0; }, 2);
  EXPECT_EQ(static_cast<int64_t>(track.size()), AudioTimeline::samples_at(9800 * kMs));
  EXPECT_LE(timeline.pending_samples(0), 48000 / 5 + 480);
  EXPECT_EQ(timeline.pending_samples(1), 0);
}

TEST(AudioTimeline, ABurstBeforeTheStartIsCutToTheRecordingsTime) {
  AudioTimeline timeline(1);
  // 1.3 s delivered at once, 50 ms into the recording: only its last 50 ms belong.
  timeline.append(0, pcm(AudioTimeline::samples_at(1300 * kMs), 9), 50 * kMs);
  auto out = samples(timeline.take_until(50 * kMs, true));
  EXPECT_EQ(static_cast<int64_t>(out.size()), AudioTimeline::samples_at(50 * kMs));
  EXPECT_EQ(std::count(out.begin(), out.end(), 9), static_cast<long>(out.size()));
  EXPECT_EQ(timeline.pending_samples(0), 0);
}

TEST(AudioTimeline, MixSaturates) {
  AudioTimeline timeline(2);
  timeline.append(0, pcm(4, 32767), 0, 0);
  timeline.append(1, pcm(4, 1), 0, 0);
  auto a =
      samples(timeline.take_until(AudioTimeline::samples_at(0) + 4 * 1000000000LL / 48000, true));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0], 32767);
  AudioTimeline negative(2);
  negative.append(0, pcm(4, -32768), 0, 0);
  negative.append(1, pcm(4, -1), 0, 0);
  EXPECT_EQ(samples(negative.take_until(4 * 1000000000LL / 48000 + 1, true))[0], -32768);
}

TEST(AudioTimeline, JitterWithinTheAllowanceStaysContiguous) {
  AudioTimeline timeline(1);
  // Chunks arrive 0..30 ms late at random-looking offsets: the sound stays gapless.
  int64_t offsets[] = {0, 25, 5, 30, 10, 0, 20};
  int64_t t = 0;
  for (int i = 0; i < 70; ++i) {
    t += 10;
    timeline.append(0, pcm(480, 5), (t + offsets[i % 7]) * kMs);
  }
  auto out = samples(timeline.take_until(t * kMs, true));
  EXPECT_EQ(std::count(out.begin(), out.end(), 5), static_cast<long>(out.size()));
}

TEST(AudioTimeline, BlocksPostedAheadWithTimesABlockEarlyStayWhole) {
  // Like module-sine-source: 2 s posted at once every 2 s; after the first block
  // the stream's times say each block began 2 s before it really did.
  AudioTimeline timeline(1);
  std::vector<int16_t> track;
  const int64_t block = 2 * 48000;
  for (int64_t t = 0; t <= 6000; t += 10) {
    if (t % 2000 == 0 && t < 6000) {
      const int64_t claimed = t == 0 ? 0 : (t - 2000) * kMs;
      timeline.append(0, pcm(block, 11), t * kMs, claimed);
    }
    auto out = samples(timeline.take_until(t * kMs));
    track.insert(track.end(), out.begin(), out.end());
  }
  auto rest = samples(timeline.take_until(6000 * kMs, true));
  track.insert(track.end(), rest.begin(), rest.end());
  ASSERT_EQ(static_cast<int64_t>(track.size()), 3 * block);
  EXPECT_EQ(std::count(track.begin(), track.end(), 11), 3 * block);
  EXPECT_EQ(timeline.silence_samples(0), 0);
}

TEST(AudioTimeline, ALastingSmallOffsetIsMadeGood) {
  // A source first placed by times that then settle 60 ms later (or earlier):
  // after a while its sound is where its times say, within a few samples.
  for (int64_t shift_ms : {60, -60}) {
    AudioTimeline timeline(1);
    std::vector<int16_t> track;
    int64_t position = 0;  // samples the source has delivered
    for (int64_t t = 10; t <= 2000; t += 10) {
      const int64_t claimed = (t < 500 ? 0 : shift_ms) * kMs + position * 1000000000 / 48000;
      timeline.append(0, pcm(480, static_cast<int16_t>(t / 10)), (t + 20) * kMs, claimed);
      position += 480;
      auto out = samples(timeline.take_until(t * kMs));
      track.insert(track.end(), out.begin(), out.end());
    }
    // The chunk delivered at 1.5 s starts where its times say.
    const int64_t at = AudioTimeline::samples_at((1490 + shift_ms) * kMs);
    ASSERT_GT(static_cast<int64_t>(track.size()), at + 480);
    EXPECT_EQ(track[at + 1], 150) << shift_ms;
    EXPECT_EQ(track[at + 478], 150) << shift_ms;
  }
}

}  // namespace
}  // namespace trelvanix::graphics_capture
