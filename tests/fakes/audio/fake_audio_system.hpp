#pragma once

// A scripted sound system: two endpoints with queued packets, a level and a
// mute state; any call can be made to fail, or to succeed without handing back
// its interface; every call and every release is logged.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/core_audio.hpp"

namespace trelvanix::fakes::audio {

using platform::PlatformError;
using platform::audio::DataFlow;

struct FakePacket {
  std::vector<uint8_t> bytes;  // what get_buffer() points at
  uint32_t frames = 0;
  uint32_t flags = 0;
  bool null_data = false;
  std::chrono::steady_clock::time_point capture_time{};

  // Little-endian 16-bit samples.
  static FakePacket samples(const std::vector<int16_t>& values);
  // `frames` frames flagged silent; the data holds noise that must not be copied.
  static FakePacket flagged_silent(uint32_t frames);
  // `frames` frames with no data pointer and no flag.
  static FakePacket without_data(uint32_t frames);
};

struct FakeEndpoint {
  bool present = true;
  std::deque<FakePacket> packets;
  float level = 0.5f;
  bool muted = false;
};

// Whatever the engine passed to initialize().
struct InitializeCall {
  DataFlow flow;
  platform::audio::ShareMode mode;
  uint32_t stream_flags;
  platform::audio::ReferenceTime buffer_duration;
  platform::audio::ReferenceTime periodicity;
  platform::audio::WaveFormat format;
};

class FakeAudioSystem final : public platform::audio::AudioSystem {
 public:
  // Call names, as logged: "CoInitializeEx", "CoUninitialize", "CoCreateInstance",
  // "GetDefaultAudioEndpoint", "Activate(IAudioClient)", "Activate(IAudioEndpointVolume)",
  // "Initialize", "GetService", "Start", "Stop", "GetNextPacketSize", "GetBuffer",
  // "ReleaseBuffer", "GetMasterVolumeLevelScalar", "SetMasterVolumeLevelScalar", "GetMute";
  // releases log "Release(<interface>)". Calls on an endpoint are logged "capture:" or
  // "render:" followed by the name.

  // The `occurrence`-th call (1-based) of `call`, on `flow` or on any flow, fails.
  void fail(const std::string& call, PlatformError error, std::optional<DataFlow> flow = {},
            int occurrence = 1);
  // `call` succeeds but hands back no interface.
  void hand_back_nothing(const std::string& call, std::optional<DataFlow> flow = {});

  FakeEndpoint& endpoint(DataFlow flow) { return flow == DataFlow::kCapture ? microphone : output; }

  FakeEndpoint microphone;
  FakeEndpoint output;

  const std::vector<std::string>& calls() const { return calls_; }
  // Calls whose name (without the flow) is `name`.
  int count(const std::string& name) const;
  std::vector<InitializeCall> initialize_calls;
  std::vector<float> set_levels;
  // Interfaces handed out and not yet released.
  int live_objects() const { return live_; }
  int apartment_depth() const { return depth_; }

  platform::PlatformResult<void> co_initialize_multithreaded() override;
  void co_uninitialize() override;
  platform::PlatformResult<std::unique_ptr<platform::audio::DeviceEnumerator>>
  create_device_enumerator() override;

  // For the fake's own objects.
  enum class Outcome { kSucceed, kFail, kNothing };
  struct Scripted {
    Outcome outcome = Outcome::kSucceed;
    PlatformError error;
  };
  Scripted call(const std::string& name, std::optional<DataFlow> flow);
  void log(const std::string& name, std::optional<DataFlow> flow);
  void born() { ++live_; }
  void died(const std::string& interface_name, std::optional<DataFlow> flow);

 private:
  struct Failure {
    std::string call;
    std::optional<DataFlow> flow;
    int occurrence;
    PlatformError error;
  };
  std::vector<Failure> failures_;
  std::vector<std::pair<std::string, std::optional<DataFlow>>> nothing_;
  std::map<std::string, int> seen_;  // by name, and by "flow:name"
  std::vector<std::string> calls_;
  int live_ = 0;
  int depth_ = 0;
};

}  // namespace trelvanix::fakes::audio
