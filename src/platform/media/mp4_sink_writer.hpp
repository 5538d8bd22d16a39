#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/aac_encoder.hpp"
#include "platform/media/h264_encoder.hpp"
#include "platform/media/media_platform.hpp"

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

namespace trelvanix::platform::media {

// The sink writer of this system: H.264 and AAC streams into one MP4 file.
//
// While it writes, the file is a fragmented MP4 (a fragment every half second,
// handed to the kernel as soon as it is cut), so a process that dies leaves a
// file that plays up to its last fragment or so. finalize() drains the
// encoders and turns the file into an ordinary MP4 in place (mp4_index.hpp).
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
  PlatformResult<void> finalize() override;

  // Called by the file callbacks of the muxer.
  int write_bytes(const uint8_t* data, int size);
  int64_t seek_bytes(int64_t offset, int whence);

 private:
  enum class Kind { kVideo, kAudio };
  enum class Phase { kSetUp, kWriting, kFinished, kBroken };
  struct Stream {
    Kind kind;
    H264Settings video;          // kVideo
    uint32_t sample_rate = 0;    // kAudio
    uint32_t channels = 0;       // kAudio
    uint32_t audio_bitrate = 0;  // kAudio
    bool has_input = false;
    std::unique_ptr<H264Encoder> h264;
    std::unique_ptr<AacEncoder> aac;
    AVStream* av_stream = nullptr;
    bool first_packet = true;
  };

  PlatformResult<void> mux(Stream& stream, AVPacket& packet);
  PlatformResult<void> not_writing() const;
  void release_muxer();

  int fd_ = -1;
  std::filesystem::path path_;
  Phase phase_ = Phase::kSetUp;
  std::vector<Stream> streams_;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  int last_errno_ = 0;
};

}  // namespace trelvanix::platform::media
