// The sound devices on the PulseAudio client library (also spoken by PipeWire).
#include <cmath>

#include "platform/audio/core_audio.hpp"
#include "platform/audio/pulse_connection.hpp"
#include "platform/audio/pulse_stream.hpp"

namespace trelvanix::platform::audio {

namespace {

// The server always names some default; a monitor or its stand-in is no device.
PlatformError no_default_device() {
  return PlatformError{hresult::kNotFound, pa_strerror(PA_ERR_NOENTITY)};
}

// Level and mute of a source; the level is its loudest channel against the normal volume.
class PulseSourceVolume final : public AudioEndpointVolume {
 public:
  PulseSourceVolume(std::shared_ptr<PulseConnection> connection, std::string source)
      : connection_(std::move(connection)), source_(std::move(source)) {}

  PlatformResult<float> get_master_volume_level_scalar() override {
    PulseLock lock(*connection_);
    auto facts = query_source(*connection_, source_);
    if (!facts) return std::unexpected(facts.error());
    // PA_VOLUME_NORM stands for 100 % and nothing is clamped: channels at 65536 and 98304 give
    // 98304 / 65536 = 1.5.
    return static_cast<float>(pa_cvolume_max(&facts->volume)) / static_cast<float>(PA_VOLUME_NORM);
  }

  PlatformResult<void> set_master_volume_level_scalar(float level) override {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too, before the server is asked anything.
    if (!(level >= 0.0f && level <= 1.0f)) {
      return platform_failure(hresult::kInvalidArg, pa_strerror(PA_ERR_INVALID));
    }
    PulseLock lock(*connection_);
    auto facts = query_source(*connection_, source_);
    if (!facts) return std::unexpected(facts.error());
    // Scaling keeps the balance between channels, as a master level does.
    pa_cvolume volume = facts->volume;
    auto target =
        static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
    // The loudest channel becomes the target and the others keep their ratio to it: for a level of
    // 0.5 the target is 32768, so 40000 and 20000 become 32768 and 16384. When all channels stand
    // at zero there is no ratio left, and each is set to the target.
    pa_cvolume_scale(&volume, target);
    SuccessWait wait{connection_->mainloop()};
    // The callback writes into `wait` on this stack frame, which must outlive the operation;
    // await() returns only once that has ended or been cancelled.
    pa_operation* op = pa_context_set_source_volume_by_name(connection_->context(), source_.c_str(),
                                                            &volume, on_context_success, &wait);
    if (auto done = connection_->await(op); !done) return done;
    // await() only tells that the operation is over; a refusal by the server shows in the flag.
    if (!wait.success) return std::unexpected(connection_->context_error());
    return {};
  }

  PlatformResult<bool> get_mute() override {
    PulseLock lock(*connection_);
    auto facts = query_source(*connection_, source_);
    if (!facts) return std::unexpected(facts.error());
    return facts->muted;
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::string source_;
};

// For a microphone both names are the same source; for an output `name_` is the sink and
// `record_source_` the monitor that its streams read.
class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> connection, DataFlow flow, std::string name,
              std::string record_source)
      : connection_(std::move(connection)),
        flow_(flow),
        name_(std::move(name)),
        record_source_(std::move(record_source)) {}

  PlatformResult<std::unique_ptr<AudioClient>> activate_audio_client() override {
    return make_pulse_audio_client(connection_, flow_, record_source_);
  }

  PlatformResult<std::unique_ptr<AudioEndpointVolume>> activate_endpoint_volume() override {
    // PulseSourceVolume looks its name up among the sources, and an output's `name_` is a sink, so
    // only microphones get one.
    if (flow_ != DataFlow::kCapture) {
      return platform_failure(hresult::kNotImplemented, pa_strerror(PA_ERR_NOTIMPLEMENTED));
    }
    return std::make_unique<PulseSourceVolume>(connection_, name_);
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  DataFlow flow_;
  std::string name_;
  std::string record_source_;
};

class PulseEnumerator final : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<PulseConnection> connection)
      : connection_(std::move(connection)) {}

  PlatformResult<std::unique_ptr<Device>> get_default_audio_endpoint(DataFlow flow, Role) override {
    PulseLock lock(*connection_);
    if (flow == DataFlow::kCapture) {
      // The server resolves the alias and the device keeps the real name, so its later volume
      // calls stay on this source even if the default moves on.
      auto source = query_source(*connection_, "@DEFAULT_SOURCE@");
      if (!source) return std::unexpected(source.error());
      // A monitor can be the default source, and recording it would give an output's sound in
      // place of a microphone.
      if (source->is_monitor || source->name == kPlaceholderDevice) {
        return std::unexpected(no_default_device());
      }
      return std::make_unique<PulseDevice>(connection_, flow, source->name, source->name);
    }
    auto sink = query_sink(*connection_, "@DEFAULT_SINK@");
    if (!sink) return std::unexpected(sink.error());
    if (sink->name == kPlaceholderDevice || sink->monitor_source.empty()) {
      return std::unexpected(no_default_device());
    }
    return std::make_unique<PulseDevice>(connection_, flow, sink->name, sink->monitor_source);
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
};

// The server needs no apartment; the count only keeps enter and leave balanced.
thread_local int t_apartment_depth = 0;

class PulseAudioSystem final : public AudioSystem {
 public:
  PlatformResult<void> co_initialize_multithreaded() override {
    ++t_apartment_depth;
    return {};
  }
  void co_uninitialize() override {
    if (t_apartment_depth > 0) --t_apartment_depth;
  }
  PlatformResult<std::unique_ptr<DeviceEnumerator>> create_device_enumerator() override {
    // Each enumerator opens its own connection with its own loop thread; the devices, clients and
    // volumes made from it share that connection, which closes when the last of them is gone.
    auto connection = PulseConnection::connect();
    if (!connection) return std::unexpected(connection.error());
    return std::make_unique<PulseEnumerator>(std::move(*connection));
  }
};

}  // namespace

AudioSystem& default_audio_system() {
  static PulseAudioSystem system;
  return system;
}

}  // namespace trelvanix::platform::audio
