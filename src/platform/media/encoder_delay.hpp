#pragma once

#include <chrono>

namespace trelvanix::platform::media {

// How long a picture may take from the writer to the file. x264's lookahead
// holds a count of pictures; on a starved machine they come a few a second,
// and that count becomes seconds that a killed recording loses. So the
// encoder drops its lookahead when a picture has waited too long, and takes
// it back once pictures come fast enough again for a while.
struct DelayPolicy {
  using Duration = std::chrono::steady_clock::duration;
  // A picture still not in the file after this drops the lookahead: with the
  // open fragment, a kill then loses under a second.
  Duration max_wait = std::chrono::milliseconds(600);
  // The lookahead comes back when the pictures lately would wait this long
  // at most with it: at 30 frames a second with the queue and two frame
  // threads, 300 ms.
  Duration restore_wait = std::chrono::milliseconds(400);
  // And not sooner than this after it was dropped: each change costs a key
  // frame.
  Duration settle = std::chrono::seconds(10);
};

enum class LookaheadChange { kKeep, kDrop, kRestore };

// waited: how long the oldest picture not yet in the file has waited since it
// was handed over. interval: the mean time between pictures lately (zero:
// not known yet). pictures: how many pictures one waits behind with the
// lookahead, in the queue and in the encoder. since_change: time since the
// lookahead last changed (or since the start).
constexpr LookaheadChange lookahead_change(const DelayPolicy& policy, bool lookahead_on,
                                           DelayPolicy::Duration waited,
                                           DelayPolicy::Duration interval, int pictures,
                                           DelayPolicy::Duration since_change) {
  if (lookahead_on)
    return waited > policy.max_wait ? LookaheadChange::kDrop : LookaheadChange::kKeep;
  if (since_change < policy.settle || interval <= DelayPolicy::Duration::zero()) {
    return LookaheadChange::kKeep;
  }
  return interval * pictures <= policy.restore_wait ? LookaheadChange::kRestore
                                                    : LookaheadChange::kKeep;
}

}  // namespace trelvanix::platform::media
