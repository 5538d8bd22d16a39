#pragma once

// The media layer: a sink writer that turns RGB32 frames and PCM into one
// H.264/AAC MP4 file, with the sink writer's calls and their failures.
//
//   MediaPlatform  start-up and shut-down, attributes, media types, the writer,
//                  memory buffers and samples
//   SinkWriter     streams and their input types, begin, write sample, finalize
//
// Objects are used by one thread at a time. A creation call answers an object
// or a failure; it may also answer success with no object (a null pointer),
// which callers treat as a failure of their own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/arriving_rows.hpp"
#include "platform/error.hpp"
#include "platform/media/media_types.hpp"

namespace trelvanix::platform::media {

// A set of keyed values (IMFAttributes).
class Attributes {
 public:
  virtual ~Attributes() = default;
  virtual PlatformResult<void> set_guid(AttributeKey key, Guid value) = 0;
  virtual PlatformResult<void> set_uint32(AttributeKey key, uint32_t value) = 0;
  virtual PlatformResult<void> set_uint64(AttributeKey key, uint64_t value) = 0;
  // A value that was never set, or was set with another type, answers
  // media_error::kAttributeNotFound.
  virtual PlatformResult<Guid> get_guid(AttributeKey key) const = 0;
  virtual PlatformResult<uint32_t> get_uint32(AttributeKey key) const = 0;
  virtual PlatformResult<uint64_t> get_uint64(AttributeKey key) const = 0;
};

// The format of a stream, as written to the file or as handed to the writer.
class MediaType : public Attributes {};

// A block of bytes (IMFMediaBuffer): a maximum length fixed at creation and the
// length of the valid part.
class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  // The whole block, writable until unlock.
  virtual PlatformResult<std::span<std::byte>> lock() = 0;
  virtual PlatformResult<void> unlock() = 0;
  // A length beyond the maximum is refused.
  virtual PlatformResult<void> set_current_length(size_t length) = 0;
  virtual size_t current_length() const = 0;
  virtual size_t max_length() const = 0;
};

// A picture's rows where they lie (IMF2DBuffer::Lock2D): the first byte of
// the top row and the signed distance from one row to the next, negative when
// the rows lie bottom first.
//
// Rows that may still be arriving (top row first) name what to wait on: a
// reader that goes from the top down converts the first rows while the
// later ones are still being written; any other reader waits for all first.
struct Scanlines {
  const std::byte* scanline0 = nullptr;
  ptrdiff_t pitch = 0;
  const ArrivingRows* arriving = nullptr;
};

// A rectangle of BGRA pixels that replaces a picture's own at its place, its
// rows where they lie. Place and size are even, so that it covers whole 2 × 2
// blocks of the picture's 4:2:0 chroma, and it lies inside the picture.
struct PicturePatch {
  uint32_t x = 0;
  uint32_t y = 0;  // from the top row
  uint32_t width = 0;
  uint32_t height = 0;
  Scanlines rows;
};

// What a buffer over a picture's rows offers besides its bytes (IMF2DBuffer).
class MediaBuffer2D {
 public:
  virtual ~MediaBuffer2D() = default;
  virtual PlatformResult<Scanlines> lock_2d() = 0;
  virtual PlatformResult<void> unlock_2d() = 0;
};

// One unit of media (IMFSample): buffers, a time and a duration in 100-ns units.
class Sample {
 public:
  virtual ~Sample() = default;
  virtual PlatformResult<void> add_buffer(std::shared_ptr<MediaBuffer> buffer) = 0;
  virtual PlatformResult<void> set_sample_time(int64_t time) = 0;
  virtual PlatformResult<void> set_sample_duration(int64_t duration) = 0;
  // Unset: media_error::kNoSampleTimestamp / kNoSampleDuration.
  virtual PlatformResult<int64_t> sample_time() const = 0;
  virtual PlatformResult<int64_t> sample_duration() const = 0;
  virtual std::span<const std::shared_ptr<MediaBuffer>> buffers() const = 0;
};

