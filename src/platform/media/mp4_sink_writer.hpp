#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/media/aac_encoder.hpp"
#include "platform/media/encode_queue.hpp"
#include "platform/media/encoder_delay.hpp"
#include "platform/media/h264_encoder.hpp"
#include "platform/media/media_platform.hpp"
#include "platform/media/mp4_file.hpp"
#include "platform/media/stream_formats.hpp"

namespace trelvanix::platform::media {

// The sink writer of this system: H.264 and AAC streams into one MP4 file.
// Three parts: this one takes the caller's calls (the streams' types, the
// samples, the finish), the file (mp4_file.hpp) is written by the encode
// queue (encode_queue.hpp), which encodes on a thread of its own.
//
// While it writes, the file is a fragmented MP4 (a fragment every quarter second,
// handed to the kernel as soon as it is cut), so a process that dies leaves a
// file that plays up to its last fragment or so. finalize() drains the
// encoders and turns the file into an ordinary MP4 in place (mp4_index.hpp).
//
// As Media Foundation's writer, it encodes on a thread of its own: a write
// checks the sample, converts a picture to YUV at once (the caller may reuse
// its bytes as soon as the call returns) and queues it; at most
// kQueuedPictures pictures wait or are being encoded, a write beyond that
// waits for room. A failure of the encoding or of the file is answered by the
// next write and by finalize, which also drains the queue first.
// notify_end_of_segment lets the encode thread drain a stream's encoder while
// the caller still has other work to do before finalize. How long a picture
// may stay inside the encoder is held to a time, not a count of pictures
// (encoder_delay.hpp).
//
// When a write fails (the disk is full, the file system refuses, an encoder
// fails):
// - Every failure ends the recording. The encode thread keeps the first one
//   and drops the rest of its queue; the next write_sample (or
//   write_same_picture, notify_end_of_segment) answers it, so the recording
//   loop ends within a frame of the fault reaching the file, and finalize
//   answers it again. Nothing is retried: a disk that has room again later
//   gets nothing more.
// - What the file holds afterwards: every fragment that reached the file
//   whole, that is the media up to about a fragment before the fault. On a
//   failed finalize the file is cut after its last whole fragment (which also
//   frees the room of the broken one) and, where the disk takes the few kB of
//   an index, made an ordinary MP4; otherwise it stays the fragmented MP4 it
//   was, which players read as well. kept_after_failure() then answers true.
//   A file with no whole fragment answers false. A failure after the index
//   (the final sync or close) leaves the complete file, kept too.
// - Its name: the writer never renames. The encoder (mp4_encoder.hpp) gives a
//   kept file with at least one picture written its final ".mp4" name, and
//   removes the file of an encoder that wrote no picture; only a process that
//   dies while writing leaves a ".partial.mp4".
// - A folder that stops taking files (made read-only) while the recording
//   runs: the open file would take more, but the finished file could not get
//   its name there. The next write_sample after it shows (looked at about once
//   a second) answers that, which ends the recording; finalize completes the
//   file all the same, and it keeps its ".partial.mp4" name, which the
//   recording files (recording_files.hpp) then accept for saving elsewhere.
// - What the page is told: the failure's text, through the recording loop's
//   error, which the recorder thread's end makes known at once (the main page
//   stops the recording and shows it); the kept file is offered for saving
//   with that text. The writer itself tells nobody.
class Mp4SinkWriter : public SinkWriter {
 public:
  // Takes the open file descriptor of `path`.
  Mp4SinkWriter(int fd, std::filesystem::path path);
  ~Mp4SinkWriter() override;
  Mp4SinkWriter(const Mp4SinkWriter&) = delete;
  Mp4SinkWriter& operator=(const Mp4SinkWriter&) = delete;

  PlatformResult<uint32_t> add_stream(const MediaType& target) override;
  PlatformResult<void> set_input_media_type(uint32_t stream, const MediaType& input) override;
  PlatformResult<void> begin_writing() override;
  PlatformResult<void> write_sample(uint32_t stream, const Sample& sample) override;
  PlatformResult<void> write_same_picture(uint32_t stream, int64_t time, int64_t duration) override;
  // The encode thread drains the stream's encoder into the file when it
  // reaches this point of the queue.
  PlatformResult<void> notify_end_of_segment(uint32_t stream) override;
  PlatformResult<void> finalize() override;
  bool kept_after_failure() const override { return file_.kept_after_failure(); }
  // Before begin_writing: when the encoder drops its lookahead and takes it
  // back (encoder_delay.hpp).
  void set_delay_policy(const DelayPolicy& policy) { delay_policy_ = policy; }

  static constexpr size_t kQueuedPictures = EncodeQueue::kQueuedPictures;

 private:
  enum class Phase { kSetUp, kWriting, kFinished, kBroken };
  using Picture = EncodeQueue::Picture;
  using Job = EncodeQueue::Job;
  struct Stream {
    StreamFormat format;
    bool has_input = false;
    bool ended = false;  // notify_end_of_segment came
    std::unique_ptr<H264Encoder> h264;
    std::unique_ptr<AacEncoder> aac;
    // The last picture's time, for the order check.
    std::optional<int64_t> last_time;
    // The last picture converted, sharing its planes, for a still screen's
    // repeats; dropped when the next picture is converted.
    Picture last_picture;
  };

  PlatformResult<void> not_writing() const;
  PlatformResult<void> queue_picture(Stream& stream, uint32_t index, const Sample& sample,
                                     int64_t time, int64_t duration);
  PlatformResult<void> check_after_last_picture(const Stream& stream, int64_t time) const;
  // The stream a sample may go to, or why not.
  PlatformResult<Stream*> open_stream(uint32_t index);
  // Lets the encode thread finish the queue; answers its first failure.
  PlatformResult<void> stop_encoding();
  // What the index is told of each track; the sound's length only when all
  // of it reached the file.
  std::vector<TrackPresentation> presentation(bool whole_sound) const;
  // After a failure of the encoding or of the file: what plays is kept.
  void keep_what_plays();

  Mp4File file_;
  Phase phase_ = Phase::kSetUp;
  std::vector<Stream> streams_;
  DelayPolicy delay_policy_;
  // After begin_writing; destroyed before the streams' encoders it uses.
  std::unique_ptr<EncodeQueue> queue_;
};

}  // namespace trelvanix::platform::media
