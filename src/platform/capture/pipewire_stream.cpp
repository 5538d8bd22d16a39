/*
 * Turns a screen-cast node into a small pool of pixel buffers. connect builds a threaded event
 * loop with a core and a stream on it, offers two 32-bit formats and sleeps until a callback
 * reports an agreed format or a failure. After that the loop's thread runs the callbacks:
 * on_process lends each dequeued buffer to on_picture, which copies it into a pool buffer and
 * leaves it waiting for take_picture. Two locks divide the state: the thread loop's own lock
 * covers the PipeWire objects and the negotiation flags, while mutex_ covers the pool, the waiting
 * picture and the failure text.
 */
#include "platform/capture/pipewire_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace trelvanix::platform::capture {

namespace {

// The stream's start: its format agreed, or its failure.
constexpr auto kConnectWait = std::chrono::seconds(10);

// Every reason shares one error code, so callers can tell failures apart only by the text.
std::unexpected<PlatformError> stream_failure(const std::string& why) {
  return platform_failure(hresult::kFail, "O PipeWire não entregou a imagem da tela: " + why);
}

}  // namespace

// The PipeWire objects and the functions they call back. PipeWire keeps pointers to the hooks and
// event tables in here, so a Loop must stay at one address and outlive its core and stream.
struct PipeWireStream::Loop {
  PipeWireStream* owner = nullptr;
  // The four handles stay null until connect makes them, which lets the destructor undo a connect
  // that stopped halfway.
  pw_thread_loop* thread = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};
  // Under the thread loop's lock.
  bool negotiated = false;
  // Set by fail and not cleared again. Only connect reads it; a later failure is seen through
  // failure().
  bool ended = false;
  // Written by on_param and read by on_process, both on the loop's thread; a new format in
  // mid-stream replaces it.
  SizeInt32 size;
  uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;

  static void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
    auto* loop = static_cast<Loop*>(data);
    // Errors reported for other objects on the connection do not end the stream here.
    if (id != PW_ID_CORE) return;
    loop->fail(std::string(message != nullptr ? message : "") + " (" + spa_strerror(res) + ")");
  }

  // Only an error or a disconnection ends the stream; the states in between, such as paused, pass
  // without effect.
  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* loop = static_cast<Loop*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      loop->fail(error != nullptr ? error : "erro do fluxo");
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      loop->fail("o fluxo foi desconectado");
    }
  }

  static void on_param(void* data, uint32_t id, const spa_pod* param) {
    auto* loop = static_cast<Loop*>(data);
    // A null format means it was cleared: the last size stays until the next one is agreed.
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    uint32_t media_type = 0, media_subtype = 0;
    // A format that is not raw video leaves negotiated as it was, so connect goes on waiting until
    // its deadline.
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0) {
      return;
    }
    loop->format = info.format;
    loop->size = SizeInt32{int32_t(info.size.width), int32_t(info.size.height)};
    // Buffers in memory this process can read: plain pointers or shared memory.
    uint8_t bytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[1];
    // Both offered formats take 4 bytes a pixel: 1920 × 1080 gives a stride of 7680 and a buffer
    // of 8294400 bytes.
    const int32_t stride = loop->size.width * 4;
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * loop->size.height), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(loop->stream, params, 1);
    loop->negotiated = true;
    // Wakes connect, which sleeps on this loop; false means the callback does not wait for it to
    // take notice.
    pw_thread_loop_signal(loop->thread, false);
  }

  static void on_process(void* data) {
    auto* loop = static_cast<Loop*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(loop->stream);
    if (buffer == nullptr) return;
    spa_buffer* spa = buffer->buffer;
    if (spa->n_datas > 0 && spa->datas[0].data != nullptr && spa->datas[0].chunk != nullptr &&
        spa->datas[0].chunk->size > 0 &&
        (spa->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && loop->size.width > 0 &&
        loop->size.height > 0) {
      const spa_data& d = spa->datas[0];
      // An offset past the mapping becomes maxsize, and the bounds check below then refuses the
      // picture.
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      // With no positive stride given, the rows are taken as tightly packed.
      uint32_t stride =
          d.chunk->stride > 0 ? uint32_t(d.chunk->stride) : uint32_t(loop->size.width) * 4;
      // The last row needs only its pixels, not a full stride: 1366 × 768 with stride 5504 needs
      // 5504 × 767 + 5464 = 4227032 bytes. The sum is in 64 bits so that large sizes cannot wrap.
      const uint64_t needed =
          uint64_t(stride) * uint32_t(loop->size.height - 1) + uint64_t(loop->size.width) * 4;
      if (stride >= uint32_t(loop->size.width) * 4 && offset + needed <= d.maxsize) {
        loop->owner->on_picture(static_cast<const uint8_t*>(d.data) + offset, stride, loop->size);
      }
    }
    // Given back even when the picture was refused, or the stream would run out of buffers to
    // fill.
    pw_stream_queue_buffer(loop->stream, buffer);
  }

  // Ends the stream with a reason, of which the first is kept: an error is often followed by a
  // disconnection that says less. The text goes under mutex_ because failure() reads it without
  // the loop's lock.
  void fail(std::string why) {
    ended = true;
    {
      std::lock_guard lock(owner->mutex_);
      if (!owner->failure_) owner->failure_ = std::move(why);
    }
    pw_thread_loop_signal(thread, false);
  }

  pw_core_events core_events{};
  pw_stream_events stream_events{};

  // The thread stops first, so no callback can meet a half-destroyed object and no lock is needed.
  // The rest goes from the inside out: the stream lives on the core, the core on the context, the
  // context on the loop.
  ~Loop() {
    if (thread != nullptr) pw_thread_loop_stop(thread);
    if (stream != nullptr) pw_stream_destroy(stream);
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (thread != nullptr) pw_thread_loop_destroy(thread);
  }
};

