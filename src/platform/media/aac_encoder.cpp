/*
 * Encodes interleaved 16-bit PCM into AAC packets through FFmpeg. Appended bytes become samples in
 * pending_; each full frame is taken from there, converted to planar float and sent to the codec,
 * and finished packets go straight to the caller's sink. Flushing sends the short remainder and
 * then the end-of-stream signal, so no audio can be appended after it. A failure from the codec or
 * the sink is passed back to the caller.
 */
#include "platform/media/aac_encoder.hpp"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "platform/media/ffmpeg_error.hpp"

namespace trelvanix::platform::media {

PlatformResult<std::unique_ptr<AacEncoder>> AacEncoder::open(uint32_t sample_rate,
                                                             uint32_t channels, uint32_t bitrate) {
  auto encoder = std::make_unique<AacEncoder>();
  encoder->channels_ = channels;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return std::unexpected(av_error(AVERROR_ENCODER_NOT_FOUND));
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (c == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));
  // Owned by the encoder from here on, so its destructor frees the context on every later error
  // return.
  encoder->codec_ = c;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = static_cast<int>(sample_rate);
  av_channel_layout_default(&c->ch_layout, static_cast<int>(channels));
  c->bit_rate = bitrate;
  c->profile = FF_PROFILE_AAC_LOW;
  // One tick is one sample per channel, which lets next_pts_ simply count samples.
  c->time_base = AVRational{1, static_cast<int>(sample_rate)};
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int opened = avcodec_open2(c, codec, nullptr); opened < 0) {
    return std::unexpected(av_error(opened));
  }
  encoder->frame_ = av_frame_alloc();
  encoder->packet_ = av_packet_alloc();
  if (encoder->frame_ == nullptr || encoder->packet_ == nullptr) {
    return std::unexpected(av_error(AVERROR(ENOMEM)));
  }
  encoder->pending_.reserve(static_cast<size_t>(c->frame_size) * channels * 2);
  return encoder;
}

AacEncoder::~AacEncoder() {
  // FFmpeg's free functions accept null pointers, so an encoder whose opening stopped halfway is
  // destroyed the same way.
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&codec_);
}

int64_t AacEncoder::priming() const {
  return codec_->initial_padding;
}

PlatformResult<void> AacEncoder::append(std::span<const std::byte> pcm, const PacketSink& sink) {
  // One sample for every channel: 4 bytes in stereo, so 6 bytes are refused before any state
  // changes.
  const size_t block = 2 * static_cast<size_t>(channels_);
  if (pcm.size() % block != 0) {
    return platform_failure(hresult::kInvalidArg, "The PCM data ends inside a sample.");
  }
  const size_t count = pcm.size() / 2;
  const size_t old_size = pending_.size();
  pending_.resize(old_size + count);
  // Little-endian on the wire; assembled byte by byte so any host reads it right.
  for (size_t i = 0; i < count; ++i) {
    const auto lo = static_cast<uint16_t>(pcm[2 * i]);
    const auto hi = static_cast<uint16_t>(pcm[2 * i + 1]);
    pending_[old_size + i] = static_cast<int16_t>(lo | (hi << 8));
  }
  samples_in_ += count / channels_;
  const size_t frame = static_cast<size_t>(codec_->frame_size);
  // With frames of 1024, 700 samples per channel waiting and 1500 arriving make 2200: two frames
  // go out and 152 stay for the next call.
  while (pending_.size() / channels_ >= frame) {
    if (auto encoded = encode_pending(frame, sink); !encoded) return encoded;
  }
  return {};
}

PlatformResult<void> AacEncoder::flush(const PacketSink& sink) {
  if (!pending_.empty()) {
    if (auto encoded = encode_pending(pending_.size() / channels_, sink); !encoded) return encoded;
  }
  int sent = avcodec_send_frame(codec_, nullptr);
  // AVERROR_EOF means the end was already signalled, so a repeated flush is no failure.
  if (sent < 0 && sent != AVERROR_EOF) return std::unexpected(av_error(sent));
  return drain(sink);
}

PlatformResult<void> AacEncoder::encode_pending(size_t samples, const PacketSink& sink) {
  // The codec may still hold a reference to the last frame's buffer, so each frame gets a new one.
  // Unref also resets the fields, which is why they are all set again.
  av_frame_unref(frame_);
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = codec_->sample_rate;
  frame_->nb_samples = static_cast<int>(samples);
  if (int copied = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout); copied < 0) {
    return std::unexpected(av_error(copied));
  }
  if (int got = av_frame_get_buffer(frame_, 0); got < 0) return std::unexpected(av_error(got));
  for (uint32_t ch = 0; ch < channels_; ++ch) {
    auto* plane = reinterpret_cast<float*>(frame_->extended_data[ch]);
    for (size_t i = 0; i < samples; ++i) {
      // Picks every channels_-th value into the channel's own plane and scales it: -32768 becomes
      // -1.0, 16384 becomes 0.5.
      plane[i] = static_cast<float>(pending_[i * channels_ + ch]) / 32768.0f;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(samples * channels_));
  frame_->pts = next_pts_;
  next_pts_ += static_cast<int64_t>(samples);
  int sent = avcodec_send_frame(codec_, frame_);
  if (sent < 0) return std::unexpected(av_error(sent));
  return drain(sink);
}

PlatformResult<void> AacEncoder::drain(const PacketSink& sink) {
  for (;;) {
    int got = avcodec_receive_packet(codec_, packet_);
    // EAGAIN means the codec wants more input, EOF that it is fully drained; both end the loop
    // normally.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
    if (got < 0) return std::unexpected(av_error(got));
    // With a padding of 1024, a packet stamped -1024 leaves at 0.
    packet_->pts += priming();
    packet_->dts += priming();
    auto delivered = sink(*packet_);
    // Released before the sink's answer is looked at, so a refused packet is not kept either.
    av_packet_unref(packet_);
    if (!delivered) return delivered;
  }
}

}  // namespace trelvanix::platform::media
