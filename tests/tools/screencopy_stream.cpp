// One output of a wlroots compositor as a PipeWire video source, read through
// wlr-screencopy in shared memory: what the test desktop's ScreenCast back-end
// offers where no GPU lets the wlroots portal back-end run.
//
//   trelvanix-screencopy_stream OUTPUT_NAME [MAX_FPS]
//
// Prints the stream node's id on a line of its own once the node exists, then
// sends a picture each time the output changed (as a compositor's own stream
// does), at most MAX_FPS (default 60) a second; runs until SIGTERM or SIGINT.
// One process, one Wayland connection and one copy per picture into the
// stream's buffer: the test desktop's 2 cores stay for the program it tests.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace {

// Each one is the data pointer of its own wl_output listener, so its address must not change.
// State therefore holds these through unique_ptr, and growing the vector moves only the pointers.
struct Output {
  wl_output* output = nullptr;
  std::string name;
};

// The data behind the frame, stream, timer and signal callbacks. These all run on the one main
// thread, so no lock guards it. One picture is in hand at a time: frame is set while the
// compositor may write to pixels, and fresh is set while pixels holds an unsent picture. A new
// copy starts only when both are clear, so an unsent picture is not overwritten.
struct State {
  std::string wanted;
  // Integer nanoseconds: 60 a second gives 16,666,666.
  int64_t interval_ns = 1'000'000'000 / 60;
  wl_display* display = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;
  wl_output* output = nullptr;

  // The shared-memory buffer the compositor copies into, and its shape.
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool offered_shm = false;
  void* pixels = nullptr;
  size_t size = 0;
  wl_buffer* buffer = nullptr;

  zwlr_screencopy_frame_v1* frame = nullptr;  // a copy under way
  bool first_copy = true;                     // the first waits for no change
  bool y_invert = false;
  bool fresh = false;  // the buffer holds a picture not yet sent
  bool failed = false;
  timespec last_request{};

  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  spa_source* timer = nullptr;
  bool streaming = false;
  bool announced = false;
};

// Ends the process with status 1 and leaves all cleanup to the system. Callers rely on it not
// returning: the code after a failed check uses the pointer or format without testing it again.
void die(const std::string& why) {
  std::fprintf(stderr, "screencopy-stream: %s\n", why.c_str());
  std::exit(1);
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

int64_t nanoseconds(const timespec& t) {
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// libwayland aborts when an event arrives for an empty listener slot, so events of no interest
// here still need a function that does nothing.
void output_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                     const char*, int32_t) {}
void output_mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void output_done(void*, wl_output*) {}
void output_scale(void*, wl_output*, int32_t) {}
void output_name(void* data, wl_output*, const char* name) {
  static_cast<Output*>(data)->name = name != nullptr ? name : "";
}
void output_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {output_geometry, output_mode, output_done,
                                            output_scale,    output_name, output_description};

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
  // Globals may arrive in any order and are only bound here; main checks afterwards what was
  // found. Version 3 of the screencopy manager brings the buffer_done event that starts each copy,
  // and version 4 of wl_output brings the name event. Objects of older versions are passed over.
  auto* s = static_cast<State*>(data);
  if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
             version >= 3) {
    s->manager = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 3));
  } else if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 4) {
    auto out = std::make_unique<Output>();
    out->output =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 4));
    wl_output_add_listener(out->output, &kOutputListener, out.get());
    s->outputs.push_back(std::move(out));
  }
}
void registry_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {registry_global, registry_remove};

