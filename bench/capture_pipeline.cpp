// Cost per frame of the capture pipeline: grab, crop and scale (video
// processor on libyuv, or the CPU path), strokes, conversion to the encoder's
// YUV picture.
//
// BM_FramePath times each step of one tick's frame path from a texture in
// memory; BM_GrabFramePath the same from the grab of a window that changes
// every frame. Pinned to 2 cores of the shared build machine (taskset -c 4,5
// while other work ran on the rest), ms a frame:
//
//   source → output         crop/scale  strokes  conversion  total
//   before (load 12.4; the sample copy, 1.24 / 0.32 / 0.37 / 1.14, in the total)
//   1920×1080 → 1920×1080      3.14       1.80       1.06       7.25
//   960×1080 → 960×1080        0.72       0.40       0.28       1.72
//   1920×1080 → 1280×720       6.59       0.67       0.37       7.99
//   3840×2160 → 1920×1080      7.18       1.92       1.13      11.4
//   then (load 8.7; strokes: none, or four across the picture)
//   1920×1080 → 1920×1080      0.79    0 / 1.19      0.85       1.64
//   960×1080 → 960×1080        0.34       0          0.35       0.69
//   1920×1080 → 1280×720       1.43       0          0.27       1.70
//   3840×2160 → 1920×1080      5.24       0          1.14       6.39
//   now, the picture handed on in place (load 2.6-3.0; beside the build
//   before, same run: 1.74, 2.21, 0.72, 1.64, 6.60)
//   1920×1080 → 1920×1080      0.00    0 / 1.22      0.64       0.64 / 2.25
//   960×1080 → 960×1080        0.00       0          0.27       0.27
//   1920×1080 → 1280×720       1.12       0          0.36       1.48
//   3840×2160 → 1920×1080      5.48       0          0.85       6.33
//   four strokes as patches over the picture where it lies (load 1.0-1.4,
//   medians of 10, two runs; first the build before, in the same runs)
//   1920×1080 → 1920×1080      0.00    0.52-0.65   0.38-0.52   0.90-1.17
//                              0.00    0.20-0.21   0.47-0.50   0.67-0.71
//   (the same runs without strokes: 0.24-0.43 before, 0.34-0.37 now)
//
// Four strokes (131 k covered pixels) cost 0.4 ms since each stroke pixel's
// blend is a table worked out once (1.19 blending in double precision per
// byte and frame), plus 0.8 ms for a picture of the loop's own to blend
// into (the copy bottom-up the picture without strokes no longer makes).
// Without a crop or scale nothing is copied at all: the blit hands the
// grabbed pixels on by reference, the read-back hands the mapped rows on at
// their pitch, and the conversion reads them where they lie, top row first,
// straight into the encoder's picture. Strokes cost only while there are any.
//
// Now the picture with strokes is converted where it lies too, and only the
// 16 × 16 tiles around its strokes are copied: four strokes make 62 patches
// of 238 k pixels, copied in 0.03 ms and blended in 0.19 (the blend is most
// of what strokes cost), then converted over the picture for 0.07 ms more
// in the conversion. Strokes now add about 0.3 ms to a frame, half what the
// copy of the whole picture (8 MB) cost. Patches over more than half the
// picture would cost more than that copy: the loop blends those into a
// picture of its own.
//
// Shrinks on AVX2, two rounds beside the build before (load 1.8-4.6, ms of
// the crop/scale step): two thirds (the profiles' 1080 → 720 lines) in one
// pass from the three source rows, 0.84-0.86 → 0.42; any other shrink up to
// a quarter as an area average on packed pixels instead of three planes on
// libyuv's plane path, 1366×768 → 1280×720 3.0-3.3 → 1.3-1.4, 1600×900 and
// 2560×1440 → 1280×720 1.2-1.3 (whole factors stay on libyuv's packed box).
//
//   source → output          crop/scale  total (before → now)
//   1920×1080 → 1280×720        0.42      1.01-1.02 → 0.56-0.58
//   1366×768 → 1280×720         1.28-1.34      3.2 → 1.45-1.50
//
// BM_GrabFramePath (load 2.2-2.5, two rounds each, this build beside the one
// before):
//
//   source → output          grab   crop/scale  conversion  total
//   before
//   1920×1080 → 1920×1080    1.9-2.0   1.8-1.9    1.6-1.8    5.3-5.7
//   960×1080 → 960×1080      1.0-1.1   1.0        0.8        2.8-2.9
//   1920×1080 → 1280×720     1.5-1.9   2.8-3.5    0.5-0.7    4.8-6.1
//   now
//   1920×1080 → 1920×1080    1.7-2.0   0.06-0.07  1.7-1.9    3.5-3.9
//   960×1080 → 960×1080      0.9-1.0   0.02       0.9        1.85
//   1920×1080 → 1280×720     1.6-1.7   2.2-2.4    0.6-0.7    4.5-4.7
//
//   with the shrinks on AVX2, the animated window painting off the
//   benchmark's CPUs (another machine: load 1.8-4.6; the build before, then
//   this one, in the same runs)
//   1920×1080 → 1920×1080    1.6-1.8   0.01-0.02  0.55-0.89   2.15-2.66
//   960×1080 → 960×1080      0.9-1.2   0.01       0.19-0.38   1.14-1.57
//   1920×1080 → 1280×720     1.3-1.5   0.95-0.99  0.19-0.21   2.44-2.48
//                                      0.74-0.87  0.26-0.35   2.26-2.71
//   1366×768 → 1280×720      0.8-0.9   3.07-4.12  0.19-0.36   4.11-5.36
//                                      1.38-1.51  0.21-0.24   2.35-2.54
//
//   the grab in bands of 120 rows, each read as it arrives: the conversion
//   (and a two-thirds or area shrink, made as its rows are read) follows
//   the server band by band, so "grab" is the poll and the first band and
//   "conversion" the rest of the grab with all that reads it (load 0.5-1.9,
//   medians of 5, three rounds; the build before, then this one):
//   1920×1080 → 1920×1080    1.47-1.51  0.01       0.98-1.02   2.39-2.54
//                            0.45-0.47  0.01       1.51-1.67   2.02-2.14
//   960×1080 → 960×1080      1.00-1.09  0.01       0.45-0.51   1.48-1.58
//                            0.52-0.58  0.01       0.72-0.80   1.24-1.37
//   1920×1080 → 1280×720     1.14-1.24  0.87-0.93  0.28-0.33   2.29-2.53
//                            0.40-0.45  0.01       1.40-1.68   1.84-2.16
//   1366×768 → 1280×720      0.70-0.83  2.00-2.22  0.27-0.36   2.98-3.40
//                            0.44-0.48  0.01       2.52-2.77   3.00-3.22
//   the same build on an idle machine (load 0.3-0.4, medians of 5, four
//   rounds):
//   1920×1080 → 1920×1080    0.29-0.42  0.01       1.23-1.43   1.52-1.83
//   960×1080 → 960×1080      0.34-0.37  0.01       0.62-0.70   0.99-1.11
//   1920×1080 → 1280×720     0.28-0.35  0.01       1.28-1.55   1.60-1.88
//   1366×768 → 1280×720      0.29-0.38  0.01       1.67-2.85   1.98-3.21
//
// The grab is mostly the server copying the window into shared memory (1.0-
// 1.5 ms at 1920×1080 while the window repaints); the rest of the path now
// runs beside it, each band read out of the cache the server wrote it into.
// Bands cost the server some time of their own (a request and a reply each,
// and a copy that shares the memory with the reader), so the gain is less
// than the whole of what follows the grab. The area shrink (1366×768) takes
// longer than the grab and gains nothing.
// Without MIT-SHM (Xvfb -extension MIT-SHM) the image comes over the
// socket: grab 4.2 ms at 960×1080.
//
// BM_StillWrite (load 1.5): a still screen's tick at 1920×1080 costs the
// recorder thread 1.51 ms of CPU when the picture is handed over and
// converted again, 0.034 ms when the writer repeats the picture it
// converted last (the wall time, 6-7 ms, is the encoder's thread).
//
// The Convert cases need no display. The Grab cases capture a window that
// keeps changing colour (tests/desktop/x11_windows.py animate) on $DISPLAY;
// the window may be larger than the screen, since covered and off-screen
// parts of a window are captured too.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

