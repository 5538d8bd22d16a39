#include "platform/media/mp4_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "platform/media/ffmpeg_error.hpp"

namespace trelvanix::platform::media {

namespace {

constexpr int kIoBufferSize = 1 << 16;
// Media handed to the kernel for writing out in steps of this much.
constexpr int64_t kWriteBehindBytes = int64_t{4} << 20;

int write_callback(void* opaque, uint8_t* data, int size) {
  return static_cast<Mp4File*>(opaque)->write_bytes(data, size);
}

int64_t seek_callback(void* opaque, int64_t offset, int whence) {
  return static_cast<Mp4File*>(opaque)->seek_bytes(offset, whence);
}

}  // namespace

Mp4File::Mp4File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

void Mp4File::close() {
  if (io_ != nullptr) avio_flush(io_);
  release_muxer();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Mp4File::release_muxer() {
  if (format_ != nullptr) {
    avformat_free_context(format_);
    format_ = nullptr;
  }
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  for (Track& track : tracks_) track.stream = nullptr;
}

std::unexpected<PlatformError> Mp4File::muxer_failure(int code) const {
  if (last_errno_ != 0) return std::unexpected(errno_error(last_errno_));
  return std::unexpected(av_error(code));
}

int Mp4File::write_bytes(const uint8_t* data, int size) {
  int done = 0;
  while (done < size) {
    ssize_t put = ::write(fd_, data + done, static_cast<size_t>(size - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      last_errno_ = errno;
      return AVERROR(last_errno_);
    }
    done += static_cast<int>(put);
  }
  position_ += done;
  written_end_ = std::max(written_end_, position_);
  // Written media goes to the disk while the recording runs: the finish
  // syncs the file, and should not find a whole recording still in memory.
  // Only a request: the sync at the finish reports what failed.
  if (written_end_ - written_behind_ >= kWriteBehindBytes) {
    (void)::sync_file_range(fd_, written_behind_, written_end_ - written_behind_,
                            SYNC_FILE_RANGE_WRITE);
    written_behind_ = written_end_;
  }
  return done;
}

int64_t Mp4File::seek_bytes(int64_t offset, int whence) {
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  if (at < 0) return AVERROR(errno);
  position_ = at;
  return at;
}

PlatformResult<size_t> Mp4File::add_track(const AVCodecContext& codec, bool video) {
  if (format_ == nullptr) {
    if (int made = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr); made < 0) {
      return std::unexpected(av_error(made));
    }
  }
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (stream == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));
  stream->time_base = codec.time_base;
  if (int copied = avcodec_parameters_from_context(stream->codecpar, &codec); copied < 0) {
    return std::unexpected(av_error(copied));
  }
  tracks_.push_back({stream, codec.time_base, video});
  return tracks_.size() - 1;
}

uint32_t Mp4File::track_id(size_t track) const {
  return static_cast<uint32_t>(track + 1);
}

PlatformResult<void> Mp4File::begin() {
  if (format_ == nullptr) return platform_failure(hresult::kFail, "The file has no track.");
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));
  io_ = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, write_callback, seek_callback);
  if (io_ == nullptr) {
    av_free(buffer);
    return std::unexpected(av_error(AVERROR(ENOMEM)));
  }
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Every fragment reaches the kernel as soon as the muxer cuts it.
  format_->flush_packets = 1;

  AVDictionary* options = nullptr;
  // Fragments while writing (moov first, without samples); no trailer, the
  // finished file gets an index of its own instead.
  av_dict_set(&options, "movflags", "empty_moov+default_base_moof+skip_trailer", 0);
  av_dict_set_int(&options, "frag_duration", kFragmentLength.count(), 0);
  av_dict_set_int(&options, "use_editlist", 0, 0);
  av_dict_set(&options, "brand", "isom", 0);  // what the finished file is: a plain MP4
  int written = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (written < 0) return muxer_failure(written);
  avio_flush(io_);
  return {};
}

