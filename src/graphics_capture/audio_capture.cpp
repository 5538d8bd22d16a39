/*
 * Opens the default microphone or a loopback of the default output as one PCM stream and copies
 * out its packets on demand. Both go through the same opening steps and differ only in a small
 * constant record. Opening hands back a stream already started, which the caller then drains
 * repeatedly. A running frame count gives each packet its position and can be compared with the
 * frames the clock says are due. Every failure comes back as text with a prefix for the step that
 * failed.
 */
#include "graphics_capture/audio_capture.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "graphics_capture/audio_endpoint.hpp"

namespace trelvanix::graphics_capture {

namespace audio = platform::audio;
using std::chrono::steady_clock;

namespace {

// What differs between the microphone and the loopback of the output.
struct StreamKind {
  // Selects which default endpoint is opened: capture for the microphone, render for the loopback.
  audio::DataFlow flow;
  uint32_t stream_flags;
  std::string_view no_device_prefix;
  std::string_view initialize_prefix;
};

// In shared mode these flags let the audio engine convert and resample, so initialising with our
// fixed format works whatever format the device mixes in.
constexpr uint32_t kConvertedStream =
    audio::kStreamFlagAutoConvertPcm | audio::kStreamFlagSrcDefaultQuality;

constexpr StreamKind kMicrophone{audio::DataFlow::kCapture, kConvertedStream,
                                 "Nenhum microfone padrão está disponível: ",
                                 "Não foi possível iniciar o microfone em PCM 48 kHz: "};
// Loopback is a flag on a render endpoint: the stream opens on the output device but delivers what
// that device plays.
constexpr StreamKind kSystemSound{audio::DataFlow::kRender,
                                  kConvertedStream | audio::kStreamFlagLoopback,
                                  "Nenhuma saída de áudio padrão está disponível: ",
                                  "Não foi possível iniciar o áudio do sistema: "};

std::expected<AudioCapture, std::string> open_capture(audio::AudioSystem& system,
                                                      const StreamKind& kind) {
  // The enumerator and device live only for this function; the returned capture keeps just the
  // client and its capture service.
  auto endpoint = open_default_endpoint(system, kind.flow, kind.no_device_prefix);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto client =
      take_interface(endpoint->device->activate_audio_client(), kAudioAccessRefusedPrefix);
  if (!client) return std::unexpected(std::move(client.error()));

  // The format is asked for as it is; the device's own format is never consulted.
  if (auto done = (*client)->initialize(audio::ShareMode::kShared, kind.stream_flags,
                                        kAudioBufferDuration, 0, audio_capture_format());
      !done) {
    return std::unexpected(audio_failure(kind.initialize_prefix, done.error()));
  }
  // The service can be asked for only once the client is initialised, and it is fetched before the
  // start so that a failure here leaves nothing running.
  auto capture = take_interface((*client)->get_capture_service(), kAudioAccessRefusedPrefix);
  if (!capture) return std::unexpected(std::move(capture.error()));
  if (auto started = (*client)->start(); !started) {
    return std::unexpected(audio_failure(kAudioAccessRefusedPrefix, started.error()));
  }
  // The clock is read after the start succeeded, so time spent opening the device does not count
  // as frames due.
  return AudioCapture(std::move(*client), std::move(*capture), steady_clock::now());
}

}  // namespace

audio::WaveFormat audio_capture_format() {
  return audio::WaveFormat{.format_tag = audio::kWaveFormatPcm,
                           .channels = kAudioChannels,
                           .samples_per_sec = kAudioSampleRate,
                           .avg_bytes_per_sec = kAudioSampleRate * kAudioBytesPerFrame,
                           .block_align = kAudioBytesPerFrame,
                           .bits_per_sample = 16,
                           .extra_size = 0};
}

AudioCapture::AudioCapture(std::unique_ptr<audio::AudioClient> audio_client,
                           std::unique_ptr<audio::AudioCaptureClient> capture_client,
                           steady_clock::time_point started_at)
    : audio_client_(std::move(audio_client)),
      capture_client_(std::move(capture_client)),
      started_at_(started_at) {}

// The moved-from object is left with null clients, so its destructor stops nothing and the stream
// keeps running in the new owner.
AudioCapture::AudioCapture(AudioCapture&& other) noexcept
    : audio_client_(std::move(other.audio_client_)),
      capture_client_(std::move(other.capture_client_)),
      started_at_(other.started_at_),
      frames_delivered_(other.frames_delivered_) {}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    // The stream held until now is stopped before its pointers are overwritten; the
    // self-assignment test above keeps this from stopping the stream being moved.
    release();
    audio_client_ = std::move(other.audio_client_);
    capture_client_ = std::move(other.capture_client_);
    started_at_ = other.started_at_;
    frames_delivered_ = other.frames_delivered_;
  }
  return *this;
}