#include "graphics_capture/active_capture.hpp"
#include "graphics_capture/annotation_overlay.hpp"
#include "graphics_capture/frame_scaler.hpp"
#include "platform/capture/cpu_device.hpp"
#include "platform/media/h264_encoder.hpp"
#include "platform/media/media_platform.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace trelvanix;
using namespace trelvanix::graphics_capture;

constexpr uint32_t kOutputWidth = 1280;
constexpr uint32_t kOutputHeight = 720;

class TextureSurface final : public pc::Direct3DSurface {
 public:
  explicit TextureSurface(std::shared_ptr<pc::Texture2D> texture) : texture_(std::move(texture)) {}
  platform::PlatformResult<std::shared_ptr<pc::Texture2D>> texture() override { return texture_; }

 private:
  std::shared_ptr<pc::Texture2D> texture_;
};

std::shared_ptr<pc::CpuTexture> pattern(pc::CpuDevice& device, uint32_t width, uint32_t height) {
  pc::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  auto texture = std::dynamic_pointer_cast<pc::CpuTexture>(*device.create_texture_2d(desc));
  pc::PixelStore& pixels = texture->writable();
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels.data() + size_t(y) * pixels.row_pitch();
    for (uint32_t x = 0; x < width; ++x) {
      row[x * 4 + 0] = uint8_t(x);
      row[x * 4 + 1] = uint8_t(y);
      row[x * 4 + 2] = uint8_t(x ^ y);
      row[x * 4 + 3] = 255;
    }
  }
  return texture;
}

