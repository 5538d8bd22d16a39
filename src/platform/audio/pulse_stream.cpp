#include "platform/audio/pulse_stream.hpp"

#include <algorithm>
#include <array>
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

// What a record stream is connected with, kept to connect it again.
struct StreamSetup {
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_buffer_attr attr{};
};

// With the lock held: a record stream on `source`, ready; corked when asked.
PlatformResult<pa_stream*> connect_record(PulseConnection& connection, const StreamSetup& setup,
                                          const std::string& source, bool corked) {
  if (!connection.context_usable()) return std::unexpected(connection.context_error());
  pa_stream* raw = pa_stream_new(connection.context(), "Trelvanix", &setup.spec, &setup.map);
  if (raw == nullptr) return std::unexpected(connection.context_error());
  pa_stream_set_state_callback(raw, on_stream_state, connection.mainloop());
  // No interpolated timing: each packet's time comes from what the server
  // reported for the stream (pa_stream_update_timing_info), not from a clock
  // run on this side that goes stale on a busy machine.
  auto flags = PA_STREAM_ADJUST_LATENCY;
  if (corked) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
  int connected = pa_stream_connect_record(raw, source.c_str(), &setup.attr, flags);
  PlatformResult<void> outcome;
  if (connected < 0) {
    outcome = std::unexpected(connection.context_error());
  } else {
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(raw);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state) || !connection.context_usable()) {
        outcome = std::unexpected(connection.context_error());
        break;
      }
      connection.wait();
    }
  }
  if (!outcome) {
    pa_stream_set_state_callback(raw, nullptr, nullptr);
    if (connected >= 0) pa_stream_disconnect(raw);
    pa_stream_unref(raw);
    return std::unexpected(outcome.error());
  }
  return raw;
}

// The stream, shared by the client and its capture service. It records what
// the person hears (the default sink's monitor) or the default microphone, and
// follows the default when it changes or its device goes away.
struct PulseStream {
  std::shared_ptr<PulseConnection> connection;
  pa_stream* stream = nullptr;
  uint32_t frame_bytes = 0;
  StreamSetup setup;
  bool render = false;
  bool started = false;
  // Set on the loop's thread; read with the lock held.
  bool devices_changed = false;
  bool timing_fresh = false;
  pa_operation* timing_request = nullptr;
  // Bytes read from `stream`, and the server's last report with the count of
  // bytes read when it came (its read index may differ by what was in flight).
  int64_t read_bytes = 0;
  // When byte 0 of `stream` was captured, in steady-clock nanoseconds, by each
  // of the last reports; their median gives the times, so one report that
  // caught the server between two of its steps moves nothing.
  std::array<int64_t, 5> bases{};
  size_t base_count = 0;
  size_t next_base = 0;
  int listener = 0;

  PulseStream(std::shared_ptr<PulseConnection> c, pa_stream* s, uint32_t frame, StreamSetup st,
              bool is_render)
      : connection(std::move(c)), stream(s), frame_bytes(frame), setup(st), render(is_render) {
    PulseLock lock(*connection);
    listener = connection->add_change_listener([this] { devices_changed = true; });
    watch();
  }
  ~PulseStream() {
    PulseLock lock(*connection);
    connection->remove_change_listener(listener);
    release_stream();
  }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  static void on_moved(pa_stream*, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    s->forget_timing();
    s->devices_changed = true;
  }
  static void on_timing(pa_stream*, int success, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    if (s->timing_request != nullptr) pa_operation_unref(s->timing_request);
    s->timing_request = nullptr;
    const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(s->stream) : nullptr;
    // A report before the source's first frame anchors nothing: a monitor's
    // sink may still re-render what it had played ahead of the stream.
    if (info != nullptr && info->read_index_corrupt == 0 && info->write_index > 0) {
      s->bases[s->next_base] = s->base_of(*info);
      s->next_base = (s->next_base + 1) % s->bases.size();
      s->base_count = std::min(s->base_count + 1, s->bases.size());
      s->timing_fresh = true;
    }
    PulseConnection::signal(s->connection->mainloop());
  }

  void watch() {
    pa_stream_set_moved_callback(stream, on_moved, this);
    pa_stream_set_suspended_callback(stream, on_moved, this);
  }

