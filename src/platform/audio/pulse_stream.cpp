#include "platform/audio/pulse_stream.hpp"

#include <algorithm>
#include <optional>

namespace trelvanix::platform::audio {

namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// The server sends what it captured in fragments of about this length (the
// period of a shared stream).
constexpr ReferenceTime kFragmentDuration = 100'000;  // 10 ms

void on_stream_state(pa_stream*, void* loop) {
  PulseConnection::signal(static_cast<pa_threaded_mainloop*>(loop));
}

void on_stream_success(pa_stream*, int success, void* data) {
  auto* wait = static_cast<SuccessWait*>(data);
  wait->success = success != 0;
  PulseConnection::signal(wait->loop);
}

// The stream, shared by the client and its capture service.
struct PulseStream {
  std::shared_ptr<PulseConnection> connection;
  pa_stream* stream = nullptr;
  uint32_t frame_bytes = 0;
  pa_sample_spec spec{};

  PulseStream(std::shared_ptr<PulseConnection> c, pa_stream* s, uint32_t frame, pa_sample_spec sp)
      : connection(std::move(c)), stream(s), frame_bytes(frame), spec(sp) {}
  ~PulseStream() {
    PulseLock lock(*connection);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // With the lock held: the failure of a stream that is no longer usable.
  std::optional<PlatformError> broken() const {
    if (!connection->context_usable()) return connection->context_error();
    if (pa_stream_get_state(stream) == PA_STREAM_READY) return std::nullopt;
    int error = pa_context_errno(connection->context());
    return PlatformError{errors::kDeviceInvalidated,
                         pa_strerror(error == PA_OK ? PA_ERR_KILLED : error)};
  }

  // With the lock held: corks or uncorks and waits for the server's answer.
  PlatformResult<void> cork(bool corked) {
    if (auto failure = broken()) return std::unexpected(*failure);
    SuccessWait wait{connection->mainloop()};
    pa_operation* op = pa_stream_cork(stream, corked ? 1 : 0, on_stream_success, &wait);
    if (auto done = connection->await(op); !done) return done;
    if (!wait.success) return std::unexpected(connection->context_error());
    return {};
  }
};

class PulseCaptureClient final : public AudioCaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

  PlatformResult<uint32_t> get_next_packet_size() override {
    PulseLock lock(*stream_->connection);
    if (auto failure = stream_->broken()) return std::unexpected(*failure);
    if (held_ == Held::kNothing) {
      if (auto peeked = peek(); !peeked) return std::unexpected(peeked.error());
    }
    return frames();
  }

  PlatformResult<CaptureBuffer> get_buffer() override {
    PulseLock lock(*stream_->connection);
    if (held_ == Held::kHandedOut) {
      return platform_failure(errors::kOutOfOrder, "the previous packet was not released");
    }
    if (auto failure = stream_->broken()) return std::unexpected(*failure);
    if (held_ == Held::kNothing) {
      if (auto peeked = peek(); !peeked) return std::unexpected(peeked.error());
      if (held_ == Held::kNothing) return CaptureBuffer{.device_position = position_};
    }
    held_ = Held::kHandedOut;
    CaptureBuffer buffer{.data = static_cast<const uint8_t*>(data_),
                         .frames = frames(),
                         .flags = data_ == nullptr ? kBufferFlagSilent : 0u,
                         .device_position = position_,
                         .capture_time = first_frame_time()};
    return buffer;
  }

  PlatformResult<void> release_buffer(uint32_t frames_read) override {
    PulseLock lock(*stream_->connection);
    // Releasing nothing keeps the packet for the next read.
    if (frames_read == 0) {
      if (held_ == Held::kHandedOut) held_ = Held::kPeeked;
      return {};
    }
    if (held_ != Held::kHandedOut) {
      return platform_failure(errors::kOutOfOrder, "no packet is held");
    }
    if (frames_read != frames()) {
      return platform_failure(errors::kInvalidSize, "a packet is released whole");
    }
    if (pa_stream_drop(stream_->stream) < 0) {
      return std::unexpected(stream_->connection->context_error());
    }
    position_ += frames_read;
    held_ = Held::kNothing;
    data_ = nullptr;
    bytes_ = 0;
    return {};
  }

 private:
  enum class Held { kNothing, kPeeked, kHandedOut };

  uint32_t frames() const { return static_cast<uint32_t>(bytes_ / stream_->frame_bytes); }

  // With the lock held. A hole (no data, some length) is kept as a silent packet.
  PlatformResult<void> peek() {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_->stream, &data, &bytes) < 0) {
      return std::unexpected(stream_->connection->context_error());
    }
    if (bytes == 0) return {};
    data_ = data;
    bytes_ = bytes;
    held_ = Held::kPeeked;
    return {};
  }

  // With the lock held: the capture latency counts from the oldest unread frame,
  // which is this packet's first. A monitor may report it ahead of now.
  steady_clock::time_point first_frame_time() const {
    auto now = steady_clock::now();
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_->stream, &latency, &negative) != 0) {
      size_t readable = pa_stream_readable_size(stream_->stream);
      if (readable == static_cast<size_t>(-1)) readable = bytes_;
      latency = pa_bytes_to_usec(readable, &stream_->spec);
      negative = 0;
    }
    auto age = microseconds(latency);
    return negative ? now + age : now - age;
  }

  std::shared_ptr<PulseStream> stream_;
  Held held_ = Held::kNothing;
  const void* data_ = nullptr;
  size_t bytes_ = 0;
  uint64_t position_ = 0;
};

