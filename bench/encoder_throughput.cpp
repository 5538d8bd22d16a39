// Encode throughput of the MP4 encoder on a moving, screen-like picture.
//
//   build/bench/bench_encoder_throughput [--benchmark_filter=...]
//   taskset -c 0,1 build/bench/bench_encoder_throughput   # the 2-core budget
//
// BM_Recording/<profile>: the whole write path of a recording (copy into the
// sample, BGRA→YUV, x264 with the profile's preset, AAC, fragmented MP4), then
// the finish that turns the file into an ordinary MP4. Counters:
//   fps           frames encoded per second of wall time
//   cpu_per_s     CPU seconds (all threads) per second of recorded video;
//                 at most 2 on a 2-core machine, and the capture needs its share
//   finish_ms     time of finish_mp4_encoder (drain, index, rename)
// BM_Preset/<profile>/<preset>: the H.264 stage alone with each x264 preset,
// with the mean luma PSNR at the profile's bitrate, to choose presets by.
//
// The presets (x264_preset_for), measured with taskset -c 6,7 (2 cores of a
// shared 8-core build machine, so ±15 % between runs), 300 frames each,
// lookahead capped at 10 frames, the profile's bitrate:
//
//   preset         720p30              1080p30             1080p60
//                  fps cpu/s    dB     fps cpu/s    dB     fps cpu/s    dB
//   ultrafast      218  0.18  41.7      87  0.49  40.2     163  0.71  40.3
//   superfast      172  0.30  41.3      62  0.71  40.0      94  1.07  40.7
//   veryfast       151  0.35  42.9      70  0.67  41.3      84  1.35  42.0
//   faster         117  0.56  43.5      43  1.20  42.0      76  1.85  42.5
//   fast            88  0.72  47.1      47  1.45  45.7      49  2.73  46.8
//   medium          76  0.84  47.2      40  1.64  45.7      44  2.96  46.8
//
// 720p30 takes "fast": the best picture measured (medium adds nothing at this
// lookahead) for under a core. 1080p30 takes "veryfast": faster and fast cost
// twice the CPU, which with the capture beside them leaves no margin on 2
// cores. 1080p60 takes "ultrafast": the only one under one core, within half a
// dB of superfast, which would put the whole recording near 2 cores.
//
//   BM_Recording (whole path, same run)   fps   cpu/s   finish_ms
//   720p30   fast                          88    0.75    148   (encoder drain)
//   1080p30  veryfast                      72    0.78    136
//   1080p60  ultrafast                    107    0.95     56
//   64x64p60, 10 min + audio             5700    0.01     11   (the index itself)
//
// BM_Threads/<profile>/<n>/<kind>: the profile's preset with n sliced or
// frame threads. Pinned to 2 cores of the shared machine (load average 13-16,
// so the figures are rough), frames a second:
//
//   threads      720p30 fast     1080p30 veryfast   1080p60 ultrafast
//   1               35 / 38          54 / 51           125 / 122
//   2 sliced / frame   50 / 80          54 / 87           108 / 194
//   4 sliced / frame   38 / 86          64 / 120          141 / 209
//
// at the same CPU a second (0.45-0.85) either way: frame threads, one a core.
// CPU per frame, 720p30 fast, pinned to 2 cores (taskset -c 4,5, load 8-11):
//
//   1 thread 20.1 ms (50 fps); 2 sliced 21.6 (55); 2 frame 20.6 (59);
//   3 sliced 22.4 (51); 3 frame 22.7 (73); lookahead threads of their own
//   (1 or 2) beside 2 frame threads 23.2 / 27.5, beside 3 22.5 / 24.3
//
// so two frame threads with x264's own lookahead: nearly the CPU of one
// thread at a rate with room for a busy machine; a third thread (x264's
// default on 2 cores, what ffmpeg runs) costs 10 % more a frame.
//
// The finish is the encoder giving back the pictures it still holds (a few
// dozen frames of work) plus the index: it reads every moof (a few kB a
// second) and writes the sample tables once, about 1 ms a minute recorded.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "media_foundation/mp4_encoder.hpp"
#include "platform/media/h264_encoder.hpp"

