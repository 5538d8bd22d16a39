// Captures one sound stream through the engine and reports what came out.
//
//   trelvanix-audio_probe microphone|system MS [--pcm FILE] [--after-silence] [--timeout-ms T]
//
// Prints {"started":true} once the stream runs, then one line of statistics
// after MS milliseconds of samples (counted in samples, not by the clock) have
// been kept; --after-silence keeps samples only from the first non-zero one on.
// Failures print {"err":"..."} and exit non-zero.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "graphics_capture/audio_capture.hpp"
#include "json/json_writer.hpp"

namespace {

using namespace trelvanix;
using std::chrono::steady_clock;

// Hands the status back so that callers can print and leave in one statement. The statuses tell
// the stages apart: 64 bad arguments, 2 opening, 3 timeout, 4 draining, 5 writing the samples.
int fail(const std::string& text, int status) {
  std::string line = "{\"err\":";
  json::append_json_string(line, text);
  std::printf("%s}\n", line.c_str());
  return status;
}

double ms_between(steady_clock::time_point a, steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: audio_probe microphone|system MS [options]", 64);
  std::string which = argv[1];
  long wanted_ms = std::strtol(argv[2], nullptr, 10);
  std::string pcm_path;
  bool after_silence = false;
  long timeout_ms = 30000;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that needs a value but comes last fails this test and ends up reported as unknown.
    if (arg == "--pcm" && i + 1 < argc) {
      pcm_path = argv[++i];
    } else if (arg == "--after-silence") {
      after_silence = true;
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      timeout_ms = std::strtol(argv[++i], nullptr, 10);
    } else {
      return fail("unknown option " + arg, 64);
    }
  }
  if (which != "microphone" && which != "system") return fail("unknown stream " + which, 64);

  auto capture = which == "microphone" ? graphics_capture::open_microphone_capture()
                                       : graphics_capture::open_system_audio_capture();
  if (!capture) return fail(capture.error(), 2);
  std::printf("{\"started\":true}\n");
  // Output to a pipe is buffered, so without the flush a waiting parent would not see the line
  // until later.
  std::fflush(stdout);

  // 48 frames make a millisecond, so 1000 ms asks for 48000. The loop compares this with the
  // number of 16-bit samples kept, which counts one sample as one frame.
  const uint64_t wanted_frames = static_cast<uint64_t>(wanted_ms) * 48;
  std::vector<int16_t> kept;
  uint64_t packets = 0, silent_packets = 0, frames_seen = 0;
  bool contiguous = true;
  // Negative means that no packet has arrived yet.
  double first_packet_age_ms = -1;
  double last_packet_age_ms = 0;
  // One deadline for the whole run; arriving packets do not extend it.
  const auto give_up = steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (kept.size() < wanted_frames) {
    if (steady_clock::now() > give_up) {
      return fail("timeout: " + std::to_string(kept.size()) + " of " +
                      std::to_string(wanted_frames) + " frames kept, " +
                      std::to_string(frames_seen) + " seen",
                  3);
    }
    auto drained = graphics_capture::drain_capture_packets(*capture);
    if (!drained) return fail(drained.error(), 4);
    auto now = steady_clock::now();
    for (const auto& packet : *drained) {
      // A packet must start where the previous one ended, and the first at 0. After 480 frames
      // from position 0 the next is expected at 480; one at 960 clears the flag. The count then
      // follows the packet's own position, so frames skipped by a gap are included in it.
      if (packet.position != frames_seen) contiguous = false;
      frames_seen = packet.position + packet.frames();
      ++packets;
      if (packet.silent) ++silent_packets;
      // Age is the time from capture to this drain; packets drained together share one reading of
      // the clock.
      if (first_packet_age_ms < 0) first_packet_age_ms = ms_between(packet.captured_at, now);
      last_packet_age_ms = ms_between(packet.captured_at, now);
      // The bound leaves out an odd byte at the end of a packet.
      for (size_t i = 0; i + 1 < packet.bytes.size(); i += 2) {
        // The low byte comes first: 0xFF 0xFF becomes 65535, which the signed cast turns into -1.
        auto sample = static_cast<int16_t>(
            static_cast<uint16_t>(packet.bytes[i] | (packet.bytes[i + 1] << 8)));
        // Applies only until something is kept; later zeros count as samples. A stream of nothing
        // but zeros therefore ends in the timeout.
        if (kept.empty() && after_silence && sample == 0) continue;
        // Surplus samples of the last packet are dropped, though its frames are already in the
        // seen count.
        if (kept.size() < wanted_frames) kept.push_back(sample);
      }
    }
    // Sleeps only when nothing was waiting, so a backlog is drained without pauses.
    if (drained->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  double sum = 0;
  int peak = 0;
  for (int16_t s : kept) {
    sum += static_cast<double>(s) * s;
    // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  double rms = std::sqrt(sum / static_cast<double>(kept.size()));
  // Taken before the file is written, so slow disk output does not count as lag. A capture 480
  // frames short of what is due reports 10.0 ms.
  auto now = steady_clock::now();
  double lag_ms = (static_cast<double>(capture->frames_due(now)) -
                   static_cast<double>(capture->frames_delivered())) /
                  48.0;
  if (!pcm_path.empty()) {
    std::ofstream out(pcm_path, std::ios::binary);
    // Bare samples in the machine's byte order, with no header.
    out.write(reinterpret_cast<const char*>(kept.data()),
              static_cast<std::streamsize>(kept.size() * sizeof(int16_t)));
    if (!out) return fail("cannot write " + pcm_path, 5);
  }
  std::printf(
      "{\"frames\":%zu,\"framesSeen\":%llu,\"packets\":%llu,\"silentPackets\":%llu,"
      "\"contiguous\":%s,\"peak\":%d,\"rms\":%.1f,\"lagMs\":%.1f,\"firstPacketAgeMs\":%.1f,"
      "\"lastPacketAgeMs\":%.1f}\n",
      kept.size(), static_cast<unsigned long long>(frames_seen),
      static_cast<unsigned long long>(packets), static_cast<unsigned long long>(silent_packets),
      contiguous ? "true" : "false", peak, rms, lag_ms, first_packet_age_ms, last_packet_age_ms);
  graphics_capture::drop_audio_capture(std::move(*capture));
  return 0;
}