AudioCapture::~AudioCapture() {
  release();
}

void AudioCapture::release() {
  // The client is null after a move, hence the test.
  if (audio_client_) (void)audio_client_->stop();
  audio_client_.reset();
  capture_client_.reset();
}

uint64_t AudioCapture::frames_due(steady_clock::time_point now) const {
  // Also keeps the difference positive for the unsigned casts below.
  if (now <= started_at_) return 0;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at_).count();
  // Whole seconds and the rest apart, so a long recording cannot overflow.
  uint64_t seconds = static_cast<uint64_t>(elapsed) / 1'000'000'000;
  uint64_t rest = static_cast<uint64_t>(elapsed) % 1'000'000'000;
  // At 1.5 s: 1 × 48000 + 500,000,000 × 48000 / 1,000,000,000 = 72000 frames. Part frames round
  // down.
  return seconds * kAudioSampleRate + rest * kAudioSampleRate / 1'000'000'000;
}

std::expected<AudioCapture, std::string> open_microphone_capture(audio::AudioSystem& system) {
  return open_capture(system, kMicrophone);
}

std::expected<AudioCapture, std::string> open_system_audio_capture(audio::AudioSystem& system) {
  return open_capture(system, kSystemSound);
}

std::expected<std::vector<AudioPacket>, std::string> drain_capture_packets(AudioCapture& capture) {
  auto refused = [](const platform::PlatformError& error) {
    return std::unexpected(audio_failure(kAudioAccessRefusedPrefix, error));
  };
  std::vector<AudioPacket> packets;
  // A moved-from capture has no client and yields an empty list, not an error.
  if (!capture.capture_client_) return packets;
  auto& client = *capture.capture_client_;
  // Loops until the stream reports an empty next packet, so one call catches up on everything that
  // piled up since the last.
  for (;;) {
    auto pending = client.get_next_packet_size();
    if (!pending) return refused(pending.error());
    if (*pending == 0) return packets;

    auto buffer = client.get_buffer();
    if (!buffer) return refused(buffer.error());
    AudioPacket packet;
    // Taken before the count grows, so the first packet has position 0 and, after one of 480
    // frames, the next has 480.
    packet.position = capture.frames_delivered_;
    packet.captured_at = buffer->capture_time;
    packet.silent = (buffer->flags & audio::kBufferFlagSilent) != 0 || buffer->data == nullptr;
    // Zero-filled first, so a silent packet keeps its full length and the timeline does not
    // shrink.
    packet.bytes.assign(static_cast<size_t>(buffer->frames) * kAudioBytesPerFrame, 0);
    if (!packet.silent && !packet.bytes.empty()) {
      std::memcpy(packet.bytes.data(), buffer->data, packet.bytes.size());
    }
    // Each buffer goes back before the next is asked for, as the capture service requires; its
    // data pointer is not used after this.
    if (auto released = client.release_buffer(buffer->frames); !released) {
      return refused(released.error());
    }
    capture.frames_delivered_ += buffer->frames;
    packets.push_back(std::move(packet));
  }
}

// Taking the capture by value makes the caller give it up; its destructor does the stopping.
void drop_audio_capture(AudioCapture capture) {
  (void)capture;
}

}  // namespace trelvanix::graphics_capture