namespace {

using namespace trelvanix;

struct Profile {
  const char* name;
  uint32_t width;
  uint32_t height;
  uint32_t fps;
};

constexpr Profile kProfiles[] = {
    {"720p30", 1280, 720, 30},
    {"1080p30", 1920, 1080, 30},
    {"1080p60", 1920, 1080, 60},
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// A desktop-like picture: a still backdrop, a page of text-like marks that
// scrolls, and a window playing "video" (a detailed texture that pans and
// changes) that moves across; rows stored bottom first. The video window keeps
// the encoder short of bits, as a played film or a busy page would.
class MovingPicture {
 public:
  MovingPicture(uint32_t width, uint32_t height)
      : width_(width), height_(height), frame_(static_cast<size_t>(width) * height * 4) {
    uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1103515245 + 12345;
      return (seed >> 16) & 0x7FFF;
    };
    page_.resize(static_cast<size_t>(kPageWidth) * kPageHeight);
    for (uint32_t y = 0; y < kPageHeight; ++y) {
      for (uint32_t x = 0; x < kPageWidth; ++x) {
        const bool ink = (y % 18) < 11 && (x % 9) < 7 && (x / 40 + y / 18) % 7 != 0;
        page_[static_cast<size_t>(y) * kPageWidth + x] = ink && (next() & 3) != 0 ? 20 : 250;
      }
    }
    // Noise smoothed a little: detail at every scale, like a photograph.
    std::vector<int> raw(kTexture * kTexture);
    for (auto& v : raw) v = static_cast<int>(next() & 255);
    texture_.resize(raw.size());
    for (uint32_t y = 0; y < kTexture; ++y) {
      for (uint32_t x = 0; x < kTexture; ++x) {
        int sum = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            sum += raw[((y + dy) % kTexture) * kTexture + (x + dx) % kTexture];
          }
        }
        texture_[y * kTexture + x] = static_cast<uint8_t>(sum / 4);
      }
    }
  }

  const std::vector<uint8_t>& frame(uint32_t n) {
    const uint32_t page_x = width_ / 16;
    const uint32_t page_w = std::min(kPageWidth, width_ / 2);
    const uint32_t win_w = width_ * 2 / 5;
    const uint32_t win_h = height_ * 2 / 5;
    const uint32_t win_x = (n * 4) % (width_ - win_w);
    const uint32_t win_y = height_ / 4 + (n % 64);
    for (uint32_t y = 0; y < height_; ++y) {
      uint8_t* row = frame_.data() + static_cast<size_t>(height_ - 1 - y) * width_ * 4;
      const uint8_t* page_row =
          page_.data() + static_cast<size_t>((y + 3 * n) % kPageHeight) * kPageWidth;
      const uint8_t* tex_row = texture_.data() + ((y + 2 * n) % kTexture) * kTexture;
      for (uint32_t x = 0; x < width_; ++x) {
        uint8_t* p = row + 4 * x;
        if (x >= win_x && x < win_x + win_w && y >= win_y && y < win_y + win_h) {
          const uint8_t t = tex_row[(x + 5 * n) % kTexture];
          p[0] = static_cast<uint8_t>(t / 2 + n);
          p[1] = t;
          p[2] = static_cast<uint8_t>(255 - t / 2);
        } else if (x >= page_x && x < page_x + page_w) {
          p[0] = p[1] = p[2] = page_row[x - page_x];
        } else {
          p[0] = static_cast<uint8_t>(90 + y / 16);
          p[1] = static_cast<uint8_t>(60 + x / 32);
          p[2] = 40;
        }
        p[3] = 255;
      }
    }
    return frame_;
  }

 private:
  static constexpr uint32_t kPageWidth = 900;
  static constexpr uint32_t kPageHeight = 2048;
  static constexpr uint32_t kTexture = 1024;
  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> page_;
  std::vector<uint8_t> texture_;
};

