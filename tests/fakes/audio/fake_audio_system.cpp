/*
 * Plays the Core Audio interfaces from a script held in one FakeAudioSystem, which the objects it
 * hands out refer back to and must not outlive. Control runs from create_device_enumerator through
 * endpoint, device and client down to packets, and each step asks call() whether to succeed, fail
 * or hand back nothing. Packets, level and mute live in the system's endpoints, so two clients on
 * the same flow see the same queue. Construction and destruction through Tracked keep the live
 * count, and the call log keeps the order of calls and releases.
 */
#include "fakes/audio/fake_audio_system.hpp"

#include <algorithm>

namespace trelvanix::fakes::audio {

namespace pa = platform::audio;
using platform::PlatformResult;

namespace {

// Calls without an endpoint get no prefix, so "CoCreateInstance" is logged bare while a capture
// start reads "capture:Start". The same text forms the per-flow keys of seen_.
std::string flow_prefix(std::optional<DataFlow> flow) {
  if (!flow) return "";
  return *flow == DataFlow::kCapture ? "capture:" : "render:";
}

// Counts itself among the live interfaces and logs its release.
class Tracked {
 public:
  // The base keeps its own copies of name and flow because its destructor runs after the derived
  // members are gone. The derived classes' flow_ is a separate member.
  Tracked(FakeAudioSystem& system, std::string name, std::optional<DataFlow> flow)
      : system_(system), name_(std::move(name)), flow_(flow) {
    system_.born();
  }
  ~Tracked() { system_.died(name_, flow_); }
  // A copy would be released without having been counted by born(), leaving live_ too low.
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 protected:
  FakeAudioSystem& system_;

 private:
  std::string name_;
  std::optional<DataFlow> flow_;
};

// Runs the script of one call: its failure, or no interface, or `make`.
template <class T, class Make>
PlatformResult<std::unique_ptr<T>> hand_out(FakeAudioSystem& system, const std::string& name,
                                            std::optional<DataFlow> flow, Make make) {
  // The script is asked before make() runs, so a failed or empty call creates no object and leaves
  // the live count alone.
  auto scripted = system.call(name, flow);
  if (scripted.outcome == FakeAudioSystem::Outcome::kFail) return std::unexpected(scripted.error);
  if (scripted.outcome == FakeAudioSystem::Outcome::kNothing) return std::unique_ptr<T>();
  return PlatformResult<std::unique_ptr<T>>(make());
}

// For calls that return no interface. kNothing counts as success here, so hand_back_nothing() does
// not change their result.
PlatformResult<void> plain(FakeAudioSystem& system, const std::string& name,
                           std::optional<DataFlow> flow) {
  auto scripted = system.call(name, flow);
  if (scripted.outcome == FakeAudioSystem::Outcome::kFail) return std::unexpected(scripted.error);
  return {};
}

class FakeCaptureClient final : public pa::AudioCaptureClient, Tracked {
 public:
  FakeCaptureClient(FakeAudioSystem& system, DataFlow flow)
      : Tracked(system, "IAudioCaptureClient", flow), flow_(flow) {}

  PlatformResult<uint32_t> get_next_packet_size() override {
    if (auto done = plain(system_, "GetNextPacketSize", flow_); !done) {
      return std::unexpected(done.error());
    }
    auto& packets = system_.endpoint(flow_).packets;
    // An empty queue answers 0, the same as a front packet of zero frames. The packet stays
    // queued.
    return packets.empty() ? 0u : packets.front().frames;
  }

  // Peeks at the front packet without removing it, so repeated calls return the same data until
  // release_buffer() accepts it. The data pointer refers into the queued packet and dies when that
  // packet is popped; appending more packets to the deque leaves it valid.
  PlatformResult<pa::CaptureBuffer> get_buffer() override {
    if (auto done = plain(system_, "GetBuffer", flow_); !done) return std::unexpected(done.error());
    auto& packets = system_.endpoint(flow_).packets;
    if (packets.empty()) return pa::CaptureBuffer{.device_position = position_};
    const FakePacket& packet = packets.front();
    return pa::CaptureBuffer{.data = packet.null_data ? nullptr : packet.bytes.data(),
                             .frames = packet.frames,
                             .flags = packet.flags,
                             .device_position = position_,
                             .capture_time = packet.capture_time};
  }

  PlatformResult<void> release_buffer(uint32_t frames) override {
    // Logged here to show the frame count, and before the script is asked, so a failing release
    // appears too. call() leaves this name out of the log, which keeps it to one entry.
    system_.log("ReleaseBuffer(" + std::to_string(frames) + ")", flow_);
    if (auto done = plain(system_, "ReleaseBuffer", flow_); !done) return done;
    auto& packets = system_.endpoint(flow_).packets;
    // Releasing zero frames succeeds and keeps the packet, so the next get_buffer() returns it
    // again.
    if (frames == 0) return {};
    // A packet is released whole or not at all. With 480 frames at the front, 480 pops it and
    // advances position_ by 480, while 240 gives kInvalidSize and leaves both the queue and the
    // position as they were.
    if (packets.empty() || packets.front().frames != frames) {
      return platform::platform_failure(pa::errors::kInvalidSize, "wrong frame count");
    }
    packets.pop_front();
    position_ += frames;
    return {};
  }