// A buffer of the shape the compositor asked for; kept while the shape stays.
void ensure_buffer(State& s) {
  const size_t size = size_t(s.stride) * s.height;
  if (s.buffer != nullptr && size == s.size) return;
  if (s.buffer != nullptr) {
    wl_buffer_destroy(s.buffer);
    munmap(s.pixels, s.size);
  }
  // The picture lives in an anonymous memory file, so the compositor can write to the same pages
  // that are mapped here for reading.
  const int fd = memfd_create("trelvanix-screencopy", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) < 0) die("no shared memory for the picture");
  s.pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (s.pixels == MAP_FAILED) die("the picture's shared memory could not be mapped");
  s.size = size;
  wl_shm_pool* pool = wl_shm_create_pool(s.shm, fd, int32_t(size));
  s.buffer = wl_shm_pool_create_buffer(pool, 0, int32_t(s.width), int32_t(s.height),
                                       int32_t(s.stride), s.format);
  // The wl_buffer keeps the pool's memory alive and the mapping outlasts its descriptor, so both
  // handles can go now. Only the buffer and the mapping need releasing later.
  wl_shm_pool_destroy(pool);
  close(fd);
}

void frame_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width,
                  uint32_t height, uint32_t stride) {
  // Only notes the shape on offer. The copy waits for buffer_done, which comes after all the
  // buffer kinds have been announced.
  auto* s = static_cast<State*>(data);
  s->format = format;
  s->width = width;
  s->height = height;
  s->stride = stride;
  s->offered_shm = true;
}
void frame_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
  static_cast<State*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void frame_ready(void* data, zwlr_screencopy_frame_v1* frame, uint32_t, uint32_t, uint32_t) {
  auto* s = static_cast<State*>(data);
  // A frame object serves for one copy only. Clearing the pointer is what lets on_timer ask for
  // the next one.
  zwlr_screencopy_frame_v1_destroy(frame);
  s->frame = nullptr;
  s->fresh = true;
  // streaming stays false until the stream exists and runs, so the copy main makes before creating
  // the stream does not touch a null pointer here. Such a picture stays fresh until streaming
  // begins.
  if (s->streaming) pw_stream_trigger_process(s->stream);
}
void frame_failed(void* data, zwlr_screencopy_frame_v1* frame) {
  auto* s = static_cast<State*>(data);
  zwlr_screencopy_frame_v1_destroy(frame);
  s->frame = nullptr;
  // Only a flag, because this runs inside a Wayland dispatch; main's first loop and on_wayland
  // test it after the dispatch returns.
  s->failed = true;
}
void frame_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void frame_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void frame_buffer_done(void* data, zwlr_screencopy_frame_v1* frame) {
  auto* s = static_cast<State*>(data);
  if (!s->offered_shm) die("the compositor offers no shared-memory buffer");
  ensure_buffer(*s);
  // A plain copy completes at once, even on a still screen. The later ones complete only after the
  // output has changed, which is what keeps an idle desktop from producing pictures.
  if (s->first_copy) {
    zwlr_screencopy_frame_v1_copy(frame, s->buffer);
    s->first_copy = false;
  } else {
    zwlr_screencopy_frame_v1_copy_with_damage(frame, s->buffer);
  }
  // The main loop only watches the socket for input and does not flush requests, so without this
  // the copy request could sit in the client's buffer.
  wl_display_flush(s->display);
}
const zwlr_screencopy_frame_v1_listener kFrameListener = {
    frame_buffer, frame_flags,  frame_ready,      frame_failed,
    frame_damage, frame_dmabuf, frame_buffer_done};

void request_frame(State& s) {
  // Cleared for each frame, so that an offer made for an earlier frame cannot satisfy the check in
  // frame_buffer_done.
  s.offered_shm = false;
  s.last_request = now();
  // The argument 1 asks for the cursor to be drawn into the picture.
  s.frame = zwlr_screencopy_manager_v1_capture_output(s.manager, 1, s.output);
  zwlr_screencopy_frame_v1_add_listener(s.frame, &kFrameListener, &s);
  wl_display_flush(s.display);
}

// The next copy, no sooner than one interval after the last one began.
void schedule_next(State& s) {
  // Counted from the request, not from the sending, so copying time does not lower the rate. At 60
  // a second, a request at 5.000 s whose picture is sent at 5.004 s sets the timer for about
  // 5.0167 s. If the picture came only at 5.300 s, that moment has passed and the timer is set 1
  // ns ahead.
  int64_t at = nanoseconds(s.last_request) + s.interval_ns;
  if (at <= nanoseconds(now())) at = nanoseconds(now()) + 1;
  timespec value{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
  // No repeat interval and an absolute time: the timer fires once per call, on the same monotonic
  // clock that now() reads.
  pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &value, nullptr, true);
}