// Recordings go to a folder of their own, removed afterwards.
std::filesystem::path scratch_home() {
  static const std::filesystem::path home = [] {
    auto dir =
        std::filesystem::temp_directory_path() / ("trelvanix-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("XDG_VIDEOS_DIR");
    ::setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    return dir;
  }();
  return home;
}

constexpr uint32_t kFrames = 300;

void BM_Recording(benchmark::State& state, Profile profile, uint32_t frames) {
  scratch_home();
  MovingPicture picture(profile.width, profile.height);
  std::vector<uint8_t> pcm(1600 * 2);  // one frame of audio at 30 fps
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    auto encoder = media_foundation::create_mp4_encoder(profile.width, profile.height, profile.fps,
                                                        "screen", true);
    if (!encoder) {
      state.SkipWithError(encoder.error().c_str());
      return;
    }
    double paint_wall = 0;
    double paint_cpu = 0;
    const double cpu_start = process_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < frames; ++n) {
      const auto paint_start = std::chrono::steady_clock::now();
      const double paint_cpu_start = thread_cpu_seconds();
      const auto& frame = picture.frame(n);
      paint_cpu += thread_cpu_seconds() - paint_cpu_start;
      paint_wall +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - paint_start).count();
      const int64_t time = static_cast<int64_t>(n) * media_foundation::frame_duration(profile.fps);
      if (auto w = encoder->write_video_frame(frame, time,
                                              media_foundation::frame_duration(profile.fps));
          !w) {
        state.SkipWithError(w.error().c_str());
        return;
      }
      const size_t audio_bytes = 2 * 48000 / profile.fps;
      (void)encoder->write_audio_pcm(std::span<const uint8_t>(pcm.data(), audio_bytes));
    }
    const auto finish_start = std::chrono::steady_clock::now();
    auto summary = media_foundation::finish_mp4_encoder(std::move(*encoder));
    const auto finish_end = std::chrono::steady_clock::now();
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      return;
    }
    const double wall =
        std::chrono::duration<double>(finish_start - wall_start).count() - paint_wall;
    const double cpu = process_cpu_seconds() - cpu_start - paint_cpu;
    const double recorded = static_cast<double>(frames) / profile.fps;
    state.counters["fps"] = frames / wall;
    state.counters["cpu_per_s"] = cpu / recorded;
    state.counters["finish_ms"] =
        std::chrono::duration<double, std::milli>(finish_end - finish_start).count();
    state.counters["MB"] =
        static_cast<double>(std::filesystem::file_size(summary->output_path)) / 1e6;
    std::filesystem::remove(summary->output_path);
  }
}

struct PresetRun {
  double fps = 0;
  double cpu_per_s = 0;
  double psnr = 0;
};

struct Threading {
  int threads = -1;  // -1: the encoder's own choice
  bool sliced = true;
  int lookahead_threads = 0;  // 0: x264's own choice
};

std::expected<PresetRun, std::string> run_preset(const Profile& profile, const char* preset,
                                                 bool measure_psnr, MovingPicture& picture,
                                                 Threading threading = {}) {
  platform::media::H264Settings settings;
  settings.width = profile.width;
  settings.height = profile.height;
  settings.fps_numerator = profile.fps;
  settings.bitrate = media_foundation::video_bitrate(profile.height, profile.fps);
  settings.preset = preset;
  settings.measure_psnr = measure_psnr;
  settings.threads = threading.threads;
  settings.sliced_threads = threading.sliced;
  settings.lookahead_threads = threading.lookahead_threads;
  auto encoder = platform::media::H264Encoder::open(settings);
  if (!encoder) return std::unexpected(encoder.error().text());
  platform::media::PacketSink sink = [](AVPacket&) -> platform::PlatformResult<void> { return {}; };
  double paint_wall = 0;
  double paint_cpu = 0;
  const double cpu_start = process_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  const int64_t d = media_foundation::frame_duration(profile.fps);
  for (uint32_t n = 0; n < kFrames; ++n) {
    const auto paint_start = std::chrono::steady_clock::now();
    const double paint_cpu_start = thread_cpu_seconds();
    const auto& pixels = picture.frame(n);
    paint_cpu += thread_cpu_seconds() - paint_cpu_start;
    paint_wall +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - paint_start).count();
    auto bytes = std::as_bytes(std::span<const uint8_t>(pixels));
    if (auto e = (*encoder)->encode(bytes, static_cast<int64_t>(n) * d, d, sink); !e) {
      return std::unexpected(e.error().text());
    }
  }
  if (auto e = (*encoder)->flush(sink); !e) return std::unexpected(e.error().text());
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count() -
      paint_wall;
  const double cpu = process_cpu_seconds() - cpu_start - paint_cpu;
  return PresetRun{kFrames / wall, cpu / (static_cast<double>(kFrames) / profile.fps),
                   (*encoder)->mean_psnr()};
}