 private:
  DataFlow flow_;
  // Counts the frames released through this client. A new client starts at 0 again even though the
  // queue is shared.
  uint64_t position_ = 0;
};

class FakeAudioClient final : public pa::AudioClient, Tracked {
 public:
  FakeAudioClient(FakeAudioSystem& system, DataFlow flow)
      : Tracked(system, "IAudioClient", flow), flow_(flow) {}

  PlatformResult<void> initialize(pa::ShareMode mode, uint32_t stream_flags,
                                  pa::ReferenceTime buffer_duration, pa::ReferenceTime periodicity,
                                  const pa::WaveFormat& format) override {
    // Recorded before the script is asked, so refused attempts are listed as well, in the order
    // they were made.
    system_.initialize_calls.push_back(
        {flow_, mode, stream_flags, buffer_duration, periodicity, format});
    return plain(system_, "Initialize", flow_);
  }
  PlatformResult<std::unique_ptr<pa::AudioCaptureClient>> get_capture_service() override {
    return hand_out<pa::AudioCaptureClient>(system_, "GetService", flow_, [&] {
      return std::make_unique<FakeCaptureClient>(system_, flow_);
    });
  }
  // Starting and stopping run the script and the log but do not gate the packets: the queue can be
  // read in either state.
  PlatformResult<void> start() override { return plain(system_, "Start", flow_); }
  PlatformResult<void> stop() override { return plain(system_, "Stop", flow_); }

 private:
  DataFlow flow_;
};

class FakeVolume final : public pa::AudioEndpointVolume, Tracked {
 public:
  FakeVolume(FakeAudioSystem& system, DataFlow flow)
      : Tracked(system, "IAudioEndpointVolume", flow), flow_(flow) {}

  PlatformResult<float> get_master_volume_level_scalar() override {
    if (auto done = plain(system_, "GetMasterVolumeLevelScalar", flow_); !done) {
      return std::unexpected(done.error());
    }
    return system_.endpoint(flow_).level;
  }
  PlatformResult<void> set_master_volume_level_scalar(float level) override {
    // The request is kept even if the call then fails; the endpoint's level changes on success
    // alone. Comparing the two tells an attempted change from one that took effect.
    system_.set_levels.push_back(level);
    if (auto done = plain(system_, "SetMasterVolumeLevelScalar", flow_); !done) return done;
    system_.endpoint(flow_).level = level;
    return {};
  }
  PlatformResult<bool> get_mute() override {
    if (auto done = plain(system_, "GetMute", flow_); !done) return std::unexpected(done.error());
    return system_.endpoint(flow_).muted;
  }

 private:
  DataFlow flow_;
};

class FakeDevice final : public pa::Device, Tracked {
 public:
  FakeDevice(FakeAudioSystem& system, DataFlow flow)
      : Tracked(system, "IMMDevice", flow), flow_(flow) {}

  PlatformResult<std::unique_ptr<pa::AudioClient>> activate_audio_client() override {
    return hand_out<pa::AudioClient>(system_, "Activate(IAudioClient)", flow_, [&] {
      return std::make_unique<FakeAudioClient>(system_, flow_);
    });
  }
  PlatformResult<std::unique_ptr<pa::AudioEndpointVolume>> activate_endpoint_volume() override {
    return hand_out<pa::AudioEndpointVolume>(system_, "Activate(IAudioEndpointVolume)", flow_, [&] {
      return std::make_unique<FakeVolume>(system_, flow_);
    });
  }

 private:
  DataFlow flow_;
};

class FakeEnumerator final : public pa::DeviceEnumerator, Tracked {
 public:
  explicit FakeEnumerator(FakeAudioSystem& system)
      : Tracked(system, "IMMDeviceEnumerator", std::nullopt) {}

