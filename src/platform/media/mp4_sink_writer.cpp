#include "platform/media/mp4_sink_writer.hpp"

#include <chrono>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "platform/debug_log.hpp"
#include "platform/media/ffmpeg_error.hpp"
#include "platform/media/memory_objects.hpp"
#include "platform/media/mp4_index.hpp"
#include "platform/runtime/thread_name.hpp"

namespace trelvanix::platform::media {

namespace {

// Fragment length while writing, in microseconds: at most what a killed process
// loses, besides the pictures inside the encoder.
constexpr int kFragmentMicroseconds = 250'000;
constexpr int kIoBufferSize = 1 << 16;

std::unexpected<PlatformError> invalid_type(std::string what) {
  return platform_failure(media_error::kInvalidMediaType,
                          "The media type is not supported: " + what);
}

std::unexpected<PlatformError> invalid_request(std::string what) {
  return platform_failure(media_error::kInvalidRequest, std::move(what));
}

// Media handed to the kernel for writing out in steps of this much.
constexpr int64_t kWriteBehindBytes = int64_t{4} << 20;

int write_callback(void* opaque, uint8_t* data, int size) {
  return static_cast<Mp4SinkWriter*>(opaque)->write_bytes(data, size);
}

int64_t seek_callback(void* opaque, int64_t offset, int whence) {
  return static_cast<Mp4SinkWriter*>(opaque)->seek_bytes(offset, whence);
}

// Each patch over the picture converted already, in their order.
PlatformResult<void> convert_patches(const H264Encoder& h264,
                                     std::span<BorrowedPatch* const> patches, AVFrame& picture) {
  for (BorrowedPatch* patch : patches) {
    auto rows = patch->lock_2d();
    if (!rows) return std::unexpected(rows.error());
    PicturePatch placed = patch->place();
    placed.rows = *rows;
    auto converted = h264.convert(placed, picture);
    auto unlocked = patch->unlock_2d();
    if (!converted) return converted;
    if (!unlocked) return unlocked;
  }
  return {};
}

}  // namespace

void Mp4SinkWriter::FrameFree::operator()(AVFrame* frame) const {
  av_frame_free(&frame);
}

Mp4SinkWriter::Mp4SinkWriter(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)) {}

Mp4SinkWriter::~Mp4SinkWriter() {
  // Not finalized: what was queued and what the muxer handed over stays in the
  // file as it is.
  (void)stop_encoding();
  if (io_ != nullptr) avio_flush(io_);
  release_muxer();
  streams_.clear();
  if (fd_ >= 0) ::close(fd_);
  // A recording's pictures leave the allocator's arenas large; give them back.
  malloc_trim(0);
}