PlatformResult<std::unique_ptr<PipeWireStream>> PipeWireStream::connect(int fd, uint32_t node,
                                                                        int32_t buffers,
                                                                        SizeInt32 size) {
  // A static local runs pw_init once for the process, even if two threads connect together.
  static const bool initialised = [] {
    pw_init(nullptr, nullptr);
    return true;
  }();
  (void)initialised;
  std::unique_ptr<PipeWireStream> stream(new PipeWireStream);
  stream->buffer_count_ = std::max(1, buffers);
  stream->pool_size_ = size;
  stream->loop_ = std::make_unique<Loop>();
  Loop& loop = *stream->loop_;
  loop.owner = stream.get();
  // The version tells PipeWire which members the table has; those left null are not called.
  loop.core_events.version = PW_VERSION_CORE_EVENTS;
  loop.core_events.error = &Loop::on_core_error;
  loop.stream_events.version = PW_VERSION_STREAM_EVENTS;
  loop.stream_events.state_changed = &Loop::on_state;
  loop.stream_events.param_changed = &Loop::on_param;
  loop.stream_events.process = &Loop::on_process;

  loop.thread = pw_thread_loop_new("tvx-screen", nullptr);
  if (loop.thread == nullptr) {
    ::close(fd);
    return stream_failure("sem o laço de eventos");
  }
  loop.context = pw_context_new(pw_thread_loop_get_loop(loop.thread), nullptr, 0);
  if (loop.context == nullptr) {
    ::close(fd);
    return stream_failure("sem o contexto");
  }
  if (pw_thread_loop_start(loop.thread) < 0) {
    ::close(fd);
    return stream_failure("o laço de eventos não começou");
  }
  pw_thread_loop_lock(loop.thread);
  // Declared after the stream pointer and so destroyed before it: on an early return the lock is
  // released first, and only then does ~Loop stop the thread, which must not be done while holding
  // it.
  struct Unlock {
    pw_thread_loop* thread;
    ~Unlock() { pw_thread_loop_unlock(thread); }
  } unlock{loop.thread};

  // From here PipeWire owns the descriptor and closes it, also on failure, so the returns below
  // must not.
  loop.core = pw_context_connect_fd(loop.context, fd, nullptr, 0);
  if (loop.core == nullptr) return stream_failure("a conexão do portal foi recusada");
  pw_core_add_listener(loop.core, &loop.core_listener, &loop.core_events, &loop);
  loop.stream = pw_stream_new(loop.core, "Trelvanix",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (loop.stream == nullptr) return stream_failure("o fluxo não foi criado");
  pw_stream_add_listener(loop.stream, &loop.stream_listener, &loop.stream_events, &loop);

  uint8_t bytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  // The size is a preference within the range, raised to at least 1 to respect the range's
  // minimum.
  spa_rectangle default_size{uint32_t(std::max(1, size.width)), uint32_t(std::max(1, size.height))};
  spa_rectangle min_size{1, 1};
  spa_rectangle max_size{kMaxTextureSide, kMaxTextureSide};
  spa_fraction default_rate{30, 1};
  spa_fraction min_rate{0, 1};
  spa_fraction max_rate{1000, 1};
  const spa_pod* params[1];
  // An enumerated choice lists its default first and then the alternatives, so three values name
  // two formats.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                             SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));
  // Mapping the buffers is what fills the data pointer that on_process reads.
  const int connected = pw_stream_connect(
      loop.stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
      1);
  if (connected < 0) return stream_failure(spa_strerror(connected));

  const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
  // The wait releases the lock so that callbacks can run, and may wake for no reason, hence the
  // flags are checked again. The fixed deadline keeps repeated wakes from stretching the wait.
  while (!loop.negotiated && !loop.ended) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    timespec abstime{};
    pw_thread_loop_get_time(loop.thread, &abstime,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    pw_thread_loop_timed_wait_full(loop.thread, &abstime);
  }
  // Checked before negotiated, so a stream that agreed on a format and then broke counts as
  // failed.
  if (loop.ended) return stream_failure(stream->failure().value_or("o fluxo terminou"));
  if (!loop.negotiated) {
    return stream_failure("nenhum formato de imagem foi combinado em 10 segundos");
  }
  stream->bgra_ = loop.format == SPA_VIDEO_FORMAT_BGRA;
  return stream;
}

PipeWireStream::~PipeWireStream() {
  // Done by hand because loop_ is declared first and would otherwise be destroyed last, after the
  // mutex and buffers its callbacks use.
  loop_.reset();
}

// Chooses a buffer under mutex_, copies without it so that a taker need not wait for the pixels,
// then locks again to publish.
void PipeWireStream::on_picture(const uint8_t* data, uint32_t stride, SizeInt32 content) {
  std::shared_ptr<HeapPixels> target;
  SizeInt32 pool;
  {
    std::lock_guard lock(mutex_);
    pool = pool_size_;
    for (auto& candidate : buffers_) {
      // Free when no frame, texture or reader holds it, and not the one waiting.
      if (candidate.use_count() == 1) {
        target = candidate;
        break;
      }
    }
    // The pool starts empty and grows on demand up to its limit.
    if (!target && buffers_.size() < size_t(buffer_count_)) {
      target = std::make_shared<HeapPixels>(uint32_t(pool.width), uint32_t(pool.height));
      buffers_.push_back(target);
    }
    if (!target && ready_ && ready_.use_count() == 2) {
      // Every buffer is held but the one waiting: a newer picture replaces it.
      target = ready_;
      ready_.reset();
    }
  }
  // Every buffer is held by a reader: this picture is dropped rather than waited for.
  if (!target) return;
  uint8_t* out = target->data();
  const uint32_t pitch = target->row_pitch();
  // A picture larger than the pool's buffers is cropped at the right and bottom, not scaled: 2560
  // × 1440 into 1920 × 1080 keeps the top left part, while content still tells the full size.
  const uint32_t rows = std::min<uint32_t>(uint32_t(content.height), target->height());
  const uint32_t row_bytes = std::min<uint32_t>(uint32_t(content.width), target->width()) * 4;
  for (uint32_t y = 0; y < rows; ++y)
    std::memcpy(out + size_t(y) * pitch, data + size_t(y) * stride, row_bytes);
  // Whatever the picture does not reach is black, as a grab leaves it.
  if (row_bytes < target->width() * 4) {
    for (uint32_t y = 0; y < rows; ++y) {
      std::memset(out + size_t(y) * pitch + row_bytes, 0, target->width() * 4 - row_bytes);
    }
  }
  for (uint32_t y = rows; y < target->height(); ++y) std::memset(out + size_t(y) * pitch, 0, pitch);
  std::lock_guard lock(mutex_);
  if (pool_size_ != pool) return;  // made for the pool before a re-size
  // A weak pointer, so that remembering the newest picture does not make its buffer look held.
  last_ = target;
  last_content_ = content;
  ready_ = std::move(target);
  ready_content_ = content;
}

std::optional<PipeWireStream::Picture> PipeWireStream::take_picture() {
  std::lock_guard lock(mutex_);
  if (!ready_) return std::nullopt;
  // Moved out, so a picture is taken once; the taker's reference keeps the buffer from being
  // reused.
  Picture picture{std::move(ready_), ready_content_};
  ready_.reset();
  return picture;
}

void PipeWireStream::resize_pool(int32_t buffers, SizeInt32 size) {
  std::lock_guard lock(mutex_);
  buffer_count_ = std::max(1, buffers);
  pool_size_ = size;
  // Must come before the buffers are dropped: the pool may hold the last strong reference, and the
  // picture would be gone.
  std::shared_ptr<HeapPixels> last = last_.lock();
  buffers_.clear();
  ready_.reset();
  last_.reset();
  if (!last || size.width <= 0 || size.height <= 0) return;
  auto again = std::make_shared<HeapPixels>(uint32_t(size.width), uint32_t(size.height));
  // Only the area common to both sizes is copied: from 1920 × 1080 to 1280 × 720, that is 720 rows
  // of 5120 bytes.
  const uint32_t rows = std::min(last->height(), again->height());
  const uint32_t bytes = std::min(last->width(), again->width()) * 4;
  for (uint32_t y = 0; y < rows; ++y) {
    std::memcpy(again->data() + size_t(y) * again->row_pitch(),
                last->data() + size_t(y) * last->row_pitch(), bytes);
  }
  buffers_.push_back(again);
  last_ = again;
  ready_ = std::move(again);
  ready_content_ = last_content_;
}

std::optional<std::string> PipeWireStream::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace trelvanix::platform::capture
