/*
 * Implements the media platform interface on FFmpeg and in-memory objects, as one instance shared
 * by the whole process. Startup and shutdown keep an atomic count, and a sink writer can be
 * created only while that count is above zero. Attributes, media types, buffers and samples do not
 * look at it and can be made at any time. The apartment calls touch nothing but a counter of the
 * calling thread.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/media/ffmpeg_error.hpp"
#include "platform/media/media_platform.hpp"
#include "platform/media/memory_objects.hpp"
#include "platform/media/mp4_sink_writer.hpp"

namespace trelvanix::platform::media {

namespace {

// Nothing here needs a per-thread apartment; the count only keeps calls balanced.
thread_local int t_apartment_depth = 0;

class FfmpegMediaPlatform : public MediaPlatform {
 public:
  PlatformResult<void> co_initialize() override {
    ++t_apartment_depth;
    return {};
  }
  void co_uninitialize() override {
    // An unmatched call is ignored, so the depth never goes below zero.
    if (t_apartment_depth > 0) --t_apartment_depth;
  }

  PlatformResult<void> startup() override {
    // fetch_add returns the count before the call, so the log level is set when the count leaves
    // 0, not on nested starts. The level applies to the whole process.
    if (started_.fetch_add(1) == 0) {
      // Encoder chatter (x264's settings line and the like) stays off stderr.
      av_log_set_level(AV_LOG_ERROR);
    }
    return {};
  }
  PlatformResult<void> shutdown() override {
    int running = started_.load();
    // A failed exchange reloads `running`, and the loop tries again or stops at 0; a plain
    // decrement could go negative. With a count of 1 and two callers, one takes it to 0 and the
    // other gets the error. A successful exchange leaves `running` at its old positive value,
    // which is how the test below tells the two apart.
    while (running > 0 && !started_.compare_exchange_weak(running, running - 1)) {
    }
    if (running <= 0) {
      return platform_failure(media_error::kPlatformNotInitialized,
                              "The media platform was not started.");
    }
    return {};
  }

  PlatformResult<std::unique_ptr<Attributes>> create_attributes(uint32_t) override {
    return std::make_unique<StoredAttributes>();
  }

  // The writer's attributes ask for hardware transforms and low latency; this
  // platform always encodes in software without B-frames, so none changes it.
  PlatformResult<std::unique_ptr<SinkWriter>> create_sink_writer_from_url(
      const std::filesystem::path& url, const Attributes*) override {
    if (started_.load() <= 0) {
      return platform_failure(media_error::kPlatformNotInitialized,
                              "The media platform was not started.");
    }
    // Compared before the open, so a refused name neither creates nor empties a file. The match is
    // case-sensitive: "clip.MP4" is refused.
    if (url.extension() != ".mp4") {
      return platform_failure(media_error::kUnsupportedByteStreamType,
                              "No container is known for this file name.");
    }
    // An existing file is emptied here, before any sample is written. Close-on-exec keeps the
    // descriptor out of programs the process starts.
    int fd = ::open(url.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_error(errno));
    return std::make_unique<Mp4SinkWriter>(fd, url);
  }

  // The same stored attributes serve as a media type, since a type is read through its attributes.
  PlatformResult<std::unique_ptr<MediaType>> create_media_type() override {
    return std::make_unique<StoredAttributes>();
  }

  PlatformResult<std::shared_ptr<MediaBuffer>> create_memory_buffer(size_t max_length) override {
    return std::make_shared<MemoryBuffer>(max_length);
  }

  // Mp4SinkWriter converts a picture and copies sound inside write_sample.
  std::shared_ptr<MediaBuffer> wrap_memory(std::span<const std::byte> bytes) override {
    return std::make_shared<BorrowedBuffer>(bytes);
  }
  std::shared_ptr<MediaBuffer> wrap_picture(Scanlines rows, size_t row_bytes,
                                            uint32_t count) override {
    return std::make_shared<BorrowedPicture>(rows, row_bytes, count);
  }
  std::shared_ptr<MediaBuffer> wrap_patch(const PicturePatch& patch) override {
    return std::make_shared<BorrowedPatch>(patch);
  }

  PlatformResult<std::unique_ptr<Sample>> create_sample() override {
    return std::make_unique<MemorySample>();
  }

 private:
  std::atomic<int> started_{0};
};

}  // namespace

// Built on the first call, which the language makes safe between threads; every caller gets the
// same object and so the same start count.
MediaPlatform& system_media_platform() {
  static FfmpegMediaPlatform platform;
  return platform;
}

}  // namespace trelvanix::platform::media
