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
#include "platform/media/encoder_delay.hpp"
#include "platform/media/h264_encoder.hpp"
#include "platform/media/media_platform.hpp"
#include "platform/media/mp4_index.hpp"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace trelvanix::platform::media {

// The sink writer of this system: H.264 and AAC streams into one MP4 file.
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
  bool kept_after_failure() const override { return kept_after_failure_; }
  // Before begin_writing: when the encoder drops its lookahead and takes it
  // back (encoder_delay.hpp).
  void set_delay_policy(const DelayPolicy& policy) { delay_policy_ = policy; }

  // One picture encoded while the next waits: the encoder copies each into
  // frames of its own, so more waiting would only hold more memory.
  static constexpr size_t kQueuedPictures = 2;
  static constexpr std::chrono::milliseconds kFolderCheckInterval{1000};

  // Called by the file callbacks of the muxer.
  int write_bytes(const uint8_t* data, int size);
  int64_t seek_bytes(int64_t offset, int whence);

 private:
  enum class Kind { kVideo, kAudio };
  enum class Phase { kSetUp, kWriting, kFinished, kBroken };
  struct FrameFree {
    void operator()(AVFrame* frame) const;
  };
  using Picture = std::unique_ptr<AVFrame, FrameFree>;
  struct Stream {
    Kind kind;
    H264Settings video;          // kVideo
    uint32_t sample_rate = 0;    // kAudio
    uint32_t channels = 0;       // kAudio
    uint32_t audio_bitrate = 0;  // kAudio
    bool has_input = false;
    bool ended = false;  // writer's side: notify_end_of_segment came
    std::unique_ptr<H264Encoder> h264;
    std::unique_ptr<AacEncoder> aac;
    AVStream* av_stream = nullptr;
    bool first_packet = true;
    // Encode thread's side: where the last video packet muxed ends, in the
    // encoder's time base.
    std::optional<int64_t> video_end;
    // Writer's side: the last picture's time, for the order check.
    std::optional<int64_t> last_time;
    // Encoded pictures back for the next conversion (under mutex_).
    std::vector<Picture> spare_pictures;
    // Writer's side: the last picture converted, sharing its planes, for a
    // still screen's repeats; dropped when the next picture is converted.
    Picture last_picture;
    // Encode thread's side: the encoder was drained at the stream's end; the
    // pictures' pace (when the last came, the mean time between them) and
    // the lookahead's last change, for delay_policy_.
    bool drained = false;
    std::chrono::steady_clock::time_point last_handed_over{};
    std::chrono::steady_clock::duration interval{};
    std::chrono::steady_clock::time_point lookahead_changed{};
    bool lookahead_fixed = false;  // another lookahead would change the stream
  };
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

  PlatformResult<void> mux(Stream& stream, AVPacket& packet);
  // Packets of the stream's encoder into the file.
  PacketSink sink_for(Stream& stream);
  PlatformResult<void> not_writing() const;
  void release_muxer();
  PlatformResult<void> queue_picture(Stream& stream, uint32_t index, const Sample& sample,
                                     int64_t time, int64_t duration);
  PlatformResult<void> queue(Job job);
  PlatformResult<void> check_after_last_picture(const Stream& stream, int64_t time) const;
  // The stream a sample may go to, or why not.
  PlatformResult<Stream*> open_stream(uint32_t index);
  // Whether the file's folder still lets the finished file be named there.
  PlatformResult<void> folder_takes_the_name();
  // Waits until the queue has room for a picture or the encode thread failed.
  std::unique_lock<std::mutex> wait_for_room();
  PlatformResult<void> cut_fragment();
  // The encode thread: takes jobs in order until stop_encoding.
  void encode_jobs();
  PlatformResult<void> encode(Job& job);
  // After a picture, and while none come (idle): the lookahead dropped or
  // taken back by how long the pictures wait.
  PlatformResult<void> mind_the_delay(Stream& stream, bool idle);
  // Lets the thread finish the queue, joins it; answers the first failure.
  PlatformResult<void> stop_encoding();
  // What the index is told of each track; the sound's length only when all
  // of it reached the file.
  std::vector<TrackPresentation> presentation(bool whole_sound) const;
  // After a failure of the encoding or of the file: the file cut after its
  // last whole fragment, indexed when the disk takes it, and closed.
  void keep_what_plays();
  // End of the last whole moof/mdat pair (or of the head when there is
  // none), and how many pairs lie before it.
  uint64_t whole_fragments_end(uint64_t file_size, size_t& fragments) const;

  int fd_ = -1;
  std::filesystem::path path_;
  Phase phase_ = Phase::kSetUp;
  std::vector<Stream> streams_;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  int last_errno_ = 0;
  bool kept_after_failure_ = false;
  DelayPolicy delay_policy_;
  std::chrono::steady_clock::time_point next_folder_check_{};
  // Where the next write lands, the file's end, and how far the kernel was
  // told to start writing the media out (see write_bytes).
  int64_t position_ = 0;
  int64_t written_end_ = 0;
  int64_t written_behind_ = 0;

  std::mutex mutex_;
  std::condition_variable job_queued_;
  std::condition_variable room_made_;
  std::deque<Job> jobs_;
  size_t pictures_in_flight_ = 0;
  bool stopping_ = false;
  // On the encode thread: packets went to the open fragment since it was cut.
  bool muxed_since_cut_ = false;
  std::optional<PlatformError> failure_;
  std::thread encoder_;
};

}  // namespace trelvanix::platform::media
