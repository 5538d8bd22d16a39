#include "graphics_capture/audio_timeline.hpp"

#include <algorithm>
#include <vector>

namespace trelvanix::graphics_capture {

AudioTimeline::AudioTimeline(int sources, Options options)
    : options_(options), sources_(static_cast<size_t>(std::max(sources, 1))) {}

void AudioTimeline::append(int source, std::span<const uint8_t> pcm, int64_t arrival_ns,
                           std::optional<int64_t> capture_ns) {
  Source& s = sources_.at(static_cast<size_t>(source));
  const int64_t count = static_cast<int64_t>(pcm.size() / 2);
  if (count == 0) return;
  const int64_t expected =
      capture_ns ? samples_at(*capture_ns) : samples_at(arrival_ns) - count;  // where it belongs
  int64_t end = s.start + static_cast<int64_t>(s.pending.size());

  // A stream's own samples follow each other. They are re-placed at once when the
  // source has clearly fallen behind (a stall); a time that would put them far
  // over this source's earlier sound is the estimate's error (sources that post
  // blocks ahead report their latency a whole block off); a small difference
  // that lasts (a monitor's timing settling after its start) is made good.
  const int64_t offset = expected - end;
  int64_t at = end;
  bool settled_later = false;
  if (!s.placed || offset > options_.resync_samples) {
    at = expected;
    s.window_open = false;
  } else if (offset >= -options_.resync_samples) {
    if (!s.window_open) {
      s.window_open = true;
      s.window_start_ns = arrival_ns;
      s.window_min = s.window_max = offset;
    }
    s.window_min = std::min(s.window_min, offset);
    s.window_max = std::max(s.window_max, offset);
    if (arrival_ns - s.window_start_ns >= options_.settle_ns) {
      if (s.window_min > options_.tolerance_samples) {
        at = end + s.window_min;
        settled_later = true;
      }
      if (s.window_max < -options_.tolerance_samples) {
        // Earlier: what this source holds that is not yet written gives way.
        const int64_t cut = std::min(-s.window_max, static_cast<int64_t>(s.pending.size()));
        s.pending.erase(s.pending.end() - static_cast<std::ptrdiff_t>(cut), s.pending.end());
        end -= cut;
        at = end + s.window_max + cut;
      }
      s.window_open = false;
    }
  }
  s.placed = true;
  s.reached = std::max(s.reached, at + count);

  int64_t skip = 0;
  if (at < written_) skip = written_ - at;  // that time is already in the file
  if (at + skip < end) skip = end - at;     // overlaps what this source already gave
  if (skip >= count) return;
  at += skip;

  if (s.pending.empty()) s.start = at;
  // A gap in this source: silence until its sound resumes. A source whose
  // times settled later lost nothing: the gap holds its sound just before
  // again, which is not heard as a break.
  int64_t gap = at - (s.start + static_cast<int64_t>(s.pending.size()));
  if (gap > 0 && settled_later && static_cast<int64_t>(s.pending.size()) >= gap) {
    const auto from = s.pending.end() - static_cast<std::ptrdiff_t>(gap);
    const std::vector<int16_t> again(from, s.pending.end());
    s.pending.insert(s.pending.end(), again.begin(), again.end());
  } else if (gap > 0) {
    s.pending.insert(s.pending.end(), static_cast<size_t>(gap), 0);
    s.silence += gap;
  }
  for (int64_t i = skip; i < count; ++i) {
    auto lo = static_cast<uint16_t>(pcm[static_cast<size_t>(2 * i)]);
    auto hi = static_cast<uint16_t>(pcm[static_cast<size_t>(2 * i + 1)]);
    s.pending.push_back(static_cast<int16_t>(lo | (hi << 8)));
  }
  // A burst far ahead of the clock: keep only the newest part.
  int64_t excess = static_cast<int64_t>(s.pending.size()) - options_.max_pending_samples;
  if (excess > 0) {
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(excess));
    s.start += excess;
  }
}

std::vector<uint8_t> AudioTimeline::take_until(int64_t now_ns, bool flush) {
  int64_t target = samples_at(now_ns) - (flush ? 0 : options_.latency_samples);
  if (!flush) {
    const int64_t longest = samples_at(now_ns) - options_.max_wait_samples;
    for (const Source& s : sources_) {
      if (s.placed && s.reached < target) target = std::max(s.reached, longest);
    }
  }
  if (target <= written_) return {};
  const int64_t count = target - written_;
  std::vector<int32_t> mix(static_cast<size_t>(count), 0);
  for (Source& s : sources_) {
    // What lies before the write position can no longer be placed.
    if (s.start < written_) {
      auto stale = static_cast<size_t>(
          std::min<int64_t>(written_ - s.start, static_cast<int64_t>(s.pending.size())));
      s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(stale));
      s.start = written_;
    }
    const int64_t silent_head = std::min(s.start - written_, count);
    const int64_t used = std::min(static_cast<int64_t>(s.pending.size()), count - silent_head);
    for (int64_t i = 0; i < used; ++i) {
      mix[static_cast<size_t>(silent_head + i)] += s.pending[static_cast<size_t>(i)];
    }
    s.silence += count - used;
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(used));
    s.start += used;
    if (s.pending.empty()) s.start = std::max(s.start, target);
  }
  written_ = target;
  std::vector<uint8_t> out(static_cast<size_t>(count) * 2);
  for (int64_t i = 0; i < count; ++i) {
    int32_t v = std::clamp(mix[static_cast<size_t>(i)], -32768, 32767);
    auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
    out[static_cast<size_t>(2 * i)] = static_cast<uint8_t>(u & 0xFF);
    out[static_cast<size_t>(2 * i + 1)] = static_cast<uint8_t>(u >> 8);
  }
  return out;
}

}  // namespace trelvanix::graphics_capture
