#include "platform/media/h264_encoder.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <libyuv/convert_from_argb.h>

#include "platform/arriving_rows.hpp"
#include "platform/developer_log.hpp"
#include "platform/media/ffmpeg_error.hpp"
#include "platform/media/media_types.hpp"
#include "platform/media/memory_objects.hpp"
#include "platform/memory_pages.hpp"
#include "platform/recording_profiles.hpp"

namespace trelvanix::platform::media {

std::string_view x264_preset_for(uint32_t height, uint32_t fps) {
  const auto* profile = profile_of_stream(height, fps);
  return profile ? profile->x264_preset : kRecordingProfiles[1].x264_preset;
}

int x264_threads_for(unsigned cores) {
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

namespace {

// The cores this process may run on (a pinned process sees its own set).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

PlatformResult<AVCodecContext*> H264Encoder::open_codec(int lookahead) const {
  const H264Settings& settings = settings_;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return std::unexpected(av_error(AVERROR_ENCODER_NOT_FOUND));
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (c == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));

  c->width = static_cast<int>(settings.width);
  c->height = static_cast<int>(settings.height);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, static_cast<int>(kTicksPerSecond)};
  c->framerate = AVRational{static_cast<int>(settings.fps_numerator),
                            static_cast<int>(settings.fps_denominator)};
  c->sample_aspect_ratio = AVRational{1, 1};
  c->bit_rate = settings.bitrate;
  // Capped average: never more than the bitrate over any second.
  c->rc_max_rate = settings.bitrate;
  c->rc_buffer_size = static_cast<int>(settings.bitrate);
  c->max_b_frames = 0;
  const uint32_t fps =
      settings.fps_denominator == 0
          ? 30
          : std::max<uint32_t>(1, settings.fps_numerator / settings.fps_denominator);
  c->gop_size = static_cast<int>(2 * fps);  // a key frame every 2 s: seeking stays quick
  // Screen pixels are sRGB (BT.709 primaries and transfer); the matrix is the
  // one libyuv converts with.
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_range = AVCOL_RANGE_MPEG;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // avcC in the file's sample description
  // Each frame thread holds one picture, lost with the process if it is
  // killed: one per usable core, a few at most.
  c->thread_count = settings.threads >= 0 ? settings.threads : x264_threads_for(usable_cores());
  if (settings.sliced_threads) c->thread_type = FF_THREAD_SLICE;

  AVDictionary* options = nullptr;
  const std::string preset = settings.preset.empty()
                                 ? std::string(x264_preset_for(settings.height, fps))
                                 : settings.preset;
  av_dict_set(&options, "preset", preset.c_str(), 0);
  av_dict_set_int(&options, "rc-lookahead", lookahead, 0);
  // Each picture leaves the encoder two frames sooner, two frames less for
  // the stop to wait for and for a kill to lose, at the same CPU: no frames
  // buffered for a lookahead thread of its own (the lookahead runs on the
  // calling thread), and rate control by the frame rate, which the pictures
  // keep, instead of waiting for the next picture's time. The times in the
  // file stay the pictures' own.
  std::string params = "sync-lookahead=0:force-cfr=1";
  if (settings.lookahead_threads > 0) {
    params += ":lookahead-threads=" + std::to_string(settings.lookahead_threads);
  }
  av_dict_set(&options, "x264-params", params.c_str(), 0);
  int opened = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (opened < 0) {
    avcodec_free_context(&c);
    return std::unexpected(av_error(opened));
  }
  if (log_enabled(LogArea::kEncoder)) {
    debug_log(LogArea::kEncoder,
              "libx264 " + std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                  " at " + std::to_string(fps) + " fps, " + std::to_string(settings.bitrate) +
                  " bit/s, preset " + preset + ", " + std::to_string(c->thread_count) +
                  " threads, lookahead " + std::to_string(lookahead) + ", " + params);
  }
  return c;
}

PlatformResult<std::unique_ptr<H264Encoder>> H264Encoder::open(const H264Settings& settings) {
  auto encoder = std::make_unique<H264Encoder>();
  encoder->settings_ = settings;
  auto opened = encoder->open_codec(kDefaultLookahead);
  if (!opened) return std::unexpected(opened.error());
  AVCodecContext* c = *opened;
  encoder->codec_ = c;
  encoder->lookahead_ = kDefaultLookahead;

  encoder->packet_ = av_packet_alloc();
  if (encoder->packet_ == nullptr) {
    return std::unexpected(av_error(AVERROR(ENOMEM)));
  }
  if (settings.measure_psnr) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (decoder == nullptr) return std::unexpected(av_error(AVERROR_DECODER_NOT_FOUND));
    encoder->checker_ = avcodec_alloc_context3(decoder);
    encoder->decoded_ = av_frame_alloc();
    if (encoder->checker_ == nullptr || encoder->decoded_ == nullptr) {
      return std::unexpected(av_error(AVERROR(ENOMEM)));
    }
    encoder->checker_->extradata = static_cast<uint8_t*>(
        av_mallocz(static_cast<size_t>(c->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (encoder->checker_->extradata == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));
    std::memcpy(encoder->checker_->extradata, c->extradata, static_cast<size_t>(c->extradata_size));
    encoder->checker_->extradata_size = c->extradata_size;
    encoder->checker_->thread_count = 1;
    if (int opened_decoder = avcodec_open2(encoder->checker_, decoder, nullptr);
        opened_decoder < 0) {
      return std::unexpected(av_error(opened_decoder));
    }
  }
  return encoder;
}

H264Encoder::~H264Encoder() {
  av_frame_free(&decoded_);
  avcodec_free_context(&checker_);
  av_packet_free(&packet_);
  av_frame_free(&picture_);
  avcodec_free_context(&codec_);
}

PlatformResult<AVFrame*> H264Encoder::new_picture() const {
  AVFrame* picture = av_frame_alloc();
  if (picture == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = static_cast<int>(settings_.width);
  picture->height = static_cast<int>(settings_.height);
  if (int got = av_frame_get_buffer(picture, 0); got < 0) {
    av_frame_free(&picture);
    return std::unexpected(av_error(got));
  }
  for (AVBufferRef* planes : picture->buf) {
    if (planes != nullptr) populate_for_writing(planes->data, planes->size);
  }
  return picture;
}

PlatformResult<void> H264Encoder::check(std::span<const std::byte> rgb32, int64_t duration) const {
  return check(rgb32.size(), duration);
}

PlatformResult<void> H264Encoder::check(size_t rgb32_length, int64_t duration) const {
  const size_t row = static_cast<size_t>(settings_.width) * 4;
  if (rgb32_length != row * settings_.height) {
    return platform_failure(hresult::kInvalidArg, "The picture does not match the frame size.");
  }
  if (duration <= 0) {
    return platform_failure(media_error::kNoSampleDuration, "The picture has no duration.");
  }
  return {};
}

PlatformResult<void> H264Encoder::convert(std::span<const std::byte> rgb32,
                                          AVFrame& picture) const {
  const size_t row = static_cast<size_t>(settings_.width) * 4;
  if (rgb32.size() < row * settings_.height || settings_.height == 0) {
    return platform_failure(hresult::kInvalidArg, "The picture does not match the frame size.");
  }
  return convert(
      Scanlines{rgb32.data() + (settings_.height - 1) * row, -static_cast<ptrdiff_t>(row)},
      picture);
}

PlatformResult<void> H264Encoder::convert(Scanlines rows, AVFrame& picture) const {
  if (rows.scanline0 == nullptr) {
    return platform_failure(hresult::kInvalidArg, "The picture does not match the frame size.");
  }
  if (int writable = av_frame_make_writable(&picture); writable < 0) {
    return std::unexpected(av_error(writable));
  }
  const auto* from = reinterpret_cast<const uint8_t*>(rows.scanline0);
  const uint32_t height = settings_.height;
  // Rows still arriving top first are converted in steps as they come (an
  // even number of rows a step keeps the chroma rows whole); a negative
  // pitch reads the rows bottom first, so those wait for all.
  const uint32_t step = rows.arriving != nullptr && rows.pitch > 0 ? kGrabBandRows : height;
  for (uint32_t first = 0; first < height; first += step) {
    const uint32_t end = std::min(height, first + step);
    if (rows.arriving != nullptr) rows.arriving->wait_rows(rows.pitch > 0 ? end : height);
    const int converted = libyuv::ARGBToI420(
        from + static_cast<ptrdiff_t>(first) * rows.pitch, static_cast<int>(rows.pitch),
        picture.data[0] + ptrdiff_t{first} * picture.linesize[0], picture.linesize[0],
        picture.data[1] + ptrdiff_t{first / 2} * picture.linesize[1], picture.linesize[1],
        picture.data[2] + ptrdiff_t{first / 2} * picture.linesize[2], picture.linesize[2],
        static_cast<int>(settings_.width), static_cast<int>(end - first));
    if (converted != 0) {
      return platform_failure(hresult::kInvalidArg, "libyuv refused the picture's size.");
    }
  }
  return {};
}

PlatformResult<void> H264Encoder::convert(const PicturePatch& patch, AVFrame& picture) const {
  if (auto checked = check_patch(patch, settings_.width, settings_.height); !checked) {
    return checked;
  }
  if (int writable = av_frame_make_writable(&picture); writable < 0) {
    return std::unexpected(av_error(writable));
  }
  const ptrdiff_t x = patch.x;
  const ptrdiff_t y = patch.y;
  const int converted = libyuv::ARGBToI420(
      reinterpret_cast<const uint8_t*>(patch.rows.scanline0), static_cast<int>(patch.rows.pitch),
      picture.data[0] + y * picture.linesize[0] + x, picture.linesize[0],
      picture.data[1] + y / 2 * picture.linesize[1] + x / 2, picture.linesize[1],
      picture.data[2] + y / 2 * picture.linesize[2] + x / 2, picture.linesize[2],
      static_cast<int>(patch.width), static_cast<int>(patch.height));
  if (converted != 0) {
    return platform_failure(hresult::kInvalidArg, "libyuv refused the patch's size.");
  }
  return {};
}

PlatformResult<void> H264Encoder::encode(std::span<const std::byte> rgb32, int64_t time,
                                         int64_t duration, const PacketSink& sink) {
  if (auto checked = check(rgb32, duration); !checked) return checked;
  if (any_picture_ && time <= last_time_) {
    return platform_failure(media_error::kInvalidTimestamp,
                            "The picture's time is not after the previous picture's.");
  }
  if (picture_ == nullptr) {
    // Made on the first such call: a writer that converts into pictures of
    // its own never needs it.
    auto picture = new_picture();
    if (!picture) return std::unexpected(picture.error());
    picture_ = *picture;
  }
  if (auto converted = convert(rgb32, *picture_); !converted) return converted;
  return encode_picture(*picture_, time, duration, sink);
}

PlatformResult<void> H264Encoder::encode_picture(AVFrame& picture, int64_t time, int64_t duration,
                                                 const PacketSink& sink,
                                                 std::chrono::steady_clock::time_point since) {
  if (any_picture_ && time <= last_time_) {
    return platform_failure(media_error::kInvalidTimestamp,
                            "The picture's time is not after the previous picture's.");
  }
  picture.pts = time;
  if (checker_ != nullptr) {
    std::vector<uint8_t> luma(static_cast<size_t>(settings_.width) * settings_.height);
    for (uint32_t y = 0; y < settings_.height; ++y) {
      std::memcpy(luma.data() + static_cast<size_t>(y) * settings_.width,
                  picture.data[0] + static_cast<ptrdiff_t>(y) * picture.linesize[0],
                  settings_.width);
    }
    originals_.emplace_back(time, std::move(luma));
  }
  int sent = avcodec_send_frame(codec_, &picture);
  if (sent < 0) return std::unexpected(av_error(sent));
  any_picture_ = true;
  last_time_ = time;
  pending_.push_back({time, duration, since});
  return drain(sink);
}

int H264Encoder::pictures_inside(int lookahead) const {
  const int threads = codec_ != nullptr && !settings_.sliced_threads ? codec_->thread_count : 1;
  return lookahead + std::max(threads, 1);
}

std::optional<std::chrono::steady_clock::time_point> H264Encoder::oldest_inside() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().since;
}

PlatformResult<bool> H264Encoder::restart(int lookahead, const PacketSink& sink) {
  // What is inside goes out first; the next encoder begins with a key frame.
  if (auto flushed = flush(sink); !flushed) return std::unexpected(flushed.error());
  const std::vector<uint8_t> headers(codec_->extradata, codec_->extradata + codec_->extradata_size);
  // The old one goes before the next is made: two at once would hold both
  // their frame pools.
  avcodec_free_context(&codec_);
  auto opened = open_codec(lookahead);
  // The file has one sample description: another lookahead must give the
  // same parameter sets, or the lookahead stays as it was.
  const bool same = opened && std::equal(headers.begin(), headers.end(), (*opened)->extradata,
                                         (*opened)->extradata + (*opened)->extradata_size);
  if (!same) {
    if (opened) avcodec_free_context(&*opened);
    opened = open_codec(lookahead_);
    if (!opened) return std::unexpected(opened.error());
  }
  codec_ = *opened;
  if (same) lookahead_ = lookahead;
  return same;
}

PlatformResult<void> H264Encoder::flush(const PacketSink& sink) {
  int sent = avcodec_send_frame(codec_, nullptr);
  if (sent < 0 && sent != AVERROR_EOF) return std::unexpected(av_error(sent));
  return drain(sink);
}

PlatformResult<void> H264Encoder::drain(const PacketSink& sink) {
  for (;;) {
    int got = avcodec_receive_packet(codec_, packet_);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
    if (got < 0) return std::unexpected(av_error(got));
    // Pictures leave in order: the packet's picture is the oldest one waiting.
    while (!pending_.empty() && pending_.front().time < packet_->pts) pending_.pop_front();
    if (!pending_.empty() && pending_.front().time == packet_->pts) {
      // A picture is shown until the next one: a late next picture makes it
      // longer than the caller said. Only the last one inside keeps the
      // caller's duration (the writer mends the gap after it, if any).
      packet_->duration = pending_.size() > 1 ? pending_[1].time - pending_.front().time
                                              : pending_.front().duration;
      pending_.pop_front();
    }
    if (checker_ != nullptr) {
      if (auto measured = measure(*packet_); !measured) return measured;
    }
    auto delivered = sink(*packet_);
    av_packet_unref(packet_);
    if (!delivered) return delivered;
  }
}

PlatformResult<void> H264Encoder::measure(const AVPacket& packet) {
  if (int sent = avcodec_send_packet(checker_, &packet); sent < 0)
    return std::unexpected(av_error(sent));
  for (;;) {
    int got = avcodec_receive_frame(checker_, decoded_);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
    if (got < 0) return std::unexpected(av_error(got));
    while (!originals_.empty() && originals_.front().first < decoded_->pts) originals_.pop_front();
    if (!originals_.empty() && originals_.front().first == decoded_->pts) {
      const auto& luma = originals_.front().second;
      double squared = 0;
      for (uint32_t y = 0; y < settings_.height; ++y) {
        const uint8_t* a = luma.data() + static_cast<size_t>(y) * settings_.width;
        const uint8_t* b = decoded_->data[0] + static_cast<ptrdiff_t>(y) * decoded_->linesize[0];
        for (uint32_t x = 0; x < settings_.width; ++x) {
          const int d = static_cast<int>(a[x]) - static_cast<int>(b[x]);
          squared += d * d;
        }
      }
      const double mse = squared / (static_cast<double>(settings_.width) * settings_.height);
      psnr_sum_ += mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 100.0;
      ++psnr_pictures_;
      originals_.pop_front();
    }
    av_frame_unref(decoded_);
  }
}

}  // namespace trelvanix::platform::media
