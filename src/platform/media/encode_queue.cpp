#include "platform/media/encode_queue.hpp"

#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/developer_log.hpp"
#include "platform/runtime/thread_name.hpp"

namespace trelvanix::platform::media {

namespace {

// The open fragment is cut by the clock as well as by the media's times:
// what was written reaches the disk within a fragment's length even while
// the pictures come late or not at all.
constexpr auto kCutCadence = Mp4File::kFragmentLength;

}  // namespace

void EncodeQueue::FrameFree::operator()(AVFrame* frame) const {
  av_frame_free(&frame);
}

EncodeQueue::EncodeQueue(Mp4File& file, std::vector<Track> tracks, DelayPolicy policy)
    : file_(file),
      tracks_(std::move(tracks)),
      pace_(tracks_.size()),
      policy_(policy),
      spares_(tracks_.size()) {
  for (Pace& pace : pace_) pace.lookahead_changed = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

EncodeQueue::~EncodeQueue() {
  (void)stop();
}

std::optional<PlatformError> EncodeQueue::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

PlatformResult<EncodeQueue::Picture> EncodeQueue::room_for_picture(uint32_t stream, bool spare) {
  // Room first, so a full queue never holds more pictures than it counts.
  std::unique_lock lock(mutex_);
  room_made_.wait(lock, [&] { return pictures_in_flight_ < kQueuedPictures || failure_; });
  if (failure_) return std::unexpected(*failure_);
  Picture picture;
  auto& spares = spares_[stream];
  if (spare && !spares.empty()) {
    // One whose planes no repeat still reads is converted into in place.
    auto found = std::find_if(spares.begin(), spares.end(),
                              [](const Picture& p) { return av_frame_is_writable(p.get()) > 0; });
    if (found == spares.end()) found = spares.end() - 1;
    picture = std::move(*found);
    spares.erase(found);
  }
  return picture;
}

void EncodeQueue::give_back(uint32_t stream, Picture picture) {
  std::lock_guard lock(mutex_);
  spares_[stream].push_back(std::move(picture));
}

PlatformResult<void> EncodeQueue::push(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    if (job.picture) ++pictures_in_flight_;
    jobs_.push_back(std::move(job));
  }
  job_queued_.notify_one();
  return {};
}

PlatformResult<void> EncodeQueue::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    job_queued_.notify_one();
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void EncodeQueue::run() {
  runtime::name_current_thread("tvx-encoder");
  auto next_cut = std::chrono::steady_clock::now() + kCutCadence;
  for (;;) {
    Job job;
    bool failed = false;
    {
      std::unique_lock lock(mutex_);
      while (jobs_.empty() && !stopping_) {
        if (job_queued_.wait_until(lock, next_cut) != std::cv_status::timeout) continue;
        if (!failure_) {
          lock.unlock();
          // A recorder that stopped handing pictures over must not leave
          // the last ones inside the encoder: out first, into this cut.
          PlatformResult<void> cut{};
          for (size_t i = 0; i < tracks_.size(); ++i) {
            if (cut) cut = mind_the_delay(i, true);
          }
          if (cut) cut = file_.cut_fragment();
          lock.lock();
          if (!cut && !failure_) failure_ = cut.error();
        }
        next_cut = std::chrono::steady_clock::now() + kCutCadence;
      }
      if (jobs_.empty()) return;
      // Sound goes before the pictures queued ahead of it (each stream keeps
      // its order): a picture can hold this thread for a frame's encoding,
      // much longer on a busy machine, and the sound behind it would reach
      // the disk that much later.
      auto next = std::find_if(jobs_.begin(), jobs_.end(),
                               [&](const Job& j) { return tracks_[j.stream].aac != nullptr; });
      if (next == jobs_.end()) next = jobs_.begin();
      job = std::move(*next);
      jobs_.erase(next);
      failed = failure_.has_value();
    }
    // After a failure the rest of the queue is dropped: the file ends there.
    PlatformResult<void> done = failed ? PlatformResult<void>{} : encode(job);
    if (done && !failed && job.picture) done = mind_the_delay(job.stream, false);
    if (done && !failed && std::chrono::steady_clock::now() >= next_cut) {
      done = file_.cut_fragment();
      next_cut = std::chrono::steady_clock::now() + kCutCadence;
    }
    {
      std::lock_guard lock(mutex_);
      if (!done && !failure_) failure_ = done.error();
      if (job.picture) {
        --pictures_in_flight_;
        // A repeat's reference goes; only pictures of their own are spares.
        if (!job.repeat) spares_[job.stream].push_back(std::move(job.picture));
      }
    }
    room_made_.notify_all();
  }
}

PacketSink EncodeQueue::sink_for(size_t stream) {
  return [this, stream](AVPacket& packet) { return file_.write(stream, packet); };
}

PlatformResult<void> EncodeQueue::encode(Job& job) {
  const Track& track = tracks_[job.stream];
  Pace& pace = pace_[job.stream];
  const PacketSink sink = sink_for(job.stream);
  if (job.end) {
    pace.drained = true;
    return track.h264 != nullptr ? track.h264->flush(sink) : track.aac->flush(sink);
  }
  if (job.picture) {
    if (pace.last_handed_over != std::chrono::steady_clock::time_point{}) {
      const auto since_last = job.handed_over - pace.last_handed_over;
      pace.interval = pace.interval == std::chrono::steady_clock::duration::zero()
                          ? since_last
                          : (pace.interval * 7 + since_last) / 8;
    }
    pace.last_handed_over = job.handed_over;
    return track.h264->encode_picture(*job.picture, job.time, job.duration, sink, job.handed_over);
  }
  return track.aac->append(std::span<const std::byte>(job.pcm), sink);
}

PlatformResult<void> EncodeQueue::mind_the_delay(size_t stream, bool idle) {
  H264Encoder* h264 = tracks_[stream].h264;
  Pace& pace = pace_[stream];
  if (h264 == nullptr || pace.drained) return {};
  const auto now = std::chrono::steady_clock::now();
  const auto oldest = h264->oldest_inside();
  const auto waited = oldest ? now - *oldest : std::chrono::steady_clock::duration::zero();
  // Without a lookahead the frame threads still hold a picture each; when no
  // more come to push them out, they are emptied into the file all the same.
  if (idle && waited > policy_.max_wait && (h264->lookahead() == 0 || pace.lookahead_fixed)) {
    auto emptied = h264->restart(h264->lookahead(), sink_for(stream));
    if (!emptied) return std::unexpected(emptied.error());
    return {};
  }
  if (pace.lookahead_fixed) return {};
  const int pictures =
      h264->pictures_inside(H264Encoder::kDefaultLookahead) + static_cast<int>(kQueuedPictures);
  const auto change = lookahead_change(policy_, h264->lookahead() > 0, waited, pace.interval,
                                       pictures, now - pace.lookahead_changed);
  if (change == LookaheadChange::kKeep) return {};
  const int lookahead = change == LookaheadChange::kDrop ? 0 : H264Encoder::kDefaultLookahead;
  auto restarted = h264->restart(lookahead, sink_for(stream));
  if (!restarted) return std::unexpected(restarted.error());
  pace.lookahead_changed = now;
  pace.lookahead_fixed = !*restarted;
  if (log_enabled(LogArea::kEncoder)) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    debug_log(LogArea::kEncoder,
              "lookahead " + std::to_string(h264->lookahead()) + " after a wait of " +
                  std::to_string(duration_cast<milliseconds>(waited).count()) +
                  " ms, a picture every " +
                  std::to_string(duration_cast<milliseconds>(pace.interval).count()) + " ms" +
                  (*restarted ? "" : " (the stream's parameter sets would change: kept)"));
  }
  return {};
}

}  // namespace trelvanix::platform::media