// A few strokes across the picture, as a user might draw them.
AnnotationOverlay strokes() {
  AnnotationOverlay overlay;
  for (int i = 0; i < 4; ++i) {
    AnnotationStroke stroke;
    stroke.points = {{0.1, 0.1 + 0.2 * i}, {0.5, 0.3 + 0.1 * i}, {0.9, 0.2 + 0.2 * i}};
    stroke.red = 255;
    stroke.opacity = 0.7;
    stroke.width = 0.01;
    rasterize_stroke(overlay, kOutputWidth, kOutputHeight, stroke);
  }
  return overlay;
}

std::optional<FrameScaler> scaler_or_none(bool video_processor, pc::Device& device,
                                          pc::DeviceContext& context, uint32_t width,
                                          uint32_t height) {
  if (!video_processor) return std::nullopt;
  auto scaler =
      create_frame_scaler(device, context, width, height, kOutputWidth, kOutputHeight, 30);
  if (!scaler) return std::nullopt;
  return std::move(*scaler);
}

// Args: source width, source height, 1 = video processor / 0 = CPU path.
void BM_Convert(benchmark::State& state) {
  const uint32_t width = uint32_t(state.range(0));
  const uint32_t height = uint32_t(state.range(1));
  const bool video_processor = state.range(2) != 0;
  auto device = pc::CpuDevice::create();
  auto context = device->immediate_context();
  TextureSurface surface(pattern(*device, width, height));
  std::optional<FrameScaler> slot =
      scaler_or_none(video_processor, *device, *context, width, height);
  TextureReadback readback;
  std::vector<uint8_t> frame;
  const AnnotationOverlay overlay = strokes();
  for (auto _ : state) {
    auto converted = convert_frame(surface, *device, *context, slot, std::nullopt, kOutputWidth,
                                   kOutputHeight, readback, frame);
    if (!converted) {
      state.SkipWithError(converted.error().c_str());
      break;
    }
    composite_overlay(frame, overlay);
    benchmark::DoNotOptimize(frame.data());
  }
  if (video_processor && !slot) state.SkipWithError("the video processor failed");
  state.counters["overlay_pixels"] = double(overlay.size());
}

