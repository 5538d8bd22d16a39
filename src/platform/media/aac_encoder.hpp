#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/media/h264_encoder.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace trelvanix::platform::media {

// FFmpeg's native AAC-LC encoder fed with 16-bit PCM in packets of any length.
// The samples are regrouped into the encoder's frames of 1024: none is lost or
// added; the last, shorter frame goes in when the stream is flushed.
class AacEncoder {
 public:
  static PlatformResult<std::unique_ptr<AacEncoder>> open(uint32_t sample_rate, uint32_t channels,
                                                          uint32_t bitrate);
  AacEncoder() = default;  // use open
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // Time base 1/sample rate.
  const AVCodecContext& context() const { return *codec_; }

  // Little-endian signed 16-bit samples, channels interleaved, whole frames only.
  PlatformResult<void> append(std::span<const std::byte> pcm, const PacketSink& sink);
  PlatformResult<void> flush(const PacketSink& sink);

  // Samples per channel taken in so far.
  uint64_t samples_in() const { return samples_in_; }
  // Samples the encoder puts before the first one it was given. Packets leave
  // with their times moved later by this much, so the first starts at 0.
  int64_t priming() const;

 private:
  PlatformResult<void> encode_pending(size_t samples, const PacketSink& sink);
  PlatformResult<void> drain(const PacketSink& sink);

  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  uint32_t channels_ = 1;
  std::vector<int16_t> pending_;  // interleaved, fewer than one frame after each append
  uint64_t samples_in_ = 0;
  int64_t next_pts_ = 0;
};

}  // namespace trelvanix::platform::media
