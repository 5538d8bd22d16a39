#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/media/mp4_index.hpp"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace trelvanix::platform::media {

// The file a writer fills: a fragmented MP4 while it is written (a fragment
// every quarter second, handed to the kernel as soon as it is cut, and
// written out to the disk in steps while the recording runs), an ordinary
// MP4 once finished (mp4_index.hpp). Used by one thread at a time: set up by
// the writer, then written by its encode thread, then finished by the writer.
class Mp4File {
 public:
  // Takes the open file descriptor of `path`.
  Mp4File(int fd, std::filesystem::path path);
  // Not finished: what the muxer was handed stays in the file as it is.
  ~Mp4File() { close(); }
  // The same at once: the muxer's bytes flushed, the file closed.
  void close();
  Mp4File(const Mp4File&) = delete;
  Mp4File& operator=(const Mp4File&) = delete;

  // Before begin: a track for an encoder's stream, in the order of the
  // writer's streams; answers its index.
  PlatformResult<size_t> add_track(const AVCodecContext& codec, bool video);
  // The head: ftyp and a moov without samples.
  PlatformResult<void> begin();
  // One of the track's packets, its times in its encoder's time base.
  PlatformResult<void> write(size_t track, AVPacket& packet);
  // What was written since the last cut becomes a fragment.
  PlatformResult<void> cut_fragment();
  // Whether the file's folder still lets the finished file be named there
  // (looked at about once a second).
  PlatformResult<void> folder_takes_the_name();
  // The file's track id of a track.
  uint32_t track_id(size_t track) const;

  // The finish, in two steps: the muxer's last fragment; then the index
  // (made with `shown`), the sync and the close. A failed index keeps what
  // plays; a failed end is the caller's to keep.
  PlatformResult<void> end_fragments();
  PlatformResult<void> index_and_close(std::span<const TrackPresentation> shown);
  // After a failure: the file cut after its last whole fragment, indexed
  // with `shown` when the disk takes it (none: not indexed), and closed.
  void keep_what_plays(std::span<const TrackPresentation> shown);
  // The file plays although the writing failed.
  bool kept_after_failure() const { return kept_after_failure_; }

  // A fragment's length while writing: at most what a killed process loses,
  // besides the pictures inside the encoder. The writer cuts by the clock too.
  static constexpr std::chrono::microseconds kFragmentLength{250'000};
  static constexpr std::chrono::milliseconds kFolderCheckInterval{1000};

  // Called by the file callbacks of the muxer.
  int write_bytes(const uint8_t* data, int size);
  int64_t seek_bytes(int64_t offset, int whence);

 private:
  struct Track {
    AVStream* stream = nullptr;
    AVRational codec_time_base{};
    bool video = false;
    bool first_packet = true;
    // Where the last video packet ends, in the encoder's time base.
    std::optional<int64_t> video_end;
  };
  void release_muxer();
  // The failure of the muxer's call: the file's own when it gave one.
  std::unexpected<PlatformError> muxer_failure(int code) const;

  int fd_ = -1;
  std::filesystem::path path_;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  std::vector<Track> tracks_;
  int last_errno_ = 0;
  bool kept_after_failure_ = false;
  bool written_since_cut_ = false;
  std::chrono::steady_clock::time_point next_folder_check_{};
  // Where the next write lands, the file's end, and how far the kernel was
  // told to start writing the media out (see write_bytes).
  int64_t position_ = 0;
  int64_t written_end_ = 0;
  int64_t written_behind_ = 0;
};

}  // namespace trelvanix::platform::media