// Writes one file (IMFSinkWriter). Streams are added and given their input
// types before begin_writing; samples follow; finalize completes the file.
// Destroying a writer that was not finalized closes its file as it stands.
class SinkWriter {
 public:
  virtual ~SinkWriter() = default;
  // The stream's format in the file; answers the stream's index.
  virtual PlatformResult<uint32_t> add_stream(const MediaType& target) = 0;
  // The format of the samples the caller will write to that stream.
  virtual PlatformResult<void> set_input_media_type(uint32_t stream, const MediaType& input) = 0;
  virtual PlatformResult<void> begin_writing() = 0;
  // The writer copies what it needs; the sample can be released at once.
  virtual PlatformResult<void> write_sample(uint32_t stream, const Sample& sample) = 0;
  // The stream's last picture written once more at another time, without
  // handing its rows over again (a still screen). A writer that does not
  // keep it answers hresult::kNotImplemented, and the caller writes the
  // picture as a sample.
  virtual PlatformResult<void> write_same_picture(uint32_t /*stream*/, int64_t /*time*/,
                                                  int64_t /*duration*/) {
    return platform_failure(hresult::kNotImplemented, "Not implemented.");
  }
  // The stream's last sample is written: a writer that encodes on its own
  // may finish that stream while the caller goes on; a later sample of the
  // stream is refused. finalize() ends every stream still open.
  virtual PlatformResult<void> notify_end_of_segment(uint32_t /*stream*/) { return {}; }
  virtual PlatformResult<void> finalize() = 0;
  // After a finalize that failed: the file holds what was written up to the
  // failure as a file that plays, and may be given its final name.
  virtual bool kept_after_failure() const { return false; }
};

class MediaPlatform {
 public:
  virtual ~MediaPlatform() = default;

  // The calling thread's apartment (CoInitializeEx, multithreaded) and its
  // release; each success is balanced by one co_uninitialize on that thread.
  virtual PlatformResult<void> co_initialize() = 0;
  virtual void co_uninitialize() = 0;
  // MFStartup (full) and MFShutdown, counted.
  virtual PlatformResult<void> startup() = 0;
  virtual PlatformResult<void> shutdown() = 0;

  virtual PlatformResult<std::unique_ptr<Attributes>> create_attributes(uint32_t initial_size) = 0;
  // The container follows the file name's ending (".mp4": MPEG-4). The file is
  // created here.
  virtual PlatformResult<std::unique_ptr<SinkWriter>> create_sink_writer_from_url(
      const std::filesystem::path& url, const Attributes* attributes) = 0;
  virtual PlatformResult<std::unique_ptr<MediaType>> create_media_type() = 0;
  virtual PlatformResult<std::shared_ptr<MediaBuffer>> create_memory_buffer(size_t max_length) = 0;
  // A buffer over the caller's bytes, all of them valid, without a copy: for
  // a platform whose writer takes what it needs inside write_sample, so the
  // bytes need to live only until that call returns. Null when the platform
  // does not offer it; the caller then copies into create_memory_buffer.
  virtual std::shared_ptr<MediaBuffer> wrap_memory(std::span<const std::byte>) { return nullptr; }
  // The same for a picture whose rows lie apart (row_bytes a row, `rows` of
  // them, `pitch` from one to the next): the buffer is also a MediaBuffer2D,
  // and its length is that of the rows packed. Null when not offered.
  virtual std::shared_ptr<MediaBuffer> wrap_picture(Scanlines, size_t /*row_bytes*/,
                                                    uint32_t /*rows*/) {
    return nullptr;
  }
  // A buffer over a patch's rows, for a sample whose picture is a wrapped
  // one: the patches follow the picture in the sample, and the writer puts
  // each over the picture in their order. Null when not offered; the caller
  // then pastes the patches into a packed copy of the picture.
  virtual std::shared_ptr<MediaBuffer> wrap_patch(const PicturePatch&) { return nullptr; }
  virtual PlatformResult<std::unique_ptr<Sample>> create_sample() = 0;
};

// The platform of this system (FFmpeg: libx264, native AAC, MP4 muxer).
MediaPlatform& system_media_platform();

}  // namespace trelvanix::platform::media