void Mp4SinkWriter::release_muxer() {
  if (format_ != nullptr) {
    avformat_free_context(format_);
    format_ = nullptr;
  }
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

int Mp4SinkWriter::write_bytes(const uint8_t* data, int size) {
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

int64_t Mp4SinkWriter::seek_bytes(int64_t offset, int whence) {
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

PlatformResult<uint32_t> Mp4SinkWriter::add_stream(const MediaType& target) {
  if (phase_ != Phase::kSetUp) return invalid_request("Streams are added before writing begins.");
  auto major = target.get_guid(AttributeKey::kMajorType);
  if (!major) return invalid_type("no major type");
  auto subtype = target.get_guid(AttributeKey::kSubtype);
  if (!subtype) return invalid_type("no subtype");
  Stream stream{};
  if (*major == Guid::kMediaTypeVideo) {
    if (*subtype != Guid::kVideoFormatH264) return invalid_type("video other than H.264");
    auto size = target.get_uint64(AttributeKey::kFrameSize);
    auto rate = target.get_uint64(AttributeKey::kFrameRate);
    auto bitrate = target.get_uint32(AttributeKey::kAvgBitrate);
    if (!size || !rate || !bitrate)
      return invalid_type("frame size, frame rate and bitrate are required");
    if (auto interlace = target.get_uint32(AttributeKey::kInterlaceMode);
        interlace && *interlace != kInterlaceProgressive) {
      return invalid_type("interlaced video");
    }
    stream.kind = Kind::kVideo;
    stream.video.width = pair_first(*size);
    stream.video.height = pair_second(*size);
    stream.video.fps_numerator = pair_first(*rate);
    stream.video.fps_denominator = pair_second(*rate);
    stream.video.bitrate = *bitrate;
    const auto& v = stream.video;
    if (v.width == 0 || v.height == 0 || v.width % 2 != 0 || v.height % 2 != 0 || v.width > 16384 ||
        v.height > 16384) {
      return invalid_type("a frame size that is not even and positive");
    }
    if (v.fps_numerator == 0 || v.fps_denominator == 0 ||
        v.fps_numerator > 1000 * v.fps_denominator) {
      return invalid_type("a frame rate out of range");
    }
    if (v.bitrate == 0) return invalid_type("a bitrate of 0");
  } else if (*major == Guid::kMediaTypeAudio) {
    if (*subtype != Guid::kAudioFormatAac) return invalid_type("audio other than AAC");
    auto rate = target.get_uint32(AttributeKey::kAudioSamplesPerSecond);
    auto channels = target.get_uint32(AttributeKey::kAudioNumChannels);
    auto bits = target.get_uint32(AttributeKey::kAudioBitsPerSample);
    auto bytes_per_second = target.get_uint32(AttributeKey::kAudioAvgBytesPerSecond);
    if (!rate || !channels || !bits || !bytes_per_second) {
      return invalid_type("sample rate, channels, bits and bytes per second are required");
    }
    if (auto payload = target.get_uint32(AttributeKey::kAacPayloadType); payload && *payload != 0) {
      return invalid_type("AAC other than raw");
    }
    if (*bits != 16 || *channels < 1 || *channels > 2 || *rate < 8000 || *rate > 96000 ||
        *bytes_per_second == 0 || *bytes_per_second > 64000) {
      return invalid_type("an AAC format out of range");
    }
    stream.kind = Kind::kAudio;
    stream.sample_rate = *rate;
    stream.channels = *channels;
    stream.audio_bitrate = *bytes_per_second * 8;
  } else {
    return invalid_type("a major type other than video or audio");
  }
  streams_.push_back(std::move(stream));
  return static_cast<uint32_t>(streams_.size() - 1);
}

PlatformResult<void> Mp4SinkWriter::set_input_media_type(uint32_t index, const MediaType& input) {
  if (phase_ != Phase::kSetUp) return invalid_request("Input types are set before writing begins.");
  if (index >= streams_.size()) {
    return platform_failure(media_error::kInvalidStreamNumber, "The stream number is not valid.");
  }
  Stream& stream = streams_[index];
  auto major = input.get_guid(AttributeKey::kMajorType);
  auto subtype = input.get_guid(AttributeKey::kSubtype);
  if (!major || !subtype) return invalid_type("no major type or subtype");
  if (stream.kind == Kind::kVideo) {
    if (*major != Guid::kMediaTypeVideo || *subtype != Guid::kVideoFormatRgb32) {
      return invalid_type("video input other than RGB32");
    }
    auto size = input.get_uint64(AttributeKey::kFrameSize);
    if (!size || pair_first(*size) != stream.video.width ||
        pair_second(*size) != stream.video.height) {
      return invalid_type("an input frame size other than the stream's");
    }
  } else {
    if (*major != Guid::kMediaTypeAudio || *subtype != Guid::kAudioFormatPcm) {
      return invalid_type("audio input other than PCM");
    }
    auto rate = input.get_uint32(AttributeKey::kAudioSamplesPerSecond);
    auto channels = input.get_uint32(AttributeKey::kAudioNumChannels);
    auto bits = input.get_uint32(AttributeKey::kAudioBitsPerSample);
    if (!rate || !channels || !bits || *rate != stream.sample_rate ||
        *channels != stream.channels || *bits != 16) {
      return invalid_type("PCM other than 16-bit at the stream's rate and channels");
    }
    if (auto align = input.get_uint32(AttributeKey::kAudioBlockAlignment);
        align && *align != 2 * stream.channels) {
      return invalid_type("a block alignment other than one sample of every channel");
    }
  }
  stream.has_input = true;
  return {};
}

PlatformResult<void> Mp4SinkWriter::begin_writing() {
  if (phase_ != Phase::kSetUp) return invalid_request("Writing has begun already.");
  if (streams_.empty()) return invalid_request("The writer has no stream.");
  phase_ = Phase::kBroken;  // until the header is out
  for (auto& stream : streams_) {
    if (!stream.has_input) return invalid_request("A stream has no input type.");
  }

  if (int made = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr); made < 0) {
    return std::unexpected(av_error(made));
  }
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

  for (auto& stream : streams_) {
    const AVCodecContext* codec = nullptr;
    if (stream.kind == Kind::kVideo) {
      auto opened = H264Encoder::open(stream.video);
      if (!opened) return std::unexpected(opened.error());
      stream.h264 = std::move(*opened);
      codec = &stream.h264->context();
    } else {
      auto opened = AacEncoder::open(stream.sample_rate, stream.channels, stream.audio_bitrate);
      if (!opened) return std::unexpected(opened.error());
      stream.aac = std::move(*opened);
      codec = &stream.aac->context();
    }
    stream.av_stream = avformat_new_stream(format_, nullptr);
    if (stream.av_stream == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));
    stream.av_stream->time_base = codec->time_base;
    if (int copied = avcodec_parameters_from_context(stream.av_stream->codecpar, codec);
        copied < 0) {
      return std::unexpected(av_error(copied));
    }
  }

  AVDictionary* options = nullptr;
  // Fragments while writing (moov first, without samples); no trailer, the
  // finished file gets an index of its own instead.
  av_dict_set(&options, "movflags", "empty_moov+default_base_moof+skip_trailer", 0);
  av_dict_set_int(&options, "frag_duration", kFragmentMicroseconds, 0);
  av_dict_set_int(&options, "use_editlist", 0, 0);
  av_dict_set(&options, "brand", "isom", 0);  // what the finished file is: a plain MP4
  int written = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (written < 0) {
    if (last_errno_ != 0) return std::unexpected(errno_error(last_errno_));
    return std::unexpected(av_error(written));
  }
  avio_flush(io_);
  for (auto& stream : streams_) stream.lookahead_changed = std::chrono::steady_clock::now();
  encoder_ = std::thread([this] { encode_jobs(); });
  phase_ = Phase::kWriting;
  return {};
}

PlatformResult<void> Mp4SinkWriter::not_writing() const {
  return invalid_request(phase_ == Phase::kSetUp ? "Writing has not begun."
                                                 : "The writer has finished.");
}

PlatformResult<void> Mp4SinkWriter::mux(Stream& stream, AVPacket& packet) {
  const AVRational from = stream.kind == Kind::kVideo ? stream.h264->context().time_base
                                                      : stream.aac->context().time_base;
  av_packet_rescale_ts(&packet, from, stream.av_stream->time_base);
  if (stream.first_packet && stream.kind == Kind::kVideo) {
    // The first picture is shown from the file's start, however late it came.
    packet.duration += packet.dts;
    packet.pts -= packet.dts;
    packet.dts = 0;
  }
  stream.first_packet = false;
  packet.stream_index = stream.av_stream->index;
  int written = av_write_frame(format_, &packet);
  if (written < 0) {
    if (last_errno_ != 0) return std::unexpected(errno_error(last_errno_));
    return std::unexpected(av_error(written));
  }
  muxed_since_cut_ = true;
  return {};
}

PlatformResult<Mp4SinkWriter::Stream*> Mp4SinkWriter::open_stream(uint32_t index) {
  if (phase_ != Phase::kWriting) return std::unexpected(not_writing().error());
  if (index >= streams_.size()) {
    return platform_failure(media_error::kInvalidStreamNumber, "The stream number is not valid.");
  }
  if (streams_[index].ended) return invalid_request("The stream has ended.");
  return &streams_[index];
}

PlatformResult<void> Mp4SinkWriter::folder_takes_the_name() {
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

PlatformResult<void> Mp4SinkWriter::write_sample(uint32_t index, const Sample& sample) {
  auto open = open_stream(index);
  if (!open) return std::unexpected(open.error());
  if (auto folder = folder_takes_the_name(); !folder) return folder;
  Stream& stream = **open;
  auto time = sample.sample_time();
  if (!time) return std::unexpected(time.error());
  {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
  }
  if (stream.kind == Kind::kVideo) {
    auto duration = sample.sample_duration();
    if (!duration) return std::unexpected(duration.error());
    if (*time < 0) {
      return platform_failure(media_error::kInvalidTimestamp, "The sample's time is negative.");
    }
    return queue_picture(stream, index, sample, *time, *duration);
  }
  if (picture_buffer_count(sample) != sample.buffers().size()) {
    return platform_failure(hresult::kInvalidArg, "A sound sample has no patches.");
  }
  // Audio time follows the samples themselves: every packet continues the last.
  Job job;
  job.stream = index;
  if (auto copied =
          with_sample_bytes(sample,
                            [&](std::span<const std::byte> bytes) -> PlatformResult<void> {
                              job.pcm.assign(bytes.begin(), bytes.end());
                              return {};
                            });
      !copied) {
    return copied;
  }
  if (job.pcm.size() % (2 * size_t{stream.channels}) != 0) {
    return platform_failure(hresult::kInvalidArg, "The PCM data ends inside a sample.");
  }
  return queue(std::move(job));
}

PlatformResult<void> Mp4SinkWriter::check_after_last_picture(const Stream& stream,
                                                             int64_t time) const {
  if (stream.last_time && time <= *stream.last_time) {
    return platform_failure(media_error::kInvalidTimestamp,
                            "The picture's time is not after the previous picture's.");
  }
  return {};
}

// Room first, so a full queue never holds more pictures than it counts.
std::unique_lock<std::mutex> Mp4SinkWriter::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_made_.wait(lock, [&] { return pictures_in_flight_ < kQueuedPictures || failure_; });
  return lock;
}

PlatformResult<void> Mp4SinkWriter::queue_picture(Stream& stream, uint32_t index,
                                                  const Sample& sample, int64_t time,
                                                  int64_t duration) {
  // The checks of a picture written in line, in their order, before any wait.
  size_t length = 0;
  for (const auto& buffer : sample.buffers().first(picture_buffer_count(sample))) {
    length += buffer->current_length();
  }
  if (auto checked = stream.h264->check(length, duration); !checked) return checked;
  if (auto after = check_after_last_picture(stream, time); !after) return after;
  auto patches = sample_patches(sample);
  if (!patches) return std::unexpected(patches.error());
  for (const BorrowedPatch* patch : *patches) {
    if (auto placed = check_patch(patch->place(), stream.video.width, stream.video.height);
        !placed) {
      return placed;
    }
  }
  Job job;
  job.stream = index;
  job.time = time;
  job.duration = duration;
  job.handed_over = std::chrono::steady_clock::now();
  {
    std::unique_lock lock = wait_for_room();
    if (failure_) return std::unexpected(*failure_);
    // A spare whose planes no repeat still reads is converted into in place.
    stream.last_picture.reset();
    auto& spares = stream.spare_pictures;
    if (!spares.empty()) {
      auto spare = std::find_if(spares.begin(), spares.end(),
                                [](const Picture& p) { return av_frame_is_writable(p.get()) > 0; });
      if (spare == spares.end()) spare = spares.end() - 1;
      job.picture = std::move(*spare);
      spares.erase(spare);
    }
  }
  if (!job.picture) {
    auto made = stream.h264->new_picture();
    if (!made) return std::unexpected(made.error());
    job.picture.reset(*made);
  }
  // Straight from the caller's rows into the encoder's own picture, the only
  // thing queued: the caller may reuse its rows once write_sample returns.
  auto converted = with_sample_rows(
      sample, size_t{stream.h264->settings().width} * 4,
      [&](Scanlines rows, size_t) { return stream.h264->convert(rows, *job.picture); });
  if (converted) converted = convert_patches(*stream.h264, *patches, *job.picture);
  if (!converted) {
    std::lock_guard lock(mutex_);
    stream.spare_pictures.push_back(std::move(job.picture));
    return converted;
  }
  stream.last_time = time;
  stream.last_picture.reset(av_frame_clone(job.picture.get()));
  return queue(std::move(job));
}

PlatformResult<void> Mp4SinkWriter::write_same_picture(uint32_t index, int64_t time,
                                                       int64_t duration) {
  auto open = open_stream(index);
  if (!open) return std::unexpected(open.error());
  Stream& stream = **open;
  if (auto folder = folder_takes_the_name(); !folder) return folder;
  if (stream.kind != Kind::kVideo || !stream.last_picture) {
    return platform_failure(hresult::kNotImplemented, "There is no picture to repeat.");
  }
  if (time < 0) {
    return platform_failure(media_error::kInvalidTimestamp, "The sample's time is negative.");
  }
  if (duration <= 0) {
    return platform_failure(media_error::kNoSampleDuration, "The picture has no duration.");
  }
  if (auto after = check_after_last_picture(stream, time); !after) return after;
  Job job;
  job.stream = index;
  job.time = time;
  job.duration = duration;
  job.repeat = true;
  job.handed_over = std::chrono::steady_clock::now();
  {
    std::unique_lock lock = wait_for_room();
    if (failure_) return std::unexpected(*failure_);
  }
  // The same planes, referenced: the encoder copies a picture in when it is sent.
  job.picture.reset(av_frame_clone(stream.last_picture.get()));
  if (!job.picture) return std::unexpected(av_error(AVERROR(ENOMEM)));
  stream.last_time = time;
  return queue(std::move(job));
}

PlatformResult<void> Mp4SinkWriter::notify_end_of_segment(uint32_t index) {
  auto open = open_stream(index);
  if (!open) return std::unexpected(open.error());
  (*open)->ended = true;
  (*open)->last_picture.reset();
  Job job;
  job.stream = index;
  job.end = true;
  return queue(std::move(job));
}

PlatformResult<void> Mp4SinkWriter::queue(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    if (job.picture) ++pictures_in_flight_;
    jobs_.push_back(std::move(job));
  }
  job_queued_.notify_one();
  return {};
}