// The per-step clock of a frame path.
struct StepTimes {
  using Steady = std::chrono::steady_clock;
  double grab = 0, scale = 0, overlay = 0, yuv = 0;
  Steady::time_point at = Steady::now();
  void start() { at = Steady::now(); }
  void lap(double& step) {
    const auto now = Steady::now();
    step += std::chrono::duration<double, std::milli>(now - at).count();
    at = now;
  }
  void report(benchmark::State& state, double frames) const {
    const double n = std::max(frames, 1.0);
    if (grab > 0) state.counters["grab_ms"] = grab / n;
    state.counters["scale_ms"] = scale / n;
    state.counters["overlay_ms"] = overlay / n;
    state.counters["yuv_ms"] = yuv / n;
    state.counters["total_ms"] = (grab + scale + overlay + yuv) / n;
  }
};

// The encoder's conversion as a recording reaches it: the picture handed on
// in place (the system platform's wrapped buffer, or its rows at their
// pitch) and turned into the encoder's YUV picture.
class Conversion {
 public:
  Conversion(uint32_t width, uint32_t height) {
    platform::media::H264Settings settings;
    settings.width = width;
    settings.height = height;
    settings.bitrate = 10'000'000;
    settings.preset = "ultrafast";
    auto encoder = platform::media::H264Encoder::open(settings);
    if (!encoder) {
      error_ = encoder.error().text();
      return;
    }
    encoder_ = std::move(*encoder);
    auto picture = encoder_->new_picture();
    if (!picture) {
      error_ = picture.error().text();
      return;
    }
    picture_ = *picture;
  }
  ~Conversion() { av_frame_free(&picture_); }
  const std::string& error() const { return error_; }
  // A picture as the loop writes it: rows handed on in place go to the
  // encoder at their pitch, then the patches of its strokes over them; a
  // picture of its own as packed bytes.
  bool run(const FramePicture& picture, uint32_t width, uint32_t height,
           std::span<const platform::media::PicturePatch> patches = {}) {
    if (!picture.handed_on()) return run(picture.buffer);
    auto& media = platform::media::system_media_platform();
    auto buffer = media.wrap_picture(
        platform::media::Scanlines{reinterpret_cast<const std::byte*>(picture.in_place.scanline0),
                                   picture.in_place.pitch, picture.in_place.arriving},
        size_t{width} * 4, height);
    auto* rows = dynamic_cast<platform::media::MediaBuffer2D*>(buffer.get());
    auto locked = rows->lock_2d();
    auto converted = encoder_->convert(*locked, *picture_);
    (void)rows->unlock_2d();
    for (size_t i = 0; converted && i < patches.size(); ++i) {
      auto wrapped = media.wrap_patch(patches[i]);
      auto* patch = dynamic_cast<platform::media::MediaBuffer2D*>(wrapped.get());
      platform::media::PicturePatch placed = patches[i];
      placed.rows = *patch->lock_2d();
      converted = encoder_->convert(placed, *picture_);
      (void)patch->unlock_2d();
    }
    if (!converted) error_ = converted.error().text();
    benchmark::DoNotOptimize(picture_->data[0]);
    return bool(converted);
  }
  bool run(const std::vector<uint8_t>& frame) {
    auto buffer = platform::media::system_media_platform().wrap_memory(
        std::as_bytes(std::span<const uint8_t>(frame)));
    auto block = buffer->lock();
    auto converted = encoder_->convert(block->first(buffer->current_length()), *picture_);
    (void)buffer->unlock();
    if (!converted) error_ = converted.error().text();
    benchmark::DoNotOptimize(picture_->data[0]);
    return bool(converted);
  }

