#pragma once

// The sound devices, shaped after the endpoint and stream calls the engine makes:
// enter and leave the apartment, enumerate the default endpoint of a data flow,
// activate a stream client or the endpoint volume on it, initialise a shared stream
// in a forced format (optionally a loopback of an output), read its packets, and
// read or set the endpoint's level and mute state.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/error.hpp"

namespace trelvanix::platform::audio {

// Codes of the sound calls, with the meaning the Windows audio client gives them.
namespace errors {
inline constexpr uint32_t kNotInitialized = 0x88890001;
inline constexpr uint32_t kAlreadyInitialized = 0x88890002;
inline constexpr uint32_t kWrongEndpointType = 0x88890003;
inline constexpr uint32_t kDeviceInvalidated = 0x88890004;
inline constexpr uint32_t kNotStopped = 0x88890005;
inline constexpr uint32_t kOutOfOrder = 0x88890007;
inline constexpr uint32_t kUnsupportedFormat = 0x88890008;
inline constexpr uint32_t kInvalidSize = 0x88890009;
inline constexpr uint32_t kExclusiveModeNotAllowed = 0x8889000E;
inline constexpr uint32_t kServiceNotRunning = 0x88890010;
inline constexpr uint32_t kPointer = 0x80004003;      // E_POINTER
inline constexpr uint32_t kChangedMode = 0x80010106;  // RPC_E_CHANGED_MODE
inline constexpr uint32_t kTimeout = 0x800705B4;      // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
}  // namespace errors

enum class DataFlow : uint32_t { kRender = 0, kCapture = 1 };
enum class Role : uint32_t { kConsole = 0 };
enum class ShareMode : uint32_t { kShared = 0, kExclusive = 1 };

// Stream flags of initialize().
inline constexpr uint32_t kStreamFlagLoopback = 0x00020000;
inline constexpr uint32_t kStreamFlagSrcDefaultQuality = 0x08000000;
inline constexpr uint32_t kStreamFlagAutoConvertPcm = 0x80000000;

// Flags of a captured packet.
inline constexpr uint32_t kBufferFlagDataDiscontinuity = 0x1;
inline constexpr uint32_t kBufferFlagSilent = 0x2;

// Durations in 100-ns units.
using ReferenceTime = int64_t;

inline constexpr uint16_t kWaveFormatPcm = 1;

struct WaveFormat {
  uint16_t format_tag = kWaveFormatPcm;
  uint16_t channels = 0;
  uint32_t samples_per_sec = 0;
  uint32_t avg_bytes_per_sec = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  uint16_t extra_size = 0;
  bool operator==(const WaveFormat&) const = default;
};

// One packet handed out by get_buffer(); valid until release_buffer().
struct CaptureBuffer {
  // Null with a frame count: a stretch the source did not fill.
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
  // Frames of this stream before the packet.
  uint64_t device_position = 0;
  // When the packet's first frame was captured (or, for a loopback, played).
  std::chrono::steady_clock::time_point capture_time{};
};

class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  // Frames in the next packet; 0 when nothing is pending.
  virtual PlatformResult<uint32_t> get_next_packet_size() = 0;
  // The next packet; 0 frames when nothing is pending.
  virtual PlatformResult<CaptureBuffer> get_buffer() = 0;
  // Gives back the packet of the last get_buffer(), all its frames read.
  virtual PlatformResult<void> release_buffer(uint32_t frames) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual PlatformResult<void> initialize(ShareMode mode, uint32_t stream_flags,
                                          ReferenceTime buffer_duration, ReferenceTime periodicity,
                                          const WaveFormat& format) = 0;
  // The capture service of an initialised stream; null only if the back-end has none.
  virtual PlatformResult<std::unique_ptr<AudioCaptureClient>> get_capture_service() = 0;
  virtual PlatformResult<void> start() = 0;
  virtual PlatformResult<void> stop() = 0;
};

class AudioEndpointVolume {
 public:
  virtual ~AudioEndpointVolume() = default;
  // 0.0 .. 1.0 of the device's normal level (a level above normal reads above 1.0).
  virtual PlatformResult<float> get_master_volume_level_scalar() = 0;
  virtual PlatformResult<void> set_master_volume_level_scalar(float level) = 0;
  virtual PlatformResult<bool> get_mute() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual PlatformResult<std::unique_ptr<AudioClient>> activate_audio_client() = 0;
  virtual PlatformResult<std::unique_ptr<AudioEndpointVolume>> activate_endpoint_volume() = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // Fails with hresult::kNotFound when the flow has no default device.
  virtual PlatformResult<std::unique_ptr<Device>> get_default_audio_endpoint(DataFlow flow,
                                                                             Role role) = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Enters the multithreaded apartment on this thread; each success is balanced
  // by one co_uninitialize().
  virtual PlatformResult<void> co_initialize_multithreaded() = 0;
  virtual void co_uninitialize() = 0;
  virtual PlatformResult<std::unique_ptr<DeviceEnumerator>> create_device_enumerator() = 0;
};

// The sound server of the desktop (PulseAudio, or PipeWire's server for it).
AudioSystem& default_audio_system();

}  // namespace trelvanix::platform::audio