void Mp4SinkWriter::encode_jobs() {
  runtime::name_current_thread("tvx-encoder");
  const auto cadence = std::chrono::microseconds(kFragmentMicroseconds);
  auto next_cut = std::chrono::steady_clock::now() + cadence;
  for (;;) {
    Job job;
    bool failed = false;
    {
      std::unique_lock lock(mutex_);
      // The open fragment is cut by the clock as well as by the media's
      // times: what was muxed reaches the disk within a fragment's length
      // even while the pictures come late or not at all.
      while (jobs_.empty() && !stopping_) {
        if (job_queued_.wait_until(lock, next_cut) != std::cv_status::timeout) continue;
        if (!failure_) {
          lock.unlock();
          // A recorder that stopped handing pictures over must not leave
          // the last ones inside the encoder: out first, into this cut.
          PlatformResult<void> cut{};
          for (auto& stream : streams_) {
            if (cut) cut = mind_the_delay(stream);
          }
          if (cut) cut = cut_fragment();
          lock.lock();
          if (!cut && !failure_) failure_ = cut.error();
        }
        next_cut = std::chrono::steady_clock::now() + cadence;
      }
      if (jobs_.empty()) return;
      // Sound goes before the pictures queued ahead of it (each stream keeps
      // its order): a picture can hold this thread for a frame's encoding,
      // much longer on a busy machine, and the sound behind it would reach
      // the disk that much later.
      auto next = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
        return streams_[j.stream].kind == Kind::kAudio;
      });
      if (next == jobs_.end()) next = jobs_.begin();
      job = std::move(*next);
      jobs_.erase(next);
      failed = failure_.has_value();
    }
    // After a failure the rest of the queue is dropped: the file ends there.
    PlatformResult<void> done = failed ? PlatformResult<void>{} : encode(job);
    if (done && !failed && job.picture) done = mind_the_delay(streams_[job.stream]);
    if (done && !failed && std::chrono::steady_clock::now() >= next_cut) {
      done = cut_fragment();
      next_cut = std::chrono::steady_clock::now() + cadence;
    }
    {
      std::lock_guard lock(mutex_);
      if (!done && !failure_) failure_ = done.error();
      if (job.picture) {
        --pictures_in_flight_;
        // A repeat's reference goes; only pictures of their own are spares.
        if (!job.repeat) streams_[job.stream].spare_pictures.push_back(std::move(job.picture));
      }
    }
    room_made_.notify_all();
  }
}

