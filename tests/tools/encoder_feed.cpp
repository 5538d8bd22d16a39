// Drives one Mp4Encoder with a moving picture (and a tone) the way a recording
// would, for the encoder's desktop-free tests.
//
//   trelvanix-encoder_feed [--width W] [--height H] [--fps F] [--seconds S]
//                          [--audio] [--realtime] [--start-ms MS] [--gap-after N:MS]
//                          [--no-finish]
//
// --realtime paces frames by the clock; --start-ms gives the first frame that
// time; --gap-after leaves MS milliseconds of timeline empty after frame N.
// Prints JSON lines: {"partial":...} once the file exists, {"frames":..,
// "videoEndMs":..,"audioSamples":..} each second written, and at the end
// {"summary":...} or {"error":...}. With --no-finish the encoder is only
// destroyed, which completes the file itself.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json/json_writer.hpp"
#include "lib/json_records.hpp"
#include "media_foundation/mp4_encoder.hpp"
#include "platform/known_folders.hpp"

namespace {

using namespace trelvanix;

struct Options {
  uint32_t width = 640;
  uint32_t height = 360;
  uint32_t fps = 30;
  double seconds = 3;
  bool audio = false;
  bool realtime = false;
  bool finish = true;
  long gap_after = -1;
  long gap_ms = 0;
  long start_ms = 0;
};

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string json_text(const std::string& text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--width") {
      o.width = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--height") {
      o.height = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--fps") {
      o.fps = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--seconds") {
      o.seconds = std::strtod(value(), nullptr);
    } else if (a == "--audio") {
      o.audio = true;
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--start-ms") {
      o.start_ms = std::strtol(value(), nullptr, 10);
    } else if (a == "--no-finish") {
      o.finish = false;
    } else if (a == "--gap-after") {
      std::string gap = value();
      auto colon = gap.find(':');
      if (colon == std::string::npos) return false;
      o.gap_after = std::strtol(gap.substr(0, colon).c_str(), nullptr, 10);
      o.gap_ms = std::strtol(gap.substr(colon + 1).c_str(), nullptr, 10);
    } else {
      return false;
    }
  }
  return o.fps > 0;
}

// A picture with content in motion: a gradient that drifts and a bright square
// that crosses the frame, on rows stored bottom first.
void paint(std::vector<uint8_t>& frame, uint32_t width, uint32_t height, uint32_t n) {
  const uint32_t box = height / 4;
  const uint32_t box_x = (n * 8) % (width - box);
  const uint32_t box_y = (n * 3) % (height - box);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = frame.data() + static_cast<size_t>(height - 1 - y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const bool in_box = x >= box_x && x < box_x + box && y >= box_y && y < box_y + box;
      row[4 * x + 0] = in_box ? 255 : static_cast<uint8_t>(x + n);
      row[4 * x + 1] = in_box ? 255 : static_cast<uint8_t>(y + 2 * n);
      row[4 * x + 2] = in_box ? 255 : static_cast<uint8_t>((x ^ y) + n);
      row[4 * x + 3] = 255;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: see the comment at the top of encoder_feed.cpp\n");
    return 2;
  }
  auto encoder = media_foundation::create_mp4_encoder(o.width, o.height, o.fps, "screen", o.audio);
  if (!encoder) {
    print_line("{\"error\":" + json_text(encoder.error()) + "}");
    return 1;
  }
  print_line("{\"partial\":" + json_text(platform::path_to_text(encoder->partial_path())) + "}");

  const auto total = static_cast<uint64_t>(std::llround(o.seconds * o.fps));
  const int64_t frame_ticks = media_foundation::frame_duration(o.fps);
  std::vector<uint8_t> frame(static_cast<size_t>(o.width) * o.height * 4);
  std::vector<uint8_t> pcm;
  uint64_t tone_samples = 0;
  int64_t gap_ticks = o.start_ms * 10'000;
  const auto started = std::chrono::steady_clock::now();
  uint64_t next_report = 1;
  for (uint64_t n = 0; n < total; ++n) {
    const int64_t time = static_cast<int64_t>(n) * frame_ticks + gap_ticks;
    if (o.realtime) {
      std::this_thread::sleep_until(started + std::chrono::nanoseconds(time * 100));
    }
    paint(frame, o.width, o.height, static_cast<uint32_t>(n));
    const uint64_t ns = static_cast<uint64_t>(time) * 100;
    if (auto w = encoder->write_video_frame_at(frame, ns / 1'000'000'000, ns % 1'000'000'000); !w) {
      print_line("{\"error\":" + json_text(w.error()) + "}");
      return 1;
    }
    if (static_cast<long>(n) == o.gap_after) gap_ticks += o.gap_ms * 10'000;
    if (o.audio) {
      // Audio up to the end of this frame, in 10 ms packets, a 440 Hz tone.
      const uint64_t want = static_cast<uint64_t>(encoder->last_video_end()) * 48000 / 10'000'000;
      while (tone_samples + 480 <= want) {
        pcm.resize(960);
        for (int i = 0; i < 480; ++i) {
          const double t = static_cast<double>(tone_samples + i) / 48000.0;
          const auto v = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * t)));
          pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
          pcm[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        }
        if (auto w = encoder->write_audio_pcm(pcm); !w) {
          print_line("{\"error\":" + json_text(w.error()) + "}");
          return 1;
        }
        tone_samples += 480;
      }
    }
    if (static_cast<uint64_t>(encoder->last_video_end()) >= next_report * 10'000'000) {
      ++next_report;
      print_line("{\"frames\":" + std::to_string(encoder->frames_written()) +
                 ",\"videoEndMs\":" + std::to_string(encoder->last_video_end() / 10'000) +
                 ",\"audioSamples\":" + std::to_string(encoder->audio_samples_written()) + "}");
    }
  }
  if (!o.finish) {
    print_line("{\"dropped\":true,\"audioSamples\":" +
               std::to_string(encoder->audio_samples_written()) + "}");
    return 0;  // the encoder's destruction completes the file
  }
  const uint64_t audio_samples = encoder->audio_samples_written();
  auto summary = media_foundation::finish_mp4_encoder(std::move(*encoder));
  if (!summary) {
    print_line("{\"error\":" + json_text(summary.error()) + "}");
    return 1;
  }
  print_line("{\"summary\":" + lib::serialize_recording_summary(*summary) +
             ",\"audioSamples\":" + std::to_string(audio_samples) + "}");
  return 0;
}
