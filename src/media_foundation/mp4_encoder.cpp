/*
 * Writes BGRA pictures and optional 16-bit mono PCM to an MP4 with H.264 video and AAC audio,
 * through a sink writer. create_mp4_encoder starts the media platform, declares the streams and
 * opens a .partial.mp4 file. The write calls then stamp samples in 100-ns ticks: video no earlier
 * than the end of the previous frame, audio from a running sample count. finish_mp4_encoder
 * finalizes, renames the file and returns a summary; the destructor completes an encoder dropped
 * before that, without reporting errors. An engaged writer_ means that the recording is still
 * open.
 */
#include "media_foundation/mp4_encoder.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "media_foundation/recording_files.hpp"
#include "platform/error.hpp"
#include "platform/known_folders.hpp"
#include "platform/media/memory_objects.hpp"
#include "platform/outcome.hpp"
#include "platform/recording_profiles.hpp"

namespace trelvanix::media_foundation {

namespace fs = std::filesystem;
using platform::PlatformError;
using platform::media::AttributeKey;
using platform::media::Attributes;
using platform::media::Guid;

namespace {

// Shared by every encoder of the process, whatever its label.
std::atomic<uint64_t> g_file_counter{0};

using platform::kAudioSampleRate;

std::string media_foundation_error(const PlatformError& error) {
  return "O codificador de vídeo recusou a operação: " + error.text();
}

// Returns a bare unexpected, so functions with different success types can share it.
std::unexpected<std::string> refused(const PlatformError& error) {
  return std::unexpected(media_foundation_error(error));
}

// A creation call that succeeded without handing out its object.
PlatformError no_object() {
  return PlatformError{platform::media::media_error::kPointer,
                       "The call succeeded without returning an object."};
}

// This setter and the two after it turn a platform error into text, which lets callers chain them
// with "if (s)" and stop at the first refusal.
std::expected<void, std::string> set_attribute_guid(Attributes& target, AttributeKey key,
                                                    Guid value) {
  if (auto set = target.set_guid(key, value); !set) return refused(set.error());
  return {};
}

std::expected<void, std::string> set_attribute_u32(Attributes& target, AttributeKey key,
                                                   uint32_t value) {
  if (auto set = target.set_uint32(key, value); !set) return refused(set.error());
  return {};
}

std::expected<void, std::string> set_attribute_ratio(Attributes& target, AttributeKey key,
                                                     uint32_t first, uint32_t second) {
  // Both numbers travel in one 64-bit attribute: a width with a height, or a rate as fps over 1.
  if (auto set = target.set_uint64(key, platform::media::pack_pair(first, second)); !set) {
    return refused(set.error());
  }
  return {};
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Overflow needs two operands of the same sign, so the sign of b is enough to pick the side:
    // max + 1 stays at max, min + (-1) stays at min.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// Milliseconds since 1970-01-01 UTC, or the clock's fault.
std::expected<uint64_t, std::string> unix_milliseconds(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (since.count() < 0) {
    // Rounds toward zero: 1,500,000 ns before 1970 is reported as 1 ms, and less than a
    // millisecond as 0.
    const auto before = -std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return std::unexpected("o relógio marca " + std::to_string(before) +
                           " ms antes de 1970-01-01 UTC");
  }
  const auto nanos = static_cast<unsigned __int128>(since.count());
  const unsigned __int128 seconds = nanos / 1'000'000'000;
  // 1,234,567,890 ns is 1 second plus 234 whole milliseconds, so the result is 1234; the remainder
  // is dropped.
  const unsigned __int128 millis = seconds * 1000 + (nanos % 1'000'000'000) / 1'000'000;
  return static_cast<uint64_t>(millis);
}

// Describes the stream twice: first as the H.264 that goes into the file, then as the RGB32
// pictures the caller supplies. The output type has to come first, because adding it yields the
// stream index that the input type is attached to.
Outcome<void> make_video_types(platform::media::MediaPlatform& media,
                               platform::media::SinkWriter& sink, uint32_t width, uint32_t height,
                               uint32_t fps, uint32_t& video_stream) {
  auto output = media.create_media_type();
  if (!output) return refused(output.error());
  if (!*output) return refused(no_object());
  auto& out = **output;
  Outcome<void> s = set_attribute_guid(out, AttributeKey::kMajorType, Guid::kMediaTypeVideo);
  if (s) s = set_attribute_guid(out, AttributeKey::kSubtype, Guid::kVideoFormatH264);
  if (s) s = set_attribute_u32(out, AttributeKey::kAvgBitrate, video_bitrate(height, fps));
  // Interlace mode, frame size, rate and pixel ratio are repeated in the input type below; a
  // change to one description belongs in both.
  if (s)
    s = set_attribute_u32(out, AttributeKey::kInterlaceMode,
                          platform::media::kInterlaceProgressive);
  if (s) s = set_attribute_ratio(out, AttributeKey::kFrameSize, width, height);
  if (s) s = set_attribute_ratio(out, AttributeKey::kFrameRate, fps, 1);
  if (s) s = set_attribute_ratio(out, AttributeKey::kPixelAspectRatio, 1, 1);
  if (!s) return s;
  auto index = sink.add_stream(out);
  if (!index) return refused(index.error());
  // Stored in the caller's variable, since later samples are addressed by this index.
  video_stream = *index;

  auto input = media.create_media_type();
  if (!input) return refused(input.error());
  if (!*input) return refused(no_object());
  auto& in = **input;
  s = set_attribute_guid(in, AttributeKey::kMajorType, Guid::kMediaTypeVideo);
  if (s) s = set_attribute_guid(in, AttributeKey::kSubtype, Guid::kVideoFormatRgb32);
  if (s)
    s = set_attribute_u32(in, AttributeKey::kInterlaceMode, platform::media::kInterlaceProgressive);
  if (s) s = set_attribute_ratio(in, AttributeKey::kFrameSize, width, height);
  if (s) s = set_attribute_ratio(in, AttributeKey::kFrameRate, fps, 1);
  if (s) s = set_attribute_ratio(in, AttributeKey::kPixelAspectRatio, 1, 1);
  if (!s) return s;
  if (auto set = sink.set_input_media_type(video_stream, in); !set) return refused(set.error());
  return {};
}

// Same two steps as make_video_types, with AAC as output and PCM as input. Both sides use 16 bits,
// one channel and kAudioSampleRate, so the two descriptions differ in coding only.
Outcome<void> make_audio_types(platform::media::MediaPlatform& media,
                               platform::media::SinkWriter& sink, uint32_t& audio_stream) {
  auto output = media.create_media_type();
  if (!output) return refused(output.error());
  if (!*output) return refused(no_object());
  auto& out = **output;
  Outcome<void> s = set_attribute_guid(out, AttributeKey::kMajorType, Guid::kMediaTypeAudio);
  if (s) s = set_attribute_guid(out, AttributeKey::kSubtype, Guid::kAudioFormatAac);
  if (s) s = set_attribute_u32(out, AttributeKey::kAudioBitsPerSample, 16);
  if (s) s = set_attribute_u32(out, AttributeKey::kAudioSamplesPerSecond, kAudioSampleRate);
  if (s) s = set_attribute_u32(out, AttributeKey::kAudioNumChannels, 1);
  // 16000 bytes a second is 128 kbit/s of AAC.
  if (s) s = set_attribute_u32(out, AttributeKey::kAudioAvgBytesPerSecond, 16000);
  if (s) s = set_attribute_u32(out, AttributeKey::kAacPayloadType, 0);
  if (s) s = set_attribute_u32(out, AttributeKey::kAacAudioProfileLevelIndication, 0x29);
  if (!s) return s;
  auto index = sink.add_stream(out);
  if (!index) return refused(index.error());
  audio_stream = *index;

  auto input = media.create_media_type();
  if (!input) return refused(input.error());
  if (!*input) return refused(no_object());
  auto& in = **input;
  s = set_attribute_guid(in, AttributeKey::kMajorType, Guid::kMediaTypeAudio);
  if (s) s = set_attribute_guid(in, AttributeKey::kSubtype, Guid::kAudioFormatPcm);
  if (s) s = set_attribute_u32(in, AttributeKey::kAudioBitsPerSample, 16);
  if (s) s = set_attribute_u32(in, AttributeKey::kAudioSamplesPerSecond, kAudioSampleRate);
  if (s) s = set_attribute_u32(in, AttributeKey::kAudioNumChannels, 1);
  // One block is one mono sample: 16 bits times 1 channel is 2 bytes. write_audio_pcm relies on
  // the same size when it counts samples.
  if (s) s = set_attribute_u32(in, AttributeKey::kAudioBlockAlignment, 2);
  // Equals 48000 samples of 2 bytes a second. It is a literal, so it has to be kept in step with
  // kAudioSampleRate.
  if (s) s = set_attribute_u32(in, AttributeKey::kAudioAvgBytesPerSecond, 96000);
  if (!s) return s;
  if (auto set = sink.set_input_media_type(audio_stream, in); !set) return refused(set.error());
  return {};
}

// Elapsed recording time in 100-ns units, saturating.
int64_t elapsed_ticks(uint64_t seconds, uint32_t nanoseconds) {
  // The 128-bit product keeps a large seconds value from wrapping before the division. 1 s and
  // 500,000,050 ns make 1,500,000,050 ns, which is 15,000,000 ticks with the last 50 ns dropped.
  const unsigned __int128 ticks =
      (static_cast<unsigned __int128>(seconds) * 1'000'000'000 + nanoseconds) / 100;
  return ticks > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(ticks);
}

}  // namespace

uint32_t video_bitrate(uint32_t height, uint32_t fps) {
  const auto* profile = platform::profile_of_stream(height, fps);
  // A height and rate without a profile still get a bitrate, the fixed one for tall video.
  return profile ? profile->video_bitrate : platform::kTallVideoBitrate;
}

int64_t frame_duration(uint32_t fps) {
  // Creators pass 30 or 60; a rate of 0 never reaches a working writer, and
  // must not divide by zero here either.
  return fps == 0 ? 0 : platform::media::kTicksPerSecond / fps;
}

// The flag and the writer are exchanged, not just moved. A moved-from std::optional stays engaged,
// so the old object's destructor would otherwise try to finalize a writer it no longer owns, and
// both objects would release the media platform.
Mp4Encoder::Mp4Encoder(Mp4Encoder&& other) noexcept
    : media_(other.media_),
      holds_initialisation_(std::exchange(other.holds_initialisation_, false)),
      partial_path_(std::move(other.partial_path_)),
      final_path_(std::move(other.final_path_)),
      writer_(std::exchange(other.writer_, std::nullopt)),
      last_video_end_(other.last_video_end_),
      audio_samples_written_(other.audio_samples_written_),
      width_(other.width_),
      height_(other.height_),
      fps_(other.fps_),
      frames_written_(other.frames_written_) {}

Mp4Encoder& Mp4Encoder::operator=(Mp4Encoder&& other) noexcept {
  if (this != &other) {
    // The recording this object already holds is completed and its platform released first;
    // overwriting the members would lose the paths and the flag needed for that.
    finalize_on_drop();
    release_initialisation();
    media_ = other.media_;
    holds_initialisation_ = std::exchange(other.holds_initialisation_, false);
    partial_path_ = std::move(other.partial_path_);
    final_path_ = std::move(other.final_path_);
    writer_ = std::exchange(other.writer_, std::nullopt);
    last_video_end_ = other.last_video_end_;
    audio_samples_written_ = other.audio_samples_written_;
    width_ = other.width_;
    height_ = other.height_;
    fps_ = other.fps_;
    frames_written_ = other.frames_written_;
  }
  return *this;
}

Mp4Encoder::~Mp4Encoder() {
  finalize_on_drop();
  release_initialisation();
}

// Completes a recording that was not passed to finish_mp4_encoder. It runs from the destructor and
// from move assignment, where no error can be returned, so file errors go into ec and are dropped.
void Mp4Encoder::finalize_on_drop() {
  if (!writer_) return;
  // Emptied first, so a second call returns at once.
  auto writer = std::exchange(writer_, std::nullopt);
  auto finalized = writer->sink->finalize();
  // A failed finalize does not have to mean a lost file: the sink says whether what it wrote can
  // still be kept.
  const bool kept = finalized || writer->sink->kept_after_failure();
  // The writer is destroyed before the file is removed or renamed, so it no longer holds the file
  // at that point.
  writer.reset();
  std::error_code ec;
  if (frames_written_ == 0) {
    // Nothing was recorded: a start that failed leaves no file behind.
    fs::remove(partial_path_, ec);
    return;
  }
  if (!kept) {
    fs::remove(partial_path_, ec);  // nothing of it plays
    return;
  }
  if (fs::exists(partial_path_, ec)) {
    // A folder that refuses the name leaves the complete file under its
    // temporary one.
    fs::rename(partial_path_, final_path_, ec);
  }
}

void Mp4Encoder::release_initialisation() {
  // The flag is set at the end of a successful create_mp4_encoder and moves along with the
  // encoder, so one successful start is given back once.
  if (!holds_initialisation_) return;
  holds_initialisation_ = false;
  media_->co_uninitialize();
  (void)media_->shutdown();
}

// Builds the encoder in stages: platform, folder and names, sink writer, streams. A stage that
// fails undoes what came before and returns text. The environment supplies the media platform and
// the clock. The encoder keeps a plain pointer to the platform, which must therefore outlive it.
std::expected<Mp4Encoder, std::string> create_mp4_encoder(uint32_t width, uint32_t height,
                                                          uint32_t fps, std::string_view label,
                                                          bool include_audio,
                                                          const EncoderEnvironment& environment) {
  // For example, 1919x1080 is refused because of its odd width. The check stands before the
  // platform is started, so nothing has to be undone.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return std::unexpected("O encoder H.264 exige dimensões positivas e pares.");
  }
  platform::media::MediaPlatform& media = *environment.media;
  if (auto com = media.co_initialize(); !com) return refused(com.error());
  if (auto started = media.startup(); !started) {
    // Only the first of the two starts succeeded here, so only that one is given back; the fail
    // helper would undo both.
    media.co_uninitialize();
    return refused(started.error());
  }
  // From here on a failure gives both back, in the reverse order.
  auto fail = [&media](std::string text) -> std::unexpected<std::string> {
    (void)media.shutdown();
    media.co_uninitialize();
    return std::unexpected(std::move(text));
  };

  auto folder = default_video_folder();
  if (!folder) return fail(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("Não foi possível criar a pasta de vídeos: " + platform::os_error_text(ec));
  auto millis = unix_milliseconds(environment.clock());
  if (!millis) return fail("O relógio do sistema é inválido: " + millis.error());
  const uint64_t counter = g_file_counter.fetch_add(1, std::memory_order_seq_cst);
  const auto pid = static_cast<uint32_t>(::getpid());
  // The process id separates programs running at once, and the counter separates encoders created
  // within the same millisecond. Label encoder_test at 1000 ms in process 42 with counter 0 gives
  // Trelvanix_encoder_test_1000_42_0.
  const std::string stem = "Trelvanix_" + std::string(label) + "_" + std::to_string(*millis) + "_" +
                           std::to_string(pid) + "_" + std::to_string(counter);

  // Until the end of this function the encoder has no writer and does not hold the platform, so
  // its destructor does nothing on an early return and fail stays the one place that releases.
  Mp4Encoder encoder;
  encoder.media_ = &media;
  encoder.partial_path_ = *folder / (stem + ".partial.mp4");
  encoder.final_path_ = *folder / (stem + ".mp4");
  encoder.width_ = width;
  encoder.height_ = height;
  encoder.fps_ = fps;

  auto attributes = media.create_attributes(2);
  if (!attributes) return fail(media_foundation_error(attributes.error()));
  if (!*attributes) return fail("O codificador de vídeo não criou os atributos do encoder.");
  Outcome<void> s =
      set_attribute_u32(**attributes, AttributeKey::kReadwriteEnableHardwareTransforms, 1);
  if (s) s = set_attribute_u32(**attributes, AttributeKey::kLowLatency, 1);
  if (!s) return fail(s.error());

  auto sink = media.create_sink_writer_from_url(encoder.partial_path_, attributes->get());
  if (!sink) return fail(media_foundation_error(sink.error()));
  if (!*sink) return fail(media_foundation_error(no_object()));

  // The index 0 is a placeholder that make_video_types overwrites. The audio stream starts out
  // absent.
  Mp4Encoder::Writer writer{std::move(*sink), 0, std::nullopt};
  s = make_video_types(media, *writer.sink, width, height, fps, writer.video_stream);
  if (s && include_audio) {
    uint32_t audio_stream = 0;
    s = make_audio_types(media, *writer.sink, audio_stream);
    // Set only after the whole audio setup worked; write_audio_pcm takes its presence as the sign
    // that audio was asked for.
    if (s) writer.audio_stream = audio_stream;
  }
  if (s) {
    // Writing begins after the streams have been declared, and only if each step before it
    // succeeded.
    if (auto begun = writer.sink->begin_writing(); !begun) s = refused(begun.error());
  }
  if (!s) {
    // The sink is dropped before its file is removed and before fail shuts down the platform it
    // came from.
    writer.sink.reset();
    std::error_code removed;
    fs::remove(encoder.partial_path_, removed);  // an empty file the writer made
    return fail(s.error());
  }
  encoder.writer_ = std::move(writer);
  // From here the encoder, not fail, is responsible for giving the platform back.
  encoder.holds_initialisation_ = true;
  return encoder;
}

// Creates a buffer and lets fill write into it while it is locked. fill receives a block of at
// least length bytes and must set the first length of them, which are then declared as the
// content.
std::expected<std::shared_ptr<platform::media::MediaBuffer>, std::string> Mp4Encoder::filled_buffer(
    size_t length, const std::function<void(std::byte*)>& fill) {
  auto made = media_->create_memory_buffer(length);
  if (!made) return refused(made.error());
  if (!*made) return refused(no_object());
  std::shared_ptr<platform::media::MediaBuffer> buffer = std::move(*made);
  auto block = buffer->lock();
  if (!block) return refused(block.error());
  // Checked before fill runs, because fill trusts the length and would write past a shorter block.
  // The lock is released on this way out too.
  if (block->size() < length) {
    (void)buffer->unlock();
    return refused(PlatformError{platform::media::media_error::kBufferTooSmall,
                                 "The buffer is smaller than asked for."});
  }
  fill(block->data());
  if (auto unlocked = buffer->unlock(); !unlocked) return refused(unlocked.error());
  // The content length is set separately from the block, which may be larger than what was asked
  // for.
  if (auto set = buffer->set_current_length(length); !set) return refused(set.error());
  return buffer;
}

std::expected<void, std::string> Mp4Encoder::write_media_sample(uint32_t stream,
                                                                std::span<const uint8_t> bytes,
                                                                int64_t time, int64_t duration) {
  // The picture is taken inside write_sample, so a platform that can read
  // the caller's bytes in place spares the copy (8 MB a 1080p frame).
  std::shared_ptr<platform::media::MediaBuffer> buffer = media_->wrap_memory(std::as_bytes(bytes));
  // Null means that the bytes cannot be read in place; they are then copied into a buffer of the
  // platform's own.
  if (!buffer) {
    auto filled = filled_buffer(bytes.size(), [&](std::byte* block) {
      // The source pointer of an empty span may be null, which memcpy does not allow even for zero
      // bytes.
      if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    });
    if (!filled) return std::unexpected(filled.error());
    buffer = std::move(*filled);
  }
  return submit_sample(stream, std::span(&buffer, 1), time, duration);
}

// Wraps the buffers in one sample with its time and duration and hands it to the sink. Callers
// must have checked writer_ before, since it is dereferenced here without a test.
std::expected<void, std::string> Mp4Encoder::submit_sample(
    uint32_t stream, std::span<const std::shared_ptr<platform::media::MediaBuffer>> buffers,
    int64_t time, int64_t duration) {
  auto sample = media_->create_sample();
  if (!sample) return refused(sample.error());
  if (!*sample) return refused(no_object());
  // The order is kept: for a wrapped picture the base comes first and its patches follow.
  for (const auto& buffer : buffers) {
    if (auto added = (*sample)->add_buffer(buffer); !added) return refused(added.error());
  }
  if (auto set = (*sample)->set_sample_time(time); !set) return refused(set.error());
  if (auto set = (*sample)->set_sample_duration(duration); !set) return refused(set.error());
  if (auto written = writer_->sink->write_sample(stream, **sample); !written) {
    return refused(written.error());
  }
  return {};
}

// Takes one packed frame and passes its bytes on in the order given, with no turning of rows as in
// the copying path of write_video_picture. An unchanged frame may be recorded as a repeat, in
// which case the bytes are not used.
std::expected<void, std::string> Mp4Encoder::write_video_frame(std::span<const uint8_t> bgra,
                                                               int64_t time, int64_t duration,
                                                               bool unchanged) {
  // Widened to 64 bits before multiplying, so large sizes do not wrap. A 640x360 frame must be
  // 921,600 bytes.
  if (bgra.size() != uint64_t{width_} * height_ * 4) return bad_frame_size(bgra.size());
  auto begun = begin_video_write(time, duration, unchanged);
  if (!begun) return std::unexpected(begun.error());
  // True means that the repeat was already written and counted; going on would record the frame
  // twice.
  if (*begun) return {};
  if (auto written = write_media_sample(writer_->video_stream, bgra, time, duration); !written) {
    return written;
  }
  count_video(time, duration);
  return {};
}

// Wraps the picture and each patch without copying. It is all or nothing: if one piece cannot be
// wrapped the result is empty, and the caller copies the whole picture instead.
std::vector<std::shared_ptr<platform::media::MediaBuffer>> Mp4Encoder::wrapped_picture(
    const VideoPicture& picture) const {
  std::vector<std::shared_ptr<platform::media::MediaBuffer>> buffers;
  auto wrapped = media_->wrap_picture(
      platform::media::Scanlines{reinterpret_cast<const std::byte*>(picture.scanline0),
                                 picture.pitch, picture.arriving},
      size_t{width_} * 4, height_);
  if (!wrapped) return {};
  buffers.push_back(std::move(wrapped));
  for (const auto& patch : picture.patches) {
    auto patched = media_->wrap_patch(patch);
    if (!patched) return {};
    buffers.push_back(std::move(patched));
  }
  return buffers;
}

// Takes a picture by its first row and pitch, with optional patches laid over it. It tries to pass
// the memory on in place and otherwise packs a full copy.
std::expected<void, std::string> Mp4Encoder::write_video_picture(const VideoPicture& picture,
                                                                 int64_t time, int64_t duration,
                                                                 bool unchanged) {
  if (picture.width != width_ || picture.height != height_ || picture.scanline0 == nullptr) {
    return bad_frame_size(uint64_t{picture.width} * picture.height * 4);
  }
  // Patches are checked before anything is written, because the copy below uses their positions as
  // raw offsets into the block.
  for (const auto& patch : picture.patches) {
    if (auto placed = platform::media::check_patch(patch, width_, height_); !placed) {
      return std::unexpected("Retalho BGRA inválido: " + placed.error().text());
    }
  }
  auto begun = begin_video_write(time, duration, unchanged);
  if (!begun) return std::unexpected(begun.error());
  if (*begun) return {};
  std::vector<std::shared_ptr<platform::media::MediaBuffer>> buffers = wrapped_picture(picture);
  if (buffers.empty()) {
    // Packed bottom row first, the patches pasted over their places.
    const size_t row_bytes = size_t{width_} * 4;
    // Maps a top-down row to its place in the block. At 640x360 a row is 2560 bytes, so row 0
    // starts at 359 * 2560 = 919,040 and row 359 at 0.
    const auto bottom = [&](std::byte* block, uint32_t row) {
      return block + size_t{height_ - 1 - row} * row_bytes;
    };
    auto filled = filled_buffer(row_bytes * height_, [&](std::byte* block) {
      // Rows may still be arriving, so the copy waits until the full height is there.
      if (picture.arriving != nullptr) picture.arriving->wait_rows(height_);
      for (uint32_t row = 0; row < height_; ++row) {
        std::memcpy(bottom(block, row),
                    picture.scanline0 + static_cast<ptrdiff_t>(row) * picture.pitch, row_bytes);
      }
      // Pasted after the base rows, which would otherwise overwrite them. At 640x360, the first
      // row of a patch at x 10, y 20 lands at 339 * 2560 + 40 = 867,880.
      for (const auto& patch : picture.patches) {
        for (uint32_t row = 0; row < patch.height; ++row) {
          std::memcpy(bottom(block, patch.y + row) + size_t{patch.x} * 4,
                      patch.rows.scanline0 + static_cast<ptrdiff_t>(row) * patch.rows.pitch,
                      size_t{patch.width} * 4);
        }
      }
    });
    if (!filled) return std::unexpected(filled.error());
    buffers.push_back(std::move(*filled));
  }
  if (auto written = submit_sample(writer_->video_stream, buffers, time, duration); !written) {
    return written;
  }
  count_video(time, duration);
  return {};
}

std::expected<void, std::string> Mp4Encoder::write_video_picture_at(const VideoPicture& picture,
                                                                    uint64_t seconds,
                                                                    uint32_t nanoseconds,
                                                                    bool unchanged) {
  return write_video_picture(picture, elapsed_ticks(seconds, nanoseconds), frame_duration(fps_),
                             unchanged);
}

// Takes the byte count instead of the frame, so the packed and the row-based calls can share one
// message.
std::unexpected<std::string> Mp4Encoder::bad_frame_size(uint64_t received) const {
  return std::unexpected("Frame BGRA inválido: recebido " + std::to_string(received) +
                         " bytes, esperado " + std::to_string(uint64_t{width_} * height_ * 4) +
                         ".");
}

// The common start of both video calls. It corrects time in place, so callers must use the changed
// value afterwards. True means that the frame is already recorded as a repeat; false means that
// the caller still has to write it.
std::expected<bool, std::string> Mp4Encoder::begin_video_write(int64_t& time, int64_t duration,
                                                               bool unchanged) {
  if (!writer_) return std::unexpected("O encoder já foi finalizado.");
  // Keeps frames from overlapping: if the last one ended at 666,666, a frame stamped 650,000 is
  // moved to 666,666. Its duration stays the same.
  if (time < last_video_end_) time = last_video_end_;
  if (!unchanged) return false;
  auto written = writer_->sink->write_same_picture(writer_->video_stream, time, duration);
  if (!written) {
    // A sink without support for repeats is not an error; the frame is then written in full.
    if (written.error().code == platform::hresult::kNotImplemented) return false;
    return refused(written.error());
  }
  count_video(time, duration);
  return true;
}

void Mp4Encoder::count_video(int64_t time, int64_t duration) {
  ++frames_written_;
  // The end saturates instead of wrapping; a negative end would switch off the overlap correction
  // for later frames.
  last_video_end_ = saturating_add(time, duration);
}

std::expected<void, std::string> Mp4Encoder::write_video_frame_at(std::span<const uint8_t> bgra,
                                                                  uint64_t seconds,
                                                                  uint32_t nanoseconds,
                                                                  bool unchanged) {
  return write_video_frame(bgra, elapsed_ticks(seconds, nanoseconds), frame_duration(fps_),
                           unchanged);
}

// Marks the end of the video stream only. The writer stays open, so finish_mp4_encoder is still
// needed to complete the file.
std::expected<void, std::string> Mp4Encoder::end_video() {
  if (!writer_) return std::unexpected("O encoder já foi finalizado.");
  if (auto ended = writer_->sink->notify_end_of_segment(writer_->video_stream); !ended) {
    return refused(ended.error());
  }
  return {};
}

std::expected<void, std::string> Mp4Encoder::write_audio_pcm(std::span<const uint8_t> pcm) {
  // An empty packet succeeds before the other checks, even when the encoder is finished or has no
  // audio stream.
  if (pcm.empty()) return {};
  if (pcm.size() % 2 != 0) return std::unexpected("O pacote PCM contém uma amostra incompleta.");
  if (!writer_) return std::unexpected("O encoder já foi finalizado.");
  if (!writer_->audio_stream) return std::unexpected("A faixa de microfone não foi habilitada.");
  const uint64_t samples = pcm.size() / 2;
  // Derived from the total count, so rounding does not build up. At 48000 samples a second one
  // sample is 208.33 ticks: after three single samples the time is 625, where adding 208 three
  // times would give 624.
  const uint64_t time = audio_samples_written_ * 10'000'000 / kAudioSampleRate;
  const uint64_t duration = samples * 10'000'000 / kAudioSampleRate;
  if (auto written = write_media_sample(*writer_->audio_stream, pcm, static_cast<int64_t>(time),
                                        static_cast<int64_t>(duration));
      !written) {
    return written;
  }
  // Counted only after a successful write, so a refused packet does not shift the time of the next
  // one.
  audio_samples_written_ += samples;
  return {};
}

// Takes the encoder by value, so it is used up whatever the outcome; the media platform is
// released when the parameter is destroyed.
std::expected<RecordingSummary, std::string> finish_mp4_encoder(Mp4Encoder encoder) {
  if (!encoder.writer_) return std::unexpected("O encoder já foi finalizado.");
  // Taking the writer out keeps the destructor from finalizing a second time.
  auto writer = std::exchange(encoder.writer_, std::nullopt);
  auto finalized = writer->sink->finalize();
  const bool kept = !finalized && writer->sink->kept_after_failure();
  writer.reset();
  if (!finalized) {
    // What plays of it still gets the final name, for the user to keep.
    std::error_code ec;
    if (kept && encoder.frames_written_ >= 1) {
      fs::rename(encoder.partial_path_, encoder.final_path_, ec);
    } else {
      fs::remove(encoder.partial_path_, ec);  // nothing of it plays
    }
    return std::unexpected("Não foi possível finalizar o MP4: " + finalized.error().text());
  }
  std::error_code ec;
  fs::rename(encoder.partial_path_, encoder.final_path_, ec);
  // The finished file stays under its partial name in this case; it is not removed.
  if (ec) {
    return std::unexpected("O MP4 foi finalizado, mas não pôde receber o nome final: " +
                           platform::os_error_text(ec));
  }
  RecordingSummary summary;
  summary.output_path = platform::path_to_text(encoder.final_path_);
  summary.frames_written = encoder.frames_written_;
  summary.width = encoder.width_;
  summary.height = encoder.height_;
  // Ticks of 100 ns divided by 10,000 are milliseconds. The length follows the end of the last
  // video frame; audio running on past it is not counted.
  summary.duration_ms =
      encoder.last_video_end_ > 0 ? static_cast<uint64_t>(encoder.last_video_end_ / 10'000) : 0;
  return summary;
}

// Records 90 generated frames at 30 fps without audio, through the same calls as a real recording.
// Each frame lasts 333,333 ticks, so the video ends at 29,999,970 and the summary reports 2999 ms.
std::expected<RecordingSummary, std::string> write_encoder_test_video(
    const EncoderEnvironment& environment) {
  constexpr uint32_t kWidth = 640;
  constexpr uint32_t kHeight = 360;
  constexpr uint32_t kFrames = 90;
  auto encoder = create_mp4_encoder(kWidth, kHeight, 30, "encoder_test", false, environment);
  if (!encoder) return std::unexpected(encoder.error());
  for (uint32_t i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 4);
    for (uint32_t j = 0; j < kHeight; ++j) {
      uint8_t* row = frame.data() + static_cast<size_t>(j) * kWidth * 4;
      for (uint32_t k = 0; k < kWidth; ++k) {
        // The colours depend on the frame number, so the picture moves. Frame 5 at column 10, row
        // 20 has blue 25, green 50 and red 33.
        row[4 * k + 0] = static_cast<uint8_t>((k + 3 * i) % 256);
        row[4 * k + 1] = static_cast<uint8_t>((2 * (i + j)) % 256);
        row[4 * k + 2] = static_cast<uint8_t>((4 * i + j / 2 + k / 3) % 256);
        row[4 * k + 3] = 255;
      }
    }
    // A failure ends the test; destroying the encoder still completes the file.
    auto written = encoder->write_video_frame(frame, encoder->last_video_end(), frame_duration(30));
    if (!written) return std::unexpected(written.error());
  }
  return finish_mp4_encoder(std::move(*encoder));
}

}  // namespace trelvanix::media_foundation