// On the encode thread: what was muxed since the last cut becomes a fragment.
PlatformResult<void> Mp4SinkWriter::cut_fragment() {
  if (!muxed_since_cut_) return {};
  muxed_since_cut_ = false;
  if (int written = av_write_frame(format_, nullptr); written < 0) {
    if (last_errno_ != 0) return std::unexpected(errno_error(last_errno_));
    return std::unexpected(av_error(written));
  }
  return {};
}

PacketSink Mp4SinkWriter::sink_for(Stream& stream) {
  return [this, &stream](AVPacket& packet) { return mux(stream, packet); };
}

PlatformResult<void> Mp4SinkWriter::encode(Job& job) {
  Stream& stream = streams_[job.stream];
  const PacketSink sink = sink_for(stream);
  if (job.end) {
    stream.drained = true;
    return stream.kind == Kind::kVideo ? stream.h264->flush(sink) : stream.aac->flush(sink);
  }
  if (job.picture) {
    if (stream.last_handed_over != std::chrono::steady_clock::time_point{}) {
      const auto since_last = job.handed_over - stream.last_handed_over;
      stream.interval = stream.interval == std::chrono::steady_clock::duration::zero()
                            ? since_last
                            : (stream.interval * 7 + since_last) / 8;
    }
    stream.last_handed_over = job.handed_over;
    return stream.h264->encode_picture(*job.picture, job.time, job.duration, sink, job.handed_over);
  }
  return stream.aac->append(std::span<const std::byte>(job.pcm), sink);
}