void on_timer(void* data, uint64_t) {
  auto* s = static_cast<State*>(data);
  // An unsent picture goes first, and without a reader it simply waits. With a copy already under
  // way there is nothing to do, since frame_ready carries on from there.
  if (s->fresh) {
    if (s->streaming) pw_stream_trigger_process(s->stream);
  } else if (s->frame == nullptr) {
    request_frame(*s);
  }
}

void on_process(void* data) {
  auto* s = static_cast<State*>(data);
  // Nothing new since the last picture, so no buffer is taken from the stream.
  if (!s->fresh) return;
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
  if (b == nullptr) {
    schedule_next(*s);  // every buffer is with the reader: try again later
    return;
  }
  spa_data& d = b->buffer->datas[0];
  const uint32_t rows = s->height;
  // Both formats main accepts have 4 bytes per pixel. The stride may be larger, with padding at
  // the end of each row.
  const uint32_t row_bytes = s->width * 4;
  if (d.data != nullptr && d.maxsize >= uint64_t(s->stride) * rows) {
    auto* out = static_cast<uint8_t*>(d.data);
    const auto* in = static_cast<const uint8_t*>(s->pixels);
    if (!s->y_invert) {
      std::memcpy(out, in, size_t(s->stride) * rows);
    } else {
      // The compositor delivered the bottom row first, so rows are copied in reverse: with 1080
      // rows, output row 0 comes from input row 1079.
      for (uint32_t y = 0; y < rows; ++y) {
        std::memcpy(out + size_t(y) * s->stride, in + size_t(rows - 1 - y) * s->stride, row_bytes);
      }
    }
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(s->stride);
    d.chunk->size = s->stride * rows;
  }
  pw_stream_queue_buffer(s->stream, b);
  // The picture has left pixels by now, so the compositor may write there again. This must come
  // before the timer can fire, or on_timer would try to send instead of asking for a new copy.
  s->fresh = false;
  schedule_next(*s);
}

void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<State*>(data);
  if (state == PW_STREAM_STATE_ERROR) die(std::string("stream error: ") + (error ? error : ""));
  // The node has its id by the time it is paused. The stream can pass through these states again
  // as readers come and go, so announced keeps the id to a single line.
  if (!s->announced && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    std::printf("%u\n", pw_stream_get_node_id(s->stream));
    std::fflush(stdout);
    s->announced = true;
  }
  s->streaming = state == PW_STREAM_STATE_STREAMING;
  // Starts the cycle for a new reader: a picture already held is sent at once, otherwise a copy is
  // requested unless one is pending.
  if (s->streaming) on_timer(s, 0);
}

void on_param(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<State*>(data);
  // Buffers can be settled only after a format is agreed; a null param means that the format was
  // cleared.
  if (param == nullptr || id != SPA_PARAM_Format) return;
  uint8_t bytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  const spa_pod* params[1];
  // Asks for 4 buffers, with 2 to 16 accepted, each a single block in a memory file. They use the
  // compositor's own stride so that on_process can copy a picture in one piece: 1920 x 1080 with a
  // stride of 7680 needs 8,294,400 bytes.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(int32_t(s->stride * s->height)), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(int32_t(s->stride)), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  pw_stream_update_params(s->stream, params, 1);
}

void on_wayland(void* data, int, uint32_t mask) {
  auto* s = static_cast<State*>(data);
  // Called when the socket is ready, so the dispatch finds input to read instead of holding up the
  // loop. It runs the frame callbacks above.
  if ((mask & (SPA_IO_ERR | SPA_IO_HUP)) != 0 || wl_display_dispatch(s->display) < 0) {
    die("the compositor went away");
  }
  if (s->failed) die("the compositor could not copy the output");
}