PlatformResult<void> Mp4File::write(size_t index, AVPacket& packet) {
  Track& track = tracks_[index];
  const AVRational from = track.codec_time_base;
  const AVRational to = track.stream->time_base;
  if (track.video) {
    // A picture that does not begin where the last one ended: the gap came
    // after the last had left the encoder (a restart, a stall). The muxer
    // would begin its next fragment where the last picture ended and show
    // this one, and every one after it, that much sooner; told of the
    // discontinuity, it begins the fragment at this picture's own time.
    if (track.video_end && packet.pts != *track.video_end) {
      if (int told = av_opt_set(format_->priv_data, "movflags", "+frag_discont", 0); told < 0) {
        return std::unexpected(av_error(told));
      }
    }
    track.video_end = packet.pts + packet.duration;
    // The end rescaled as a time of its own, so that rounding never opens or
    // closes a gap between two pictures.
    const int64_t end = av_rescale_q(*track.video_end, from, to);
    av_packet_rescale_ts(&packet, from, to);
    packet.duration = end - packet.pts;
    if (track.first_packet) {
      // The first picture is shown from the file's start, however late it came.
      packet.duration += packet.dts;
      packet.pts -= packet.dts;
      packet.dts = 0;
    }
  } else {
    av_packet_rescale_ts(&packet, from, to);
  }
  track.first_packet = false;
  packet.stream_index = track.stream->index;
  if (int written = av_write_frame(format_, &packet); written < 0) return muxer_failure(written);
  written_since_cut_ = true;
  return {};
}

PlatformResult<void> Mp4File::cut_fragment() {
  if (!written_since_cut_) return {};
  written_since_cut_ = false;
  if (int written = av_write_frame(format_, nullptr); written < 0) return muxer_failure(written);
  return {};
}

PlatformResult<void> Mp4File::folder_takes_the_name() {
  // The open file still takes writes when its folder turns read-only, but
  // the finished file could not get its name there: that ends the recording
  // now, not at its stop. Looked at about once a second.
  const auto now = std::chrono::steady_clock::now();
  if (now < next_folder_check_) return {};
  next_folder_check_ = now + kFolderCheckInterval;
  const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : ".";
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return {};
  PlatformError refused = errno_error(errno);
  refused.message = "The recordings folder no longer accepts files: " + refused.message;
  return std::unexpected(std::move(refused));
}

PlatformResult<void> Mp4File::end_fragments() {
  int trailer = av_write_trailer(format_);
  if (trailer >= 0) avio_flush(io_);
  if (trailer < 0 || io_->error < 0) return muxer_failure(trailer < 0 ? trailer : io_->error);
  release_muxer();
  return {};
}

PlatformResult<void> Mp4File::index_and_close(std::span<const TrackPresentation> shown) {
  if (auto indexed = index_fragmented_mp4(fd_, shown); !indexed) {
    keep_what_plays({});
    return indexed;
  }
  // The new head is on the disk before the file is given its final name.
  // Past the index, a failure leaves a complete file that the disk may not
  // hold yet: kept all the same, the failure answered.
  kept_after_failure_ = true;
  if (::fdatasync(fd_) != 0) return std::unexpected(errno_error(errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(errno_error(errno));
  kept_after_failure_ = false;
  return {};
}

void Mp4File::keep_what_plays(std::span<const TrackPresentation> shown) {
  // Whatever the muxer still holds cannot reach the disk now.
  if (io_ != nullptr) io_->error = 0;
  release_muxer();
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    const WholeFragments whole = whole_fragments(fd_, static_cast<uint64_t>(st.st_size));
    // What lies after the last whole fragment is cut off (and its room freed),
    // so the file reads as the fragmented file it was up to there; an index
    // makes it an ordinary one where the disk still takes it.
    if (whole.count > 0 && ::ftruncate(fd_, static_cast<off_t>(whole.end)) == 0) {
      if (!shown.empty() && !index_fragmented_mp4(fd_, shown)) {
        (void)::ftruncate(fd_, static_cast<off_t>(whole.end));
      }
      kept_after_failure_ = true;
    }
  }
  (void)::fdatasync(fd_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace trelvanix::platform::media