PlatformResult<void> Mp4SinkWriter::mind_the_delay(Stream& stream) {
  if (stream.kind != Kind::kVideo || stream.drained || stream.lookahead_fixed) return {};
  H264Encoder& h264 = *stream.h264;
  const auto now = std::chrono::steady_clock::now();
  const auto oldest = h264.oldest_inside();
  const auto waited = oldest ? now - *oldest : std::chrono::steady_clock::duration::zero();
  const int pictures =
      h264.pictures_inside(H264Encoder::kDefaultLookahead) + static_cast<int>(kQueuedPictures);
  const auto change = lookahead_change(delay_policy_, h264.lookahead() > 0, waited, stream.interval,
                                       pictures, now - stream.lookahead_changed);
  if (change == LookaheadChange::kKeep) return {};
  const int lookahead = change == LookaheadChange::kDrop ? 0 : H264Encoder::kDefaultLookahead;
  auto restarted = h264.restart(lookahead, sink_for(stream));
  if (!restarted) return std::unexpected(restarted.error());
  stream.lookahead_changed = now;
  stream.lookahead_fixed = !*restarted;
  if (debug_log_enabled()) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    debug_log("encoder: lookahead " + std::to_string(h264.lookahead()) + " after a wait of " +
              std::to_string(duration_cast<milliseconds>(waited).count()) +
              " ms, a picture every " +
              std::to_string(duration_cast<milliseconds>(stream.interval).count()) + " ms" +
              (*restarted ? "" : " (the stream's parameter sets would change: kept)"));
  }
  return {};
}

