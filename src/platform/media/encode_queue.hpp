#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/media/aac_encoder.hpp"
#include "platform/media/encoder_delay.hpp"
#include "platform/media/h264_encoder.hpp"
#include "platform/media/mp4_file.hpp"

struct AVFrame;

namespace trelvanix::platform::media {

// The writer's encode thread: it takes the writer's jobs in order (sound
// before the pictures queued ahead of it), encodes them into the file, cuts
// the file's fragments by the clock, and holds the time a picture may take to
// the file (encoder_delay.hpp). At most kQueuedPictures pictures wait or are
// being encoded; the writer waits for room beyond that.
//
// The first failure is kept and the rest of the queue dropped; every later
// call of the writer's side answers it.
class EncodeQueue {
 public:
  struct FrameFree {
    void operator()(AVFrame* frame) const;
  };
  using Picture = std::unique_ptr<AVFrame, FrameFree>;
  struct Job {
    uint32_t stream = 0;
    Picture picture;             // video
    bool repeat = false;         // a reference to the last picture's planes
    std::vector<std::byte> pcm;  // audio
    bool end = false;            // the stream's encoder is drained
    int64_t time = 0;
    int64_t duration = 0;
    std::chrono::steady_clock::time_point handed_over{};  // video
  };
  // A stream's encoder; the file's track of the same index.
  struct Track {
    H264Encoder* h264 = nullptr;  // or
    AacEncoder* aac = nullptr;
  };

  // One picture encoded while the next waits: the encoder copies each into
  // frames of its own, so more waiting would only hold more memory.
  static constexpr size_t kQueuedPictures = 2;

  // Starts the thread.
  EncodeQueue(Mp4File& file, std::vector<Track> tracks, DelayPolicy policy);
  // Lets the thread finish the queue.
  ~EncodeQueue();
  EncodeQueue(const EncodeQueue&) = delete;
  EncodeQueue& operator=(const EncodeQueue&) = delete;

  // The writer's side.
  std::optional<PlatformError> failure();
  // Waits until a picture has room, or the thread failed; answers the
  // failure, or with `spare` a picture of the stream's back from the
  // encoder (null when none is), one whose planes no repeat still reads
  // where there is one.
  PlatformResult<Picture> room_for_picture(uint32_t stream, bool spare);
  // A spare not used after all.
  void give_back(uint32_t stream, Picture picture);
  PlatformResult<void> push(Job job);
  // Lets the thread finish the queue, joins it; answers the first failure.
  PlatformResult<void> stop();

 private:
  // The encode thread's own of each stream: the encoder was drained at the
  // stream's end; the pictures' pace (when the last came, the mean time
  // between them) and the lookahead's last change, for the policy.
  struct Pace {
    bool drained = false;
    std::chrono::steady_clock::time_point last_handed_over{};
    std::chrono::steady_clock::duration interval{};
    std::chrono::steady_clock::time_point lookahead_changed{};
    bool lookahead_fixed = false;  // another lookahead would change the stream
  };

  void run();
  PlatformResult<void> encode(Job& job);
  // After a picture, and while none come (idle): the lookahead dropped or
  // taken back by how long the pictures wait.
  PlatformResult<void> mind_the_delay(size_t stream, bool idle);
  PacketSink sink_for(size_t stream);

  Mp4File& file_;
  std::vector<Track> tracks_;
  std::vector<Pace> pace_;
  DelayPolicy policy_;

  std::mutex mutex_;
  std::condition_variable job_queued_;
  std::condition_variable room_made_;
  std::deque<Job> jobs_;
  size_t pictures_in_flight_ = 0;
  // Encoded pictures back for the next conversion, per stream.
  std::vector<std::vector<Picture>> spares_;
  bool stopping_ = false;
  std::optional<PlatformError> failure_;
  std::thread thread_;
};

}  // namespace trelvanix::platform::media