void on_signal(void* data, int) {
  // The loop delivers the signal as an ordinary event, not in a signal handler, so main can go on
  // to its normal teardown.
  pw_main_loop_quit(static_cast<State*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_NAME [MAX_FPS]\n", argv[0]);
    return 2;
  }
  State s;
  s.wanted = argv[1];
  // Text that is not a number, zero and negative values all become 1 picture a second; 30 gives
  // 33,333,333 ns.
  if (argc == 3) s.interval_ns = 1'000'000'000 / std::max(1, std::atoi(argv[2]));

  s.display = wl_display_connect(nullptr);
  if (s.display == nullptr) die("no Wayland compositor (WAYLAND_DISPLAY)");
  wl_registry* registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(registry, &kRegistryListener, &s);
  // The first round trip brings the globals and sends the binds; events of the bound objects
  // arrive only with the second.
  wl_display_roundtrip(s.display);
  wl_display_roundtrip(s.display);  // the outputs' names
  if (s.shm == nullptr || s.manager == nullptr) die("the compositor offers no wlr-screencopy v3");
  for (const auto& out : s.outputs) {
    if (out->name == s.wanted) s.output = out->output;
  }
  if (s.output == nullptr) die("no output named " + s.wanted);

  // The first picture, so that a reader has one at once, and its format.
  request_frame(s);
  // The size and format are known only from a copy, and the stream needs both when it is
  // connected. The main loop does not run yet, so events are dispatched by hand.
  while (!s.fresh && !s.failed) {
    if (wl_display_dispatch(s.display) < 0) die("the compositor went away");
  }
  if (s.failed) die("the compositor could not copy the output");
  spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
  // The wl_shm names describe a little-endian 32-bit word and the SPA names the bytes in memory:
  // XRGB8888 is stored as B, G, R, X, hence BGRx.
  if (s.format == WL_SHM_FORMAT_XRGB8888) format = SPA_VIDEO_FORMAT_BGRx;
  if (s.format == WL_SHM_FORMAT_ARGB8888) format = SPA_VIDEO_FORMAT_BGRA;
  if (format == SPA_VIDEO_FORMAT_UNKNOWN) die("an output format other than 32-bit BGR");

  pw_init(&argc, &argv);
  s.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(s.loop);
  pw_loop_add_signal(loop, SIGTERM, on_signal, &s);
  pw_loop_add_signal(loop, SIGINT, on_signal, &s);
  pw_loop_add_io(loop, wl_display_get_fd(s.display), SPA_IO_IN | SPA_IO_ERR | SPA_IO_HUP, false,
                 on_wayland, &s);
  s.timer = pw_loop_add_timer(loop, on_timer, &s);

  // The stream keeps a pointer to this table, so it must live until the stream is destroyed.
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state;
  events.param_changed = on_param;
  events.process = on_process;
  s.stream = pw_stream_new_simple(
      loop, ("trelvanix-screencopy-" + s.wanted).c_str(),
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr),
      &events, &s);
  uint8_t bytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  spa_rectangle size{s.width, s.height};
  // A rate of 0/1 declares a variable frame rate, as pictures follow changes on screen. The upper
  // limit is offered separately, from 1 up to the rate worked back from the interval:
  // 1,000,000,000 / 16,666,666 gives 60.
  spa_fraction variable{0, 1};
  spa_fraction max_rate{uint32_t(1'000'000'000 / s.interval_ns), 1};
  spa_fraction min_rate{1, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&max_rate, &min_rate, &max_rate)));
  // As the driver, this stream sets the pace: on_process runs in answer to
  // pw_stream_trigger_process. Mapped buffers give on_process a data pointer it can write to.
  if (pw_stream_connect(
          s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
          1) < 0) {
    die("the stream could not be connected");
  }
  pw_main_loop_run(s.loop);
  // The stream goes before the loop it runs on, and the display last, because the loop watches its
  // socket.
  pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.loop);
  wl_display_disconnect(s.display);
  return 0;
}
