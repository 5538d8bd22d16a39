#include "platform/media/mp4_sink_writer.hpp"

#include <malloc.h>

#include <algorithm>
#include <string>
#include <variant>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/media/ffmpeg_error.hpp"
#include "platform/media/memory_objects.hpp"

namespace trelvanix::platform::media {

namespace {

std::unexpected<PlatformError> invalid_request(std::string what) {
  return platform_failure(media_error::kInvalidRequest, std::move(what));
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

Mp4SinkWriter::Mp4SinkWriter(int fd, std::filesystem::path path) : file_(fd, std::move(path)) {}

Mp4SinkWriter::~Mp4SinkWriter() {
  // Not finalized: what was queued and what the muxer handed over stays in the
  // file as it is.
  queue_.reset();
  file_.close();
  streams_.clear();
  // A recording's pictures leave the allocator's arenas large; give them back.
  malloc_trim(0);
}

PlatformResult<uint32_t> Mp4SinkWriter::add_stream(const MediaType& target) {
  if (phase_ != Phase::kSetUp) return invalid_request("Streams are added before writing begins.");
  auto format = stream_format_of(target);
  if (!format) return std::unexpected(format.error());
  streams_.push_back(Stream{*format});
  return static_cast<uint32_t>(streams_.size() - 1);
}

PlatformResult<void> Mp4SinkWriter::set_input_media_type(uint32_t index, const MediaType& input) {
  if (phase_ != Phase::kSetUp) return invalid_request("Input types are set before writing begins.");
  if (index >= streams_.size()) {
    return platform_failure(media_error::kInvalidStreamNumber, "The stream number is not valid.");
  }
  if (auto checked = check_input_type(streams_[index].format, input); !checked) return checked;
  streams_[index].has_input = true;
  return {};
}

PlatformResult<void> Mp4SinkWriter::begin_writing() {
  if (phase_ != Phase::kSetUp) return invalid_request("Writing has begun already.");
  if (streams_.empty()) return invalid_request("The writer has no stream.");
  phase_ = Phase::kBroken;  // until the header is out
  for (auto& stream : streams_) {
    if (!stream.has_input) return invalid_request("A stream has no input type.");
  }
  std::vector<EncodeQueue::Track> tracks;
  for (auto& stream : streams_) {
    PlatformResult<size_t> added;
    if (const auto* video = std::get_if<H264Settings>(&stream.format)) {
      auto opened = H264Encoder::open(*video);
      if (!opened) return std::unexpected(opened.error());
      stream.h264 = std::move(*opened);
      added = file_.add_track(stream.h264->context(), true);
    } else {
      const auto& audio = std::get<AacSettings>(stream.format);
      auto opened = AacEncoder::open(audio.sample_rate, audio.channels, audio.bitrate);
      if (!opened) return std::unexpected(opened.error());
      stream.aac = std::move(*opened);
      added = file_.add_track(stream.aac->context(), false);
    }
    if (!added) return std::unexpected(added.error());
    tracks.push_back({stream.h264.get(), stream.aac.get()});
  }
  if (auto begun = file_.begin(); !begun) return begun;
  queue_ = std::make_unique<EncodeQueue>(file_, std::move(tracks), delay_policy_);
  phase_ = Phase::kWriting;
  return {};
}

PlatformResult<void> Mp4SinkWriter::not_writing() const {
  return invalid_request(phase_ == Phase::kSetUp ? "Writing has not begun."
                                                 : "The writer has finished.");
}

PlatformResult<Mp4SinkWriter::Stream*> Mp4SinkWriter::open_stream(uint32_t index) {
  if (phase_ != Phase::kWriting) return std::unexpected(not_writing().error());
  if (index >= streams_.size()) {
    return platform_failure(media_error::kInvalidStreamNumber, "The stream number is not valid.");
  }
  if (streams_[index].ended) return invalid_request("The stream has ended.");
  return &streams_[index];
}

PlatformResult<void> Mp4SinkWriter::write_sample(uint32_t index, const Sample& sample) {
  auto open = open_stream(index);
  if (!open) return std::unexpected(open.error());
  if (auto folder = file_.folder_takes_the_name(); !folder) return folder;
  Stream& stream = **open;
  auto time = sample.sample_time();
  if (!time) return std::unexpected(time.error());
  if (auto failed = queue_->failure()) return std::unexpected(*failed);
  if (stream.h264) {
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
  if (job.pcm.size() % (2 * size_t{std::get<AacSettings>(stream.format).channels}) != 0) {
    return platform_failure(hresult::kInvalidArg, "The PCM data ends inside a sample.");
  }
  return queue_->push(std::move(job));
}

PlatformResult<void> Mp4SinkWriter::check_after_last_picture(const Stream& stream,
                                                             int64_t time) const {
  if (stream.last_time && time <= *stream.last_time) {
    return platform_failure(media_error::kInvalidTimestamp,
                            "The picture's time is not after the previous picture's.");
  }
  return {};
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
    if (auto placed = check_patch(patch->place(), stream.h264->settings().width,
                                  stream.h264->settings().height);
        !placed) {
      return placed;
    }
  }
  Job job;
  job.stream = index;
  job.time = time;
  job.duration = duration;
  job.handed_over = std::chrono::steady_clock::now();
  // The last picture's planes go first, so its spare can be converted into
  // in place.
  stream.last_picture.reset();
  auto room = queue_->room_for_picture(index, true);
  if (!room) return std::unexpected(room.error());
  job.picture = std::move(*room);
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
    queue_->give_back(index, std::move(job.picture));
    return converted;
  }
  stream.last_time = time;
  stream.last_picture.reset(av_frame_clone(job.picture.get()));
  return queue_->push(std::move(job));
}

PlatformResult<void> Mp4SinkWriter::write_same_picture(uint32_t index, int64_t time,
                                                       int64_t duration) {
  auto open = open_stream(index);
  if (!open) return std::unexpected(open.error());
  Stream& stream = **open;
  if (auto folder = file_.folder_takes_the_name(); !folder) return folder;
  if (!stream.h264 || !stream.last_picture) {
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
  if (auto room = queue_->room_for_picture(index, false); !room) {
    return std::unexpected(room.error());
  }
  // The same planes, referenced: the encoder copies a picture in when it is sent.
  job.picture.reset(av_frame_clone(stream.last_picture.get()));
  if (!job.picture) return std::unexpected(av_error(AVERROR(ENOMEM)));
  stream.last_time = time;
  return queue_->push(std::move(job));
}

PlatformResult<void> Mp4SinkWriter::notify_end_of_segment(uint32_t index) {
  auto open = open_stream(index);
  if (!open) return std::unexpected(open.error());
  (*open)->ended = true;
  (*open)->last_picture.reset();
  Job job;
  job.stream = index;
  job.end = true;
  return queue_->push(std::move(job));
}

PlatformResult<void> Mp4SinkWriter::stop_encoding() {
  if (!queue_) return {};
  return queue_->stop();
}

std::vector<TrackPresentation> Mp4SinkWriter::presentation(bool whole_sound) const {
  std::vector<TrackPresentation> shown;
  for (size_t i = 0; i < streams_.size(); ++i) {
    const Stream& stream = streams_[i];
    const uint32_t track = file_.track_id(i);
    if (stream.h264) {
      shown.push_back({track, 0, std::nullopt});
    } else {
      std::optional<int64_t> duration;
      if (whole_sound) duration = static_cast<int64_t>(stream.aac->samples_in());
      shown.push_back({track, stream.aac->priming(), duration});
    }
  }
  return shown;
}

void Mp4SinkWriter::keep_what_plays() {
  const std::vector<TrackPresentation> shown =
      queue_ ? presentation(false) : std::vector<TrackPresentation>{};
  file_.keep_what_plays(shown);
  queue_.reset();
  streams_.clear();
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
  const std::vector<TrackPresentation> shown = presentation(true);
  if (auto ended = file_.end_fragments(); !ended) {
    keep_what_plays();
    return ended;
  }
  queue_.reset();
  streams_.clear();
  if (auto closed = file_.index_and_close(shown); !closed) return closed;
  phase_ = Phase::kFinished;
  return {};
}

}  // namespace trelvanix::platform::media
