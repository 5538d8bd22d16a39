#pragma once

// The MP4 writer of a recording: BGRA frames and 16-bit PCM in, one H.264 (+
// mono AAC) file out, in the recordings folder.
//
// Use, all on one thread (the one that created the encoder):
//
//   auto encoder = create_mp4_encoder(width, height, fps, "screen", with_audio);
//   encoder->write_video_frame_at(frame, seconds, nanoseconds);   // per frame
//   encoder->write_audio_pcm(pcm);                                // any interleaving
//   auto summary = finish_mp4_encoder(std::move(*encoder));
//
// The file is written as "Trelvanix_<label>_<unix ms>_<pid>_<counter>.partial.mp4"
// and renamed to the same stem with ".mp4" by the finish, or by the destructor
// of an encoder that was never finished (when at least one frame went in).
// An encoder destroyed without a frame removes its file, as does a creation
// that fails after the file was made: a start that fails leaves nothing.
// After a write failure the file keeps what reached it whole and still gets
// its final name (mp4_sink_writer.hpp). A process that dies while writing
// leaves the ".partial.mp4" file behind; it plays up to about its last second.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/media_platform.hpp"
#include "recording_records/records.hpp"

namespace trelvanix::media_foundation {

// What an encoder takes from its surroundings; tests put fakes in.
struct EncoderEnvironment {
  platform::media::MediaPlatform* media = &platform::media::system_media_platform();
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

// Bits per second of the H.264 stream: by frame rate and height only.
uint32_t video_bitrate(uint32_t height, uint32_t fps);

// Duration of one frame in 100-ns units (333333 at 30 fps, 166666 at 60).
int64_t frame_duration(uint32_t fps);

// A picture's rows where they lie, as a 2D buffer's lock gives them: the
// first byte of the top row and the signed distance to the next row
// (negative when the rows lie bottom first). BGRA, width × 4 bytes a row.
// Patches, when given, replace the picture's pixels at their places (strokes
// drawn over it): even places and sizes, inside the picture.
struct VideoPicture {
  const uint8_t* scanline0 = nullptr;
  ptrdiff_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const platform::media::PicturePatch> patches;
  // Rows that may still be arriving: what to wait on before reading them.
  const platform::ArrivingRows* arriving = nullptr;
};

class Mp4Encoder {
 public:
  // A moved-from encoder counts as finished: writes and finishes are refused
  // with "O encoder já foi finalizado." and its destruction does nothing.
  Mp4Encoder(Mp4Encoder&& other) noexcept;
  Mp4Encoder& operator=(Mp4Encoder&& other) noexcept;
  Mp4Encoder(const Mp4Encoder&) = delete;
  Mp4Encoder& operator=(const Mp4Encoder&) = delete;
  // Finishes a file still open (renaming it only when a frame went in), then
  // gives back the media platform's initialisation; failures are ignored.
  ~Mp4Encoder();

  // One frame of width × height × 4 bytes, BGRA, bottom row first, rows packed.
  // A time before the end of the previous frame is moved to that end; a later
  // time is kept and leaves a gap. Times are 100-ns units from the file's start.
  // The bytes are copied; the caller may reuse its buffer at once.
  // A refused or failed write changes nothing.
  // `unchanged`: the same picture as the last write's (a still screen); a
  // writer that keeps that picture writes it again without the bytes.
  std::expected<void, std::string> write_video_frame(std::span<const uint8_t> bgra, int64_t time,
                                                     int64_t duration, bool unchanged = false);

  // The same at an elapsed recording time (seconds and nanoseconds, pauses not
  // counted), with the duration of one frame at the encoder's rate.
  std::expected<void, std::string> write_video_frame_at(std::span<const uint8_t> bgra,
                                                        uint64_t seconds, uint32_t nanoseconds,
                                                        bool unchanged = false);

  // The same for a picture read where it lies, and its patches; the rows
  // need to live only until the call returns. A platform that cannot read
  // them in place gets them packed, bottom row first, like a frame, with the
  // patches pasted in.
  std::expected<void, std::string> write_video_picture(const VideoPicture& picture, int64_t time,
                                                       int64_t duration, bool unchanged = false);
  std::expected<void, std::string> write_video_picture_at(const VideoPicture& picture,
                                                          uint64_t seconds, uint32_t nanoseconds,
                                                          bool unchanged = false);