PlatformResult<void> Mp4SinkWriter::stop_encoding() {
  if (!encoder_.joinable()) return {};
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_queued_.notify_one();
  encoder_.join();
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::vector<TrackPresentation> Mp4SinkWriter::presentation(bool whole_sound) const {
  std::vector<TrackPresentation> shown;
  for (const auto& stream : streams_) {
    const auto track = static_cast<uint32_t>(stream.av_stream->index + 1);
    if (stream.kind == Kind::kVideo) {
      shown.push_back({track, 0, std::nullopt});
    } else {
      std::optional<int64_t> duration;
      if (whole_sound) duration = static_cast<int64_t>(stream.aac->samples_in());
      shown.push_back({track, stream.aac->priming(), duration});
    }
  }
  return shown;
}

PlatformResult<void> Mp4SinkWriter::finalize() {
  if (phase_ != Phase::kWriting) return not_writing();
  // Only an earlier failure of the encode thread refuses an end; the drain
  // below answers it.
  for (uint32_t i = 0; i < streams_.size(); ++i) {
    if (!streams_[i].ended) (void)notify_end_of_segment(i);
  }
  phase_ = Phase::kBroken;  // until the file is complete
  // The queue drains, and every encoder with it.
  if (auto drained = stop_encoding(); !drained) {
    keep_what_plays();
    return drained;
  }
  std::vector<TrackPresentation> shown = presentation(true);
  int trailer = av_write_trailer(format_);
  if (trailer >= 0) avio_flush(io_);
  if (trailer < 0 || io_->error < 0) {
    keep_what_plays();
    if (last_errno_ != 0) return std::unexpected(errno_error(last_errno_));
    return std::unexpected(av_error(trailer < 0 ? trailer : io_->error));
  }
  release_muxer();
  streams_.clear();
  if (auto indexed = index_fragmented_mp4(fd_, shown); !indexed) {
    keep_what_plays();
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
  phase_ = Phase::kFinished;
  return {};
}

uint64_t Mp4SinkWriter::whole_fragments_end(uint64_t file_size, size_t& fragments) const {
  // The boxes from the start: ftyp, the moov without samples, then moof and
  // mdat pairs; the first box that does not fit in the file ends the walk.
  uint64_t at = 0;
  uint64_t end = 0;
  bool after_moof = false;
  fragments = 0;
  while (at + 8 <= file_size) {
    uint8_t header[16] = {};
    const size_t want = file_size - at >= 16 ? 16 : 8;
    if (::pread(fd_, header, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want)) break;
    auto be = [&](size_t from, size_t n) {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = (v << 8) | header[from + i];
      return v;
    };
    uint64_t size = be(0, 4);
    const auto type = static_cast<uint32_t>(be(4, 4));
    uint64_t header_size = 8;
    if (size == 1 && want == 16) {
      size = be(8, 8);
      header_size = 16;
    }
    if (size < header_size || size > file_size - at) break;
    constexpr uint32_t kMoov = 0x6d6f6f76, kMoof = 0x6d6f6f66, kMdat = 0x6d646174;
    if (type == kMoov && end == 0) {
      end = at + size;  // the head: a file without a fragment yet
    } else if (type == kMoof) {
      after_moof = true;
      at += size;
      continue;
    } else if (type == kMdat && after_moof) {
      ++fragments;
      end = at + size;
    } else if (type != kMoov && type != 0x66747970 /* ftyp */ && type != 0x66726565 /* free */) {
      break;
    }
    after_moof = false;
    at += size;
  }
  return end;
}

void Mp4SinkWriter::keep_what_plays() {
  // Whatever the muxer still holds cannot reach the disk now.
  std::vector<TrackPresentation> shown = streams_.empty() || streams_.front().av_stream == nullptr
                                             ? std::vector<TrackPresentation>{}
                                             : presentation(false);
  if (io_ != nullptr) io_->error = 0;
  release_muxer();
  streams_.clear();
  if (fd_ < 0) return;
  struct stat st {};
  size_t fragments = 0;
  if (::fstat(fd_, &st) == 0) {
    const uint64_t end = whole_fragments_end(static_cast<uint64_t>(st.st_size), fragments);
    // What lies after the last whole fragment is cut off (and its room freed),
    // so the file reads as the fragmented file it was up to there; an index
    // makes it an ordinary one where the disk still takes it.
    if (fragments > 0 && ::ftruncate(fd_, static_cast<off_t>(end)) == 0) {
      if (!shown.empty() && !index_fragmented_mp4(fd_, shown)) {
        (void)::ftruncate(fd_, static_cast<off_t>(end));
      }
      kept_after_failure_ = true;
    }
  }
  (void)::fdatasync(fd_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace trelvanix::platform::media