class PulseAudioClient final : public AudioClient {
 public:
  PulseAudioClient(std::shared_ptr<PulseConnection> connection, DataFlow flow, std::string source)
      : connection_(std::move(connection)), flow_(flow), source_(std::move(source)) {}

  PlatformResult<void> initialize(ShareMode mode, uint32_t stream_flags,
                                  ReferenceTime buffer_duration, ReferenceTime,
                                  const WaveFormat& format) override {
    if (stream_) return platform_failure(errors::kAlreadyInitialized, "already initialised");
    if (mode != ShareMode::kShared) {
      return platform_failure(errors::kExclusiveModeNotAllowed, "only shared streams exist");
    }
    bool loopback = (stream_flags & kStreamFlagLoopback) != 0;
    if (loopback != (flow_ == DataFlow::kRender)) {
      return platform_failure(errors::kWrongEndpointType,
                              loopback ? "a loopback needs an output device"
                                       : "an output device is recorded only in loopback");
    }
    if (format.format_tag != kWaveFormatPcm || format.bits_per_sample != 16 ||
        format.channels == 0 || format.channels > PA_CHANNELS_MAX || format.samples_per_sec == 0 ||
        format.samples_per_sec > PA_RATE_MAX || format.block_align != format.channels * 2 ||
        format.avg_bytes_per_sec != format.samples_per_sec * format.block_align) {
      return platform_failure(errors::kUnsupportedFormat, pa_strerror(PA_ERR_NOTSUPPORTED));
    }

    pa_sample_spec spec{PA_SAMPLE_S16LE, format.samples_per_sec,
                        static_cast<uint8_t>(format.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    auto bytes_for = [&](ReferenceTime duration) {
      uint64_t frames = static_cast<uint64_t>(std::max<ReferenceTime>(duration, 0)) *
                        format.samples_per_sec / 10'000'000;
      return static_cast<uint32_t>(std::min<uint64_t>(frames * format.block_align, UINT32_MAX));
    };
    // The asked duration bounds the latency; the queue itself is left at the
    // server's maximum, since some sources (module-sine-source) post seconds at
    // once and a queue of the asked length would drop most of that.
    uint32_t buffer_bytes = bytes_for(buffer_duration);
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = bytes_for(kFragmentDuration);
    if (buffer_bytes != 0) attr.fragsize = std::min(attr.fragsize, buffer_bytes);

    PulseLock lock(*connection_);
    if (!connection_->context_usable()) return std::unexpected(connection_->context_error());
    pa_stream* raw = pa_stream_new(connection_->context(), "Trelvanix", &spec, &map);
    if (raw == nullptr) return std::unexpected(connection_->context_error());
    pa_stream_set_state_callback(raw, on_stream_state, connection_->mainloop());
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    int connected = pa_stream_connect_record(raw, source_.c_str(), &attr, flags);
    PlatformResult<void> outcome;
    if (connected < 0) {
      outcome = std::unexpected(connection_->context_error());
    } else {
      for (;;) {
        pa_stream_state_t state = pa_stream_get_state(raw);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state) || !connection_->context_usable()) {
          outcome = std::unexpected(connection_->context_error());
          break;
        }
        connection_->wait();
      }
    }
    if (!outcome) {
      pa_stream_set_state_callback(raw, nullptr, nullptr);
      if (connected >= 0) pa_stream_disconnect(raw);
      pa_stream_unref(raw);
      return outcome;
    }
    stream_ = std::make_shared<PulseStream>(connection_, raw, format.block_align, spec);
    return {};
  }

  PlatformResult<std::unique_ptr<AudioCaptureClient>> get_capture_service() override {
    if (!stream_) return platform_failure(errors::kNotInitialized, "the stream is not initialised");
    return std::make_unique<PulseCaptureClient>(stream_);
  }

  PlatformResult<void> start() override {
    if (!stream_) return platform_failure(errors::kNotInitialized, "the stream is not initialised");
    if (started_) return platform_failure(errors::kNotStopped, "the stream is running");
    PulseLock lock(*connection_);
    if (auto corked = stream_->cork(false); !corked) return corked;
    started_ = true;
    return {};
  }

  PlatformResult<void> stop() override {
    if (!stream_) return platform_failure(errors::kNotInitialized, "the stream is not initialised");
    if (!started_) return {};
    PulseLock lock(*connection_);
    if (auto corked = stream_->cork(true); !corked) return corked;
    started_ = false;
    return {};
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  DataFlow flow_;
  std::string source_;
  std::shared_ptr<PulseStream> stream_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<AudioClient> make_pulse_audio_client(std::shared_ptr<PulseConnection> connection,
                                                     DataFlow endpoint_flow, std::string source) {
  return std::make_unique<PulseAudioClient>(std::move(connection), endpoint_flow,
                                            std::move(source));
}

}  // namespace trelvanix::platform::audio