 private:
  std::unique_ptr<platform::media::H264Encoder> encoder_;
  AVFrame* picture_ = nullptr;
  std::string error_;
};

AnnotationOverlay strokes_at(uint32_t width, uint32_t height, bool any) {
  AnnotationOverlay overlay;
  for (int i = 0; any && i < 4; ++i) {
    AnnotationStroke stroke;
    stroke.points = {{0.1, 0.1 + 0.2 * i}, {0.5, 0.3 + 0.1 * i}, {0.9, 0.2 + 0.2 * i}};
    stroke.red = 255;
    stroke.opacity = 0.7;
    stroke.width = 0.01;
    rasterize_stroke(overlay, width, height, stroke);
  }
  return overlay;
}

// The whole frame path of one tick at a source and output size, step by step:
// crop/scale (the video processor and its read-back, which hands the rows
// on in place), the strokes (none, or four across the picture) and the
// conversion into the encoder's YUV picture. Args: source width, height,
// output width, height, strokes.
void BM_FramePath(benchmark::State& state) {
  const uint32_t width = uint32_t(state.range(0));
  const uint32_t height = uint32_t(state.range(1));
  const uint32_t out_width = uint32_t(state.range(2));
  const uint32_t out_height = uint32_t(state.range(3));
  auto device = pc::CpuDevice::create();
  auto context = device->immediate_context();
  TextureSurface surface(pattern(*device, width, height));
  std::optional<FrameScaler> slot;
  if (auto made =
          create_frame_scaler(*device, *context, width, height, out_width, out_height, 30)) {
    slot = std::move(*made);
  }
  Conversion conversion(out_width, out_height);
  if (!conversion.error().empty()) {
    state.SkipWithError(conversion.error().c_str());
    return;
  }
  const AnnotationOverlay overlay = strokes_at(out_width, out_height, state.range(4) != 0);
  // As the loop: laid out once, when the strokes change.
  StrokePatches patches;
  patches.lay_out(overlay, out_width, out_height);
  TextureReadback readback;
  FramePicture frame;
  StepTimes steps;
  for (auto _ : state) {
    steps.start();
    auto converted = convert_frame(surface, *device, *context, slot, std::nullopt, out_width,
                                   out_height, readback, frame);
    if (!converted) {
      state.SkipWithError(converted.error().c_str());
      break;
    }
    steps.lap(steps.scale);
    std::span<const platform::media::PicturePatch> over;
    if (!overlay.empty()) {
      // As the loop: rows handed on get the patches of their strokes, a
      // picture of its own the strokes blended in.
      if (frame.handed_on()) {
        patches.blend(platform::media::Scanlines{
            reinterpret_cast<const std::byte*>(frame.in_place.scanline0), frame.in_place.pitch});
        over = patches.patches();
      } else {
        composite_overlay(frame.buffer, overlay);
      }
    }
    steps.lap(steps.overlay);
    if (!conversion.run(frame, out_width, out_height, over)) {
      state.SkipWithError(conversion.error().c_str());
      break;
    }
    steps.lap(steps.yuv);
  }
  steps.report(state, double(state.iterations()));
  state.counters["overlay_pixels"] = double(overlay.size());
  state.counters["patch_pixels"] = double(patches.pixels());
  state.counters["patches"] = double(patches.patches().size());
}

// The CPUs this process may not run on ("2,3,6"), empty when it may run on all.
std::string other_cpus() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof(mine), &mine) != 0) return {};
  std::string list;
  for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN) && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
  }
  return list;
}

