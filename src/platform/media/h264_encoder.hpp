#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/media/media_platform.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace trelvanix::platform::media {

// Receives each finished packet, its times in the encoder's time base.
using PacketSink = std::function<PlatformResult<void>(AVPacket& packet)>;

struct H264Settings {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps_numerator = 30;
  uint32_t fps_denominator = 1;
  uint32_t bitrate = 0;  // bits per second
  std::string preset;    // empty: x264_preset_for(height, fps); others for benchmarks
  bool measure_psnr = false;
  int threads = -1;  // x264 threads; -1: x264_threads_for(the cores present)
  bool sliced_threads = false;
  int lookahead_threads = 0;  // 0: x264's own choice (a sixth of the threads, at least 1)
};

// The x264 threads for a number of usable cores: frame threads, one a core up
// to four (on 2 cores 1.6 times the frames of sliced threads for the same CPU,
// and 10 % less CPU a frame than x264's default of three:
// bench/encoder_throughput.cpp, BM_Threads).
int x264_threads_for(unsigned cores);

// The x264 preset for a picture size and frame rate: 1080 lines at 60 frames
// keep real time on a 2-core machine next to the capture, 720 lines at 30 get
// the best picture measured (the numbers: bench/encoder_throughput.cpp).
std::string_view x264_preset_for(uint32_t height, uint32_t fps);

// libx264 through libavcodec, fed with RGB32 pictures stored bottom row first,
// converted to YUV 4:2:0 (BT.601 matrix, limited range; the stream says so) by
// libyuv in one pass that also turns the rows over. No B-frames, so packets
// leave in the order pictures came in, each with its picture's duration.
//
// convert() may run on another thread than encode_picture(): it only reads
// the settings.
class H264Encoder {
 public:
  static PlatformResult<std::unique_ptr<H264Encoder>> open(const H264Settings& settings);
  H264Encoder() = default;  // use open
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Time base 1/10000000: times are 100-ns units.
  const AVCodecContext& context() const { return *codec_; }
  const H264Settings& settings() const { return settings_; }

  // One picture of width × height × 4 bytes; times must grow strictly.
  PlatformResult<void> encode(std::span<const std::byte> rgb32, int64_t time, int64_t duration,
                              const PacketSink& sink);

  // The same in two steps: an empty picture of the encoder's size, the RGB32
  // picture converted into it (after the checks of encode), then encoded.
  PlatformResult<AVFrame*> new_picture() const;
  // Size and duration; the order of times is the caller's to keep.
  PlatformResult<void> check(std::span<const std::byte> rgb32, int64_t duration) const;
  PlatformResult<void> check(size_t rgb32_length, int64_t duration) const;
  // Packed rows, bottom first.
  PlatformResult<void> convert(std::span<const std::byte> rgb32, AVFrame& picture) const;
  // Rows where they lie: the top row and a signed pitch (negative: bottom first).
  PlatformResult<void> convert(Scanlines rows, AVFrame& picture) const;
  // A patch over a picture converted already, into its place: its Y at
  // (x, y), its U and V at (x / 2, y / 2). Even places and sizes make the
  // result the same bytes as the patch's pixels converted inside the whole
  // picture. A patch that is odd or does not lie inside is refused.
  PlatformResult<void> convert(const PicturePatch& patch, AVFrame& picture) const;
  // `since`: when the picture was handed over, for oldest_inside().
  PlatformResult<void> encode_picture(
      AVFrame& picture, int64_t time, int64_t duration, const PacketSink& sink,
      std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  // The pictures still inside the encoder.
  PlatformResult<void> flush(const PacketSink& sink);

  // Rate control looks this many pictures ahead, and each of them stays
  // inside the encoder until the lookahead has seen past it.
  static constexpr int kDefaultLookahead = 5;
  int lookahead() const { return lookahead_; }
  // How many pictures are inside at most with a lookahead: a picture's packet
  // comes out when that many more have come in (each frame thread holds one).
  int pictures_inside(int lookahead) const;
  // When the oldest picture whose packet has not come out was handed over.
  std::optional<std::chrono::steady_clock::time_point> oldest_inside() const;
  // Every picture inside goes out to `sink`, then encoding goes on with
  // another lookahead, from a key frame, in the same stream (the same
  // parameter sets). False when that lookahead would change the parameter
  // sets: the encoder goes on as it was.
  PlatformResult<bool> restart(int lookahead, const PacketSink& sink);

  // Mean luma PSNR in dB of the pictures decoded back so far (with
  // measure_psnr: every packet is decoded again and compared), else 0.
  double mean_psnr() const { return psnr_pictures_ ? psnr_sum_ / psnr_pictures_ : 0; }

 private:
  PlatformResult<void> drain(const PacketSink& sink);
  PlatformResult<AVCodecContext*> open_codec(int lookahead) const;

  H264Settings settings_;
  AVCodecContext* codec_ = nullptr;
  int lookahead_ = kDefaultLookahead;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t last_time_ = 0;
  bool any_picture_ = false;
  struct Pending {
    int64_t time;
    int64_t duration;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Pending> pending_;
  // For measure_psnr only.
  PlatformResult<void> measure(const AVPacket& packet);
  AVCodecContext* checker_ = nullptr;
  AVFrame* decoded_ = nullptr;
  std::deque<std::pair<int64_t, std::vector<uint8_t>>> originals_;  // pts, luma rows
  double psnr_sum_ = 0;
  uint64_t psnr_pictures_ = 0;
};

}  // namespace trelvanix::platform::media