  PlatformResult<std::unique_ptr<pa::Device>> get_default_audio_endpoint(DataFlow flow,
                                                                         pa::Role) override {
    // Asked before the presence check, so the call is logged and counted for an absent endpoint
    // too, and a scripted failure wins over "Element not found.".
    auto scripted = system_.call("GetDefaultAudioEndpoint", flow);
    if (scripted.outcome == FakeAudioSystem::Outcome::kFail) {
      return std::unexpected(scripted.error);
    }
    if (!system_.endpoint(flow).present) {
      return platform::platform_failure(platform::hresult::kNotFound, "Element not found.");
    }
    // Reached for a present endpoint only: an absent one reports kNotFound even when
    // hand_back_nothing() names this call.
    if (scripted.outcome == FakeAudioSystem::Outcome::kNothing) {
      return std::unique_ptr<pa::Device>();
    }
    return std::unique_ptr<pa::Device>(std::make_unique<FakeDevice>(system_, flow));
  }
};

}  // namespace

// One value makes one frame, so the packet is mono.
FakePacket FakePacket::samples(const std::vector<int16_t>& values) {
  FakePacket packet;
  packet.frames = static_cast<uint32_t>(values.size());
  for (int16_t value : values) {
    // Going through the unsigned type keeps the bit pattern and makes the shift fill with zeros.
    // For example, -2 becomes 0xFFFE and is stored as FE, FF.
    auto bits = static_cast<uint16_t>(value);
    packet.bytes.push_back(static_cast<uint8_t>(bits & 0xFF));
    packet.bytes.push_back(static_cast<uint8_t>(bits >> 8));
  }
  return packet;
}

FakePacket FakePacket::flagged_silent(uint32_t frames) {
  FakePacket packet;
  packet.frames = frames;
  packet.flags = pa::kBufferFlagSilent;
  // Two bytes per frame, matching samples(): 10 frames give 20 bytes. They are non-zero so that a
  // reader that copies them despite the flag gives itself away.
  packet.bytes.assign(static_cast<size_t>(frames) * 2, 0x5A);
  return packet;
}

// The frame count still has to be released, although get_buffer() returns a null pointer for it.
FakePacket FakePacket::without_data(uint32_t frames) {
  FakePacket packet;
  packet.frames = frames;
  packet.null_data = true;
  return packet;
}

// Occurrences count from the creation of the system, not from this call. After two "Start" calls,
// occurrence 1 can no longer match and the next one is 3. Each entry matches a single occurrence,
// so repeated failures need one entry each.
void FakeAudioSystem::fail(const std::string& call, PlatformError error,
                           std::optional<DataFlow> flow, int occurrence) {
  failures_.push_back({call, flow, occurrence, std::move(error)});
}

// Stands for each later matching call, unlike fail(), which picks one occurrence.
void FakeAudioSystem::hand_back_nothing(const std::string& call, std::optional<DataFlow> flow) {
  nothing_.emplace_back(call, flow);
}

// Failed calls are included. Entries written through log() alone, such as the releases, are not in
// seen_ and give 0.
int FakeAudioSystem::count(const std::string& name) const {
  auto it = seen_.find(name);
  return it == seen_.end() ? 0 : it->second;
}

void FakeAudioSystem::log(const std::string& name, std::optional<DataFlow> flow) {
  calls_.push_back(flow_prefix(flow) + name);
}

// Logs and counts the call, then picks its outcome. Failures are searched first, in the order they
// were added, so a failure beats a matching hand_back_nothing() entry.
FakeAudioSystem::Scripted FakeAudioSystem::call(const std::string& name,
                                                std::optional<DataFlow> flow) {
  if (name != "ReleaseBuffer") log(name, flow);
  int any = ++seen_[name];
  // Two counters run side by side. After a capture "Start" and a render "Start", the plain name
  // stands at 2 and "render:Start" at 1, so both a failure for render at occurrence 1 and one for
  // any flow at occurrence 2 match the second call.
  int on_flow = flow ? ++seen_[flow_prefix(flow) + name] : any;
  for (const auto& failure : failures_) {
    if (failure.call != name) continue;
    // A failure tied to a flow does not match a call made without one.
    if (failure.flow && failure.flow != flow) continue;
    if ((failure.flow ? on_flow : any) == failure.occurrence) {
      return {Outcome::kFail, failure.error};
    }
  }
  for (const auto& [call_name, call_flow] : nothing_) {
    if (call_name == name && (!call_flow || call_flow == flow)) return {Outcome::kNothing, {}};
  }
  return {};
}

void FakeAudioSystem::died(const std::string& interface_name, std::optional<DataFlow> flow) {
  --live_;
  log("Release(" + interface_name + ")", flow);
}

PlatformResult<void> FakeAudioSystem::co_initialize_multithreaded() {
  auto scripted = call("CoInitializeEx", std::nullopt);
  if (scripted.outcome == Outcome::kFail) return std::unexpected(scripted.error);
  // Raised on success alone, so a caller that uninitializes after a failed start drives the depth
  // below zero.
  ++depth_;
  return {};
}

void FakeAudioSystem::co_uninitialize() {
  // The scripted outcome is dropped because this call cannot report a failure; the call is still
  // logged and counted.
  call("CoUninitialize", std::nullopt);
  --depth_;
}

PlatformResult<std::unique_ptr<pa::DeviceEnumerator>> FakeAudioSystem::create_device_enumerator() {
  return hand_out<pa::DeviceEnumerator>(*this, "CoCreateInstance", std::nullopt,
                                        [&] { return std::make_unique<FakeEnumerator>(*this); });
}

}  // namespace trelvanix::fakes::audio