// The animated window of the test helpers; killed when the benchmark ends.
// Where the benchmark is pinned, it paints on the other CPUs, as the X
// server runs there: the steps timed are the frame path's own.
class AnimatedWindow {
 public:
  AnimatedWindow(uint32_t width, uint32_t height) {
    const auto helper = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" /
                        "desktop" / "x11_windows.py";
    const std::string elsewhere = other_cpus();
    const std::string command =
        (elsewhere.empty() ? "exec " : "exec taskset -c " + elsewhere + " ") + "python3 '" +
        helper.string() + "' animate " + std::to_string(width) + " " + std::to_string(height);
    pipe_ = popen(command.c_str(), "r");
    if (pipe_ == nullptr) return;
    long long pid = 0;
    unsigned long long window = 0;
    if (std::fscanf(pipe_, "%lld %llu", &pid, &window) == 2) {
      pid_ = pid_t(pid);
      window_ = window;
    }
  }
  ~AnimatedWindow() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_ != nullptr) pclose(pipe_);
  }
  unsigned long long window() const { return window_; }

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
  unsigned long long window_ = 0;
};

// The frame path of a tick from the grab on: the polls that brought a frame
// (image, pointer and damage of a window that changes every frame), then
// crop/scale, strokes (none) and conversion as in BM_FramePath; the time is
// that of those steps. Args: source width, height, output width, height.
void BM_GrabFramePath(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs $DISPLAY");
    return;
  }
  const uint32_t width = uint32_t(state.range(0));
  const uint32_t height = uint32_t(state.range(1));
  const uint32_t out_width = uint32_t(state.range(2));
  const uint32_t out_height = uint32_t(state.range(3));
  AnimatedWindow animated(width, height);
  if (animated.window() == 0) {
    state.SkipWithError("could not start the animated window");
    return;
  }
  CaptureBackend backend = CaptureBackend::system();
  auto item = resolve_capture_item(backend, SourceKind::kWindow,
                                   "window:" + std::to_string(animated.window()));
  auto device = item ? create_capture_device(backend.platform) : Outcome<CaptureDevice>();
  if (!item || !device) {
    state.SkipWithError(item ? device.error().c_str() : item.error().c_str());
    return;
  }
  auto capture = ActiveCapture::open(backend.platform, *device, *item, kRecordingFrameBuffers,
                                     pc::SizeInt32{int32_t(width), int32_t(height)});
  if (!capture || !capture->start()) {
    state.SkipWithError("the capture did not start");
    return;
  }
  std::optional<FrameScaler> slot;
  if (auto made = create_frame_scaler(*device->device, *device->context, width, height, out_width,
                                      out_height, 30)) {
    slot = std::move(*made);
  }
  Conversion conversion(out_width, out_height);
  if (!conversion.error().empty()) {
    state.SkipWithError(conversion.error().c_str());
    return;
  }
  TextureReadback readback;
  FramePicture frame;
  StepTimes steps;
  for (auto _ : state) {
    for (;;) {
      StepTimes::Steady::time_point began = StepTimes::Steady::now();
      steps.start();
      auto taken = capture->try_take_frame();
      if (!taken) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      steps.lap(steps.grab);
      auto surface = taken->surface();
      if (!surface || !*surface) continue;
      auto converted = convert_frame(**surface, *device->device, *device->context, slot,
                                     std::nullopt, out_width, out_height, readback, frame);
      if (!converted) {
        state.SkipWithError(converted.error().c_str());
        break;
      }
      steps.lap(steps.scale);
      steps.lap(steps.overlay);  // no strokes: nothing to blend
      taken.reset();
      if (!conversion.run(frame, out_width, out_height)) {
        state.SkipWithError(conversion.error().c_str());
        break;
      }
      steps.lap(steps.yuv);
      state.SetIterationTime(
          std::chrono::duration<double>(StepTimes::Steady::now() - began).count());
      break;
    }
  }
  capture->close();
  steps.report(state, double(state.iterations()));
}

