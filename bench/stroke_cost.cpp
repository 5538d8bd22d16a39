// What a stroke costs the recorder thread, on the CPU alone: rasterising one
// widest-pen stroke of 512 points zigzagging across the frame (the work done
// in slices between ticks), and blending a frame under 16 of them.
//
//   build/bench/bench_stroke_cost
//
// Figures in the note that goes with the change (bench/stroke_load.py has
// the recording's side: ticks kept and the stop's latency).

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "graphics_capture/annotation_overlay.hpp"

namespace {

using trelvanix::AnnotationStroke;
using namespace trelvanix::graphics_capture;

AnnotationStroke wide_stroke(int n) {
  AnnotationStroke stroke;
  for (int i = 0; i < 512; ++i) {
    const double t = i / 511.0;
    stroke.points.push_back({t, 0.5 + 0.4 * std::sin(n * 0.37 + 12 * M_PI * t)});
  }
  stroke.red = uint8_t(n * 70);
  stroke.green = 200;
  stroke.blue = 90;
  stroke.opacity = 0.6 + 0.1 * (n % 4);
  stroke.width = 0.08;
  return stroke;
}

// Args: width, height. One stroke over 15 already drawn.
void BM_RasterizeWideStroke(benchmark::State& state) {
  const auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  AnnotationOverlay overlay;
  for (int n = 0; n < 15; ++n) rasterize_stroke(overlay, width, height, wide_stroke(n));
  const AnnotationStroke stroke = wide_stroke(15);
  size_t slices = 0;
  for (auto _ : state) {
    overlay.add_stroke(width, height, stroke);
    while (overlay.advance(200'000)) ++slices;
    ++slices;
  }
  state.counters["slices"] = double(slices) / double(state.iterations());
  state.counters["covered"] = double(overlay.size());
  state.counters["runs"] = double(overlay.runs().size());
}
BENCHMARK(BM_RasterizeWideStroke)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The longest slice of a stroke's work, in CPU time (a busy machine's
// preemption left out): what a tick waits at most.
void BM_LongestSlice(benchmark::State& state) {
  const auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  AnnotationOverlay overlay;
  for (int n = 0; n < 15; ++n) rasterize_stroke(overlay, width, height, wide_stroke(n));
  const AnnotationStroke stroke = wide_stroke(15);
  double longest = 0;
  for (auto _ : state) {
    overlay.add_stroke(width, height, stroke);
    for (bool more = true; more;) {
      const double start = thread_ms();
      more = overlay.advance(200'000);
      longest = std::max(longest, thread_ms() - start);
    }
  }
  state.counters["longest_slice_ms"] = longest;
}
BENCHMARK(BM_LongestSlice)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// A frame blended under 16 wide strokes.
void BM_CompositeSixteenStrokes(benchmark::State& state) {
  const auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  AnnotationOverlay overlay;
  for (int n = 0; n < 16; ++n) rasterize_stroke(overlay, width, height, wide_stroke(n));
  std::vector<uint8_t> frame(size_t{width} * height * 4, 77);
  for (auto _ : state) {
    composite_overlay(frame, overlay);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["covered"] = double(overlay.size());
}
BENCHMARK(BM_CompositeSixteenStrokes)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