// Speed first; then the same pictures again, decoded back for the PSNR (the
// decoding would distort the speed).
void BM_Preset(benchmark::State& state, Profile profile, const char* preset) {
  MovingPicture picture(profile.width, profile.height);
  for (auto _ : state) {
    auto speed = run_preset(profile, preset, false, picture);
    auto quality = speed ? run_preset(profile, preset, true, picture) : speed;
    if (!quality) {
      state.SkipWithError(quality.error().c_str());
      return;
    }
    state.counters["fps"] = speed->fps;
    state.counters["cpu_per_s"] = speed->cpu_per_s;
    state.counters["psnr"] = quality->psnr;
  }
}

// The profile's own preset with a thread count and kind, speed only.
void BM_Threads(benchmark::State& state, Profile profile, Threading threading) {
  MovingPicture picture(profile.width, profile.height);
  const std::string preset(platform::media::x264_preset_for(profile.height, profile.fps));
  for (auto _ : state) {
    auto speed = run_preset(profile, preset.c_str(), false, picture, threading);
    if (!speed) {
      state.SkipWithError(speed.error().c_str());
      return;
    }
    state.counters["fps"] = speed->fps;
    state.counters["cpu_per_s"] = speed->cpu_per_s;
    state.counters["cpu_ms_per_frame"] = speed->cpu_per_s * 1000 / profile.fps;
  }
}

const char* const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"};

int register_all() {
  for (const auto& p : kProfiles) {
    benchmark::RegisterBenchmark((std::string("BM_Recording/") + p.name).c_str(), BM_Recording, p,
                                 kFrames)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // What the finish costs after a long recording: the index grows with the
  // number of samples (a tiny picture keeps the run short).
  benchmark::RegisterBenchmark("BM_Recording/64x64p60_10min", BM_Recording,
                               Profile{"64x64p60", 64, 64, 60}, 10 * 60 * 60)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const auto& p : kProfiles) {
    for (const char* preset : kPresets) {
      benchmark::RegisterBenchmark((std::string("BM_Preset/") + p.name + "/" + preset).c_str(),
                                   BM_Preset, p, preset)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (const auto& p : kProfiles) {
    for (int threads : {1, 2, 3, 4}) {
      for (bool sliced : {true, false}) {
        benchmark::RegisterBenchmark((std::string("BM_Threads/") + p.name + "/" +
                                      std::to_string(threads) + (sliced ? "/sliced" : "/frame"))
                                         .c_str(),
                                     BM_Threads, p, Threading{threads, sliced})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
    // Frame threads with one or two threads of their own for the lookahead.
    for (int threads : {2, 3}) {
      for (int lookahead : {1, 2}) {
        benchmark::RegisterBenchmark(
            (std::string("BM_Threads/") + p.name + "/" + std::to_string(threads) +
             "/frame/lookahead" + std::to_string(lookahead))
                .c_str(),
            BM_Threads, p, Threading{threads, false, lookahead})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch_home(), ec);
  return 0;
}