// A tick's write on a still screen: the picture handed over and converted
// again, or the writer asked to repeat the picture it converted last. The
// CPU time is the recorder thread's alone (the encoding runs on the
// writer's thread, and the wall time waits for it). Args: width, height,
// 1 = repeat.
void BM_StillWrite(benchmark::State& state) {
  namespace media = platform::media;
  const uint32_t width = uint32_t(state.range(0));
  const uint32_t height = uint32_t(state.range(1));
  const bool repeat = state.range(2) != 0;
  media::MediaPlatform& platform = media::system_media_platform();
  (void)platform.startup();
  const auto path = std::filesystem::temp_directory_path() /
                    ("trelvanix-still-" + std::to_string(::getpid()) + ".mp4");
  auto writer = platform.create_sink_writer_from_url(path, nullptr);
  if (!writer || !*writer) {
    state.SkipWithError("no sink writer");
    return;
  }
  auto out_type = *platform.create_media_type();
  (void)out_type->set_guid(media::AttributeKey::kMajorType, media::Guid::kMediaTypeVideo);
  (void)out_type->set_guid(media::AttributeKey::kSubtype, media::Guid::kVideoFormatH264);
  (void)out_type->set_uint32(media::AttributeKey::kAvgBitrate, 10'000'000);
  (void)out_type->set_uint64(media::AttributeKey::kFrameSize, media::pack_pair(width, height));
  (void)out_type->set_uint64(media::AttributeKey::kFrameRate, media::pack_pair(30, 1));
  auto in_type = *platform.create_media_type();
  (void)in_type->set_guid(media::AttributeKey::kMajorType, media::Guid::kMediaTypeVideo);
  (void)in_type->set_guid(media::AttributeKey::kSubtype, media::Guid::kVideoFormatRgb32);
  (void)in_type->set_uint64(media::AttributeKey::kFrameSize, media::pack_pair(width, height));
  auto stream = (*writer)->add_stream(*out_type);
  if (!stream || !(*writer)->set_input_media_type(*stream, *in_type) ||
      !(*writer)->begin_writing()) {
    state.SkipWithError("the writer refused the stream");
    return;
  }
  std::vector<std::byte> rows(size_t{width} * height * 4, std::byte{90});
  const ptrdiff_t pitch = ptrdiff_t(width) * 4;
  auto write_rows = [&](int64_t time) {
    auto sample = *platform.create_sample();
    (void)sample->add_buffer(
        platform.wrap_picture(media::Scanlines{rows.data(), pitch}, size_t(pitch), height));
    (void)sample->set_sample_time(time);
    (void)sample->set_sample_duration(333333);
    return (*writer)->write_sample(*stream, *sample);
  };
  int64_t time = 0;
  (void)write_rows(time);
  for (auto _ : state) {
    time += 333333;
    auto written = repeat ? (*writer)->write_same_picture(*stream, time, 333333) : write_rows(time);
    if (!written) {
      state.SkipWithError(written.error().text().c_str());
      break;
    }
  }
  (void)(*writer)->finalize();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  (void)platform.shutdown();
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int path : {1, 0}) {
    b->Args({1920, 1080, path});
    b->Args({3840, 2160, path});
  }
  b->ArgNames({"width", "height", "video_processor"});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Convert)->Apply(sizes);
BENCHMARK(BM_FramePath)
    ->Args({1920, 1080, 1920, 1080, 0})
    ->Args({1920, 1080, 1920, 1080, 1})
    ->Args({960, 1080, 960, 1080, 0})
    ->Args({1920, 1080, 1280, 720, 0})
    ->Args({3840, 2160, 1920, 1080, 0})
    ->Args({1366, 768, 1280, 720, 0})
    ->Args({1600, 900, 1280, 720, 0})
    ->Args({2560, 1440, 1280, 720, 0})
    ->ArgNames({"width", "height", "out_width", "out_height", "strokes"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StillWrite)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->ArgNames({"width", "height", "repeat"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabFramePath)
    ->Args({1920, 1080, 1920, 1080})
    ->Args({960, 1080, 960, 1080})
    ->Args({1920, 1080, 1280, 720})
    ->Args({1366, 768, 1280, 720})
    ->ArgNames({"width", "height", "out_width", "out_height"})
    ->UseManualTime()
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