  void release_stream() {
    if (timing_request != nullptr) {
      pa_operation_cancel(timing_request);
      pa_operation_unref(timing_request);
      timing_request = nullptr;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  bool alive() const {
    return connection->context_usable() && pa_stream_get_state(stream) == PA_STREAM_READY;
  }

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
    forget_timing();
    return {};
  }

  // With the lock held: after a change of devices, the stream reads the
  // default again: moved there while it lives, connected anew when its device
  // took it away. True when it was connected anew (what it held is gone).
  PlatformResult<bool> follow_default() {
    const bool lost = !alive();
    if (!lost && !devices_changed) return false;
    devices_changed = false;
    if (!connection->context_usable()) return std::unexpected(connection->context_error());
    const std::string target = default_record_source(*connection, render);
    if (target.empty()) {
      if (auto failure = broken()) return std::unexpected(*failure);
      return false;  // nothing else to go to: the stream stays where it is
    }
    if (!lost) {
      const char* current = pa_stream_get_device_name(stream);
      if (current != nullptr && target == current) return false;
      SuccessWait wait{connection->mainloop()};
      pa_operation* op =
          pa_context_move_source_output_by_name(connection->context(), pa_stream_get_index(stream),
                                                target.c_str(), on_context_success, &wait);
      if (auto done = connection->await(op); !done) return std::unexpected(done.error());
      forget_timing();
      if (wait.success) return false;
      if (alive()) return false;  // refused: it keeps what it reads
    }
    auto fresh = connect_record(*connection, setup, target, !started);
    if (!fresh) return std::unexpected(fresh.error());
    release_stream();
    stream = *fresh;
    read_bytes = 0;
    watch();
    forget_timing();
    return true;
  }

  // With the lock held: asks the server for the stream's timing, unless asked
  // already; `wait` waits for the answer.
  void update_timing(bool wait) {
    if (timing_request == nullptr && alive()) {
      timing_request = pa_stream_update_timing_info(stream, on_timing, this);
    }
    while (wait && timing_request != nullptr && alive() &&
           pa_operation_get_state(timing_request) == PA_OPERATION_RUNNING) {
      connection->wait();
    }
  }

  void forget_timing() {
    timing_fresh = false;
    base_count = 0;
    next_base = 0;
  }

  int64_t bytes_to_ns(int64_t bytes) const {
    return bytes / frame_bytes * 1'000'000'000 / static_cast<int64_t>(setup.spec.rate);
  }

  // At the report's time the frame at the read index (the bytes read so far)
  // was as old as what lay between it and the source's newest frame, plus
  // what the source still held, less what the sink still had to play (for a
  // monitor, what the person hears later than the monitor sees it).
  int64_t base_of(const pa_timing_info& info) const {
    const int64_t queued = info.write_index - info.read_index;
    const int64_t age_ns = (queued >= 0 ? bytes_to_ns(queued) : -bytes_to_ns(-queued)) +
                           static_cast<int64_t>(info.source_usec) * 1000 -
                           static_cast<int64_t>(info.sink_usec) * 1000;
    const auto reported = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.timestamp.tv_sec) + microseconds(info.timestamp.tv_usec));
    const auto on_steady = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                                     reported - std::chrono::system_clock::now());
    const int64_t at_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(on_steady.time_since_epoch()).count();
    return at_ns - age_ns - bytes_to_ns(read_bytes);
  }

  // With the lock held: when the oldest unread frame was captured (for a
  // monitor: heard), from the server's reports for this stream.
  std::optional<steady_clock::time_point> oldest_unread_time() {
    if (!timing_fresh) update_timing(true);
    if (!timing_fresh || base_count == 0) return std::nullopt;
    std::array<int64_t, 5> sorted = bases;
    for (size_t i = 1; i < base_count; ++i) {
      for (size_t j = i; j > 0 && sorted[j - 1] > sorted[j]; --j)
        std::swap(sorted[j - 1], sorted[j]);
    }
    const int64_t base = sorted[base_count / 2];
    return steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::nanoseconds(base + bytes_to_ns(read_bytes))));
  }
};

class PulseCaptureClient final : public AudioCaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

  PlatformResult<uint32_t> get_next_packet_size() override {
    PulseLock lock(*stream_->connection);
    if (held_ != Held::kHandedOut) {
      auto followed = stream_->follow_default();
      if (!followed) return std::unexpected(followed.error());
      // A packet peeked from a stream given up is gone with it.
      if (*followed) forget_peek();
    }
    if (auto failure = stream_->broken()) return std::unexpected(*failure);
    if (held_ == Held::kNothing) {
      if (auto peeked = peek(); !peeked) return std::unexpected(peeked.error());
    }
    // Asked now, the answer is in by the next drain.
    stream_->update_timing(false);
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
    stream_->read_bytes += static_cast<int64_t>(bytes_);
    forget_peek();
    return {};
  }

 private:
  enum class Held { kNothing, kPeeked, kHandedOut };

  uint32_t frames() const { return static_cast<uint32_t>(bytes_ / stream_->frame_bytes); }

  void forget_peek() {
    held_ = Held::kNothing;
    data_ = nullptr;
    bytes_ = 0;
  }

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

  // With the lock held: from the server's report when there is one, else the
  // packet is taken to be as old as what waits to be read.
  steady_clock::time_point first_frame_time() const {
    if (auto reported = stream_->oldest_unread_time()) return *reported;
    size_t readable = pa_stream_readable_size(stream_->stream);
    if (readable == static_cast<size_t>(-1)) readable = bytes_;
    return steady_clock::now() - microseconds(pa_bytes_to_usec(readable, &stream_->setup.spec));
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

    StreamSetup setup{spec, map, attr};
    pa_stream* raw = nullptr;
    {
      PulseLock lock(*connection_);
      auto connected = connect_record(*connection_, setup, source_, true);
      if (!connected) return std::unexpected(connected.error());
      raw = *connected;
    }
    stream_ = std::make_shared<PulseStream>(connection_, raw, format.block_align, setup,
                                            flow_ == DataFlow::kRender);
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
    stream_->started = true;
    return {};
  }

  PlatformResult<void> stop() override {
    if (!stream_) return platform_failure(errors::kNotInitialized, "the stream is not initialised");
    if (!started_) return {};
    PulseLock lock(*connection_);
    if (auto corked = stream_->cork(true); !corked) return corked;
    started_ = false;
    stream_->started = false;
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