  // No more pictures: the writer may finish encoding the ones it holds while
  // the caller still writes sound. A later picture is refused. A failure here
  // is the writer's and is answered again by the finish.
  std::expected<void, std::string> end_video();

  // Little-endian signed 16-bit mono PCM at 48000 Hz, any number of samples.
  // Its place in the file follows from the samples written before it, never
  // from the clock or the video.
  std::expected<void, std::string> write_audio_pcm(std::span<const uint8_t> pcm);

  const std::filesystem::path& partial_path() const { return partial_path_; }
  const std::filesystem::path& final_path() const { return final_path_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t fps() const { return fps_; }
  uint32_t frames_written() const { return frames_written_; }
  // End (time plus duration) of the last frame written, 100-ns units.
  int64_t last_video_end() const { return last_video_end_; }
  uint64_t audio_samples_written() const { return audio_samples_written_; }
  bool has_audio() const { return writer_ && writer_->audio_stream.has_value(); }

 private:
  struct Writer {
    std::unique_ptr<platform::media::SinkWriter> sink;
    uint32_t video_stream = 0;
    std::optional<uint32_t> audio_stream;
  };

  Mp4Encoder() = default;
  std::unexpected<std::string> bad_frame_size(uint64_t received) const;
  // What both video writes do first: refuse a finished encoder, keep the time
  // after the last picture, and write the last picture again when the caller
  // says nothing changed and the writer keeps it. True when that wrote it,
  // false when the caller must write the picture itself.
  std::expected<bool, std::string> begin_video_write(int64_t& time, int64_t duration,
                                                     bool unchanged);
  // A picture is in the file up to time + duration.
  void count_video(int64_t time, int64_t duration);
  std::expected<void, std::string> submit_sample(
      uint32_t stream, std::span<const std::shared_ptr<platform::media::MediaBuffer>> buffers,
      int64_t time, int64_t duration);
  // A memory buffer of `length` bytes, all valid, written by `fill`.
  std::expected<std::shared_ptr<platform::media::MediaBuffer>, std::string> filled_buffer(
      size_t length, const std::function<void(std::byte*)>& fill);
  // The picture and its patches read in place, or nothing when the platform
  // cannot read them so.
  std::vector<std::shared_ptr<platform::media::MediaBuffer>> wrapped_picture(
      const VideoPicture& picture) const;
  std::expected<void, std::string> write_media_sample(uint32_t stream,
                                                      std::span<const uint8_t> bytes, int64_t time,
                                                      int64_t duration);
  void finalize_on_drop();
  void release_initialisation();

  friend std::expected<Mp4Encoder, std::string> create_mp4_encoder(uint32_t, uint32_t, uint32_t,
                                                                   std::string_view, bool,
                                                                   const EncoderEnvironment&);
  friend std::expected<RecordingSummary, std::string> finish_mp4_encoder(Mp4Encoder encoder);

  platform::media::MediaPlatform* media_ = nullptr;
  bool holds_initialisation_ = false;
  std::filesystem::path partial_path_;
  std::filesystem::path final_path_;
  std::optional<Writer> writer_;
  int64_t last_video_end_ = 0;
  uint64_t audio_samples_written_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t fps_ = 0;
  uint32_t frames_written_ = 0;
};

// Creates the file and its streams: H.264 of width × height at fps frames per
// second and, with include_audio, mono AAC at 48000 Hz. Width and height must
// be even and positive. label goes into the file name ("screen", "encoder_test").
std::expected<Mp4Encoder, std::string> create_mp4_encoder(
    uint32_t width, uint32_t height, uint32_t fps, std::string_view label, bool include_audio,
    const EncoderEnvironment& environment = {});

// Completes the file and gives it its final name; the encoder is consumed on
// every path. The summary's duration is the end of the last frame.
std::expected<RecordingSummary, std::string> finish_mp4_encoder(Mp4Encoder encoder);

// Writes the 3-second 640 × 360 test video ("encoder_test", 90 frames of a
// moving pattern) and answers its summary.
std::expected<RecordingSummary, std::string> write_encoder_test_video(
    const EncoderEnvironment& environment = {});

}  // namespace trelvanix::media_foundation
