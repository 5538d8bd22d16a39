#pragma once

// The two sound streams of a recording: the default microphone and a loopback of
// the default output, both delivered as 16-bit signed little-endian mono PCM at
// 48 kHz (the server converts), which is also the encoder's audio input.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/core_audio.hpp"
#include "platform/recording_profiles.hpp"

namespace trelvanix::graphics_capture {

inline constexpr uint32_t kAudioSampleRate = platform::kAudioSampleRate;
inline constexpr uint16_t kAudioChannels = 1;
inline constexpr uint32_t kAudioBytesPerFrame = 2;
// The stream's buffer: 100 ms in 100-ns units.
inline constexpr platform::audio::ReferenceTime kAudioBufferDuration = 1'000'000;

// The format asked of both streams.
platform::audio::WaveFormat audio_capture_format();

// One packet read from a stream.
struct AudioPacket {
  // frames × 2 bytes; zeros for a packet the stream marked silent or gave no data for.
  std::vector<uint8_t> bytes;
  // Frames of this stream before the packet: its place on the stream's own timeline.
  uint64_t position = 0;
  // When its first frame was captured (for the loopback: played), on the steady clock.
  std::chrono::steady_clock::time_point captured_at{};
  bool silent = false;

  uint64_t frames() const { return bytes.size() / kAudioBytesPerFrame; }
};

// One started capture stream. Destroying it stops the stream (ignoring a failure)
// and then releases the client and its capture service, in that order.
class AudioCapture {
 public:
  AudioCapture(std::unique_ptr<platform::audio::AudioClient> audio_client,
               std::unique_ptr<platform::audio::AudioCaptureClient> capture_client,
               std::chrono::steady_clock::time_point started_at);
  AudioCapture(AudioCapture&&) noexcept;
  AudioCapture& operator=(AudioCapture&&) noexcept;
  ~AudioCapture();

  // When the stream was started.
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  // Frames drained so far, that is the position of the next packet.
  uint64_t frames_delivered() const { return frames_delivered_; }
  // Frames a live stream produces from its start to `now`; comparing with
  // frames_delivered() tells how far the source lags the clock.
  uint64_t frames_due(std::chrono::steady_clock::time_point now) const;

 private:
  friend std::expected<std::vector<AudioPacket>, std::string> drain_capture_packets(
      AudioCapture& capture);
  void release();

  std::unique_ptr<platform::audio::AudioClient> audio_client_;
  std::unique_ptr<platform::audio::AudioCaptureClient> capture_client_;
  std::chrono::steady_clock::time_point started_at_;
  uint64_t frames_delivered_ = 0;
};

// The caller's thread has entered the multithreaded apartment; nothing here enters it.
std::expected<AudioCapture, std::string> open_microphone_capture(
    platform::audio::AudioSystem& system = platform::audio::default_audio_system());
std::expected<AudioCapture, std::string> open_system_audio_capture(
    platform::audio::AudioSystem& system = platform::audio::default_audio_system());

// Everything the stream holds now, in order; empty when nothing is pending. A
// failure discards what this call had read.
std::expected<std::vector<AudioPacket>, std::string> drain_capture_packets(AudioCapture& capture);

// Stops the stream and releases it.
void drop_audio_capture(AudioCapture capture);

}  // namespace trelvanix::graphics_capture
