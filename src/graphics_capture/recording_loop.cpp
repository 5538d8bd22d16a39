#include "graphics_capture/recording_loop.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "graphics_capture/active_capture.hpp"
#include "graphics_capture/annotation_overlay.hpp"
#include "graphics_capture/audio_capture.hpp"
#include "graphics_capture/audio_timeline.hpp"
#include "graphics_capture/frame_scaler.hpp"
#include "graphics_capture/source_description.hpp"
#include "graphics_capture/texture_readback.hpp"
#include "platform/known_folders.hpp"
#include "platform/runtime/thread_priority.hpp"

namespace trelvanix::graphics_capture {

namespace rs = recording_state;
using namespace std::chrono_literals;
using Clock = CaptureClock::TimePoint;

namespace {

constexpr auto kFirstFrameWait = 2s;
constexpr auto kFirstFramePoll = 2ms;
constexpr auto kPausedTick = 25ms;

uint32_t even_at_least_two(double value) {
  double limited = std::clamp(std::round(value), 0.0, 4294967295.0);
  auto v = static_cast<uint32_t>(limited) & ~uint32_t{1};
  return v < 3 ? 2 : v;
}

// The paused time and the start instant turn clock instants into recording time.
struct RecordingClock {
  Clock start{};
  std::chrono::nanoseconds paused_total{0};
  std::optional<Clock> pause_start;

  int64_t at(Clock t) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - start - paused_total).count();
  }
};

}  // namespace

bool is_full_frame_crop(const CaptureCrop& crop) {
  return std::fabs(crop.x) <= 0.001 && std::fabs(crop.y) <= 0.001 &&
         std::fabs(crop.width - 1) <= 0.001 && std::fabs(crop.height - 1) <= 0.001;
}

OutputFormat recording_output_format(uint32_t source_width, uint32_t source_height,
                                     const std::string& quality_profile) {
  uint32_t target = quality_profile == "1080-30" || quality_profile == "1080-60" ? 1080 : 720;
  uint32_t fps = quality_profile == "1080-60" ? 60 : 30;
  double scale = std::min(static_cast<double>(target) / source_height, 1.0);
  return {even_at_least_two(source_width * scale), even_at_least_two(source_height * scale), fps};
}

namespace {

rs::RecordingResult record_capture(RecordingRequest request, rs::RecordingLimits limits,
                                   const RecordingEnvironment& env, RecordingCounters* counters,
                                   std::filesystem::path& final_file) {
  RecordingCounters local_counters;
  RecordingCounters& count = counters ? *counters : local_counters;
  CaptureClock& clock = *env.clock;
  if (env.lower_thread_priority) {
    env.lower_thread_priority();
  } else {
    platform::runtime::lower_current_thread_priority();
  }

  // Set-up. Objects are declared in the order they are made, so a failure
  // releases them in the reverse order.
  auto runtime = init_windows_runtime(*env.capture);
  if (!runtime) return std::unexpected(runtime.error());
  CaptureBackend backend{*env.capture, clock};
  if (auto supported = ensure_capture_supported(backend); !supported) {
    return std::unexpected(supported.error());
  }
  auto item = resolve_capture_item(backend, request.source_kind, request.source_id);
  if (!item) return std::unexpected(item.error());
  auto item_size = checked_item_size(
      **item, "A fonte selecionada não possui dimensões válidas para gravação.");
  if (!item_size) return std::unexpected(item_size.error());
  const auto item_width = static_cast<uint32_t>(item_size->width);
  const auto item_height = static_cast<uint32_t>(item_size->height);

  std::optional<CaptureCrop> active_crop;
  if (request.crop && !is_full_frame_crop(*request.crop)) active_crop = request.crop;
  auto crop_rect = compute_crop_rect(active_crop, item_width, item_height);
  if (!crop_rect) return std::unexpected(crop_rect.error());
  uint32_t source_width = *crop_rect ? (*crop_rect)->width : (item_width & ~1u);
  uint32_t source_height = *crop_rect ? (*crop_rect)->height : (item_height & ~1u);
  if (source_width < 3) source_width = 2;
  if (source_height < 3) source_height = 2;
  const OutputFormat out = recording_output_format(source_width, source_height, request.quality_profile);

  auto device = create_capture_device(*env.capture);
  if (!device) return std::unexpected(device.error());
  auto capture =
      ActiveCapture::open(*env.capture, *device, *item, kRecordingFrameBuffers, *item_size);
  if (!capture) return std::unexpected(capture.error());
  const bool with_audio = request.include_microphone || request.include_system_audio;
  auto encoder = media_foundation::create_mp4_encoder(out.width, out.height, out.fps, "screen",
                                                      with_audio, env.encoder);
  if (!encoder) return std::unexpected(encoder.error());
  final_file = encoder->final_path();

  std::vector<AudioCapture> audio;  // the microphone first, then the system sound
  if (request.include_microphone) {
    auto mic = open_microphone_capture(*env.audio);
    if (!mic) return std::unexpected(mic.error());
    audio.push_back(std::move(*mic));
  }
  if (request.include_system_audio) {
    auto system = open_system_audio_capture(*env.audio);
    if (!system) return std::unexpected(system.error());
    audio.push_back(std::move(*system));
  }
  AudioTimeline timeline(static_cast<int>(audio.size()));

  TextureReadback readback;
  std::optional<FrameScaler> scaler;
  if (auto made = create_frame_scaler(*device->device, *device->context, item_width, item_height,
                                      out.width, out.height, out.fps)) {
    scaler = std::move(*made);
  }
  // The converted picture is kept apart from the one with strokes blended in,
  // so a picture repeated on a still screen is not blended twice.
  std::vector<uint8_t> converted(size_t{out.width} * out.height * 4, 0);
  std::vector<uint8_t> composed;
  AnnotationOverlay overlay;

  if (auto started = capture->start(); !started) return std::unexpected(started.error());

  // A frame whose content size differs: a new pool, a new scaler, no crop.
  auto handle_size_change = [&](std::unique_ptr<pc::CaptureFrame>& frame,
                                pc::SizeInt32 size) -> Outcome<void> {
    frame.reset();
    if (auto recreated = capture->recreate(size); !recreated) {
      return std::unexpected(recreated.error());
    }
    readback.reset();
    scaler.reset();
    if (auto made = create_frame_scaler(*device->device, *device->context,
                                        static_cast<uint32_t>(size.width),
                                        static_cast<uint32_t>(size.height), out.width, out.height,
                                        out.fps)) {
      scaler = std::move(*made);
    }
    active_crop.reset();
    return {};
  };
  auto convert = [&](pc::Direct3DSurface& surface) -> Outcome<void> {
    auto done = convert_frame(surface, *device->device, *device->context, scaler, active_crop,
                              out.width, out.height, readback, converted);
    if (done) ++count.frames_converted;
    return done;
  };

  // First frame.
  const Clock first_frame_deadline = clock.now() + kFirstFrameWait;
  for (;;) {
    if (clock.now() >= first_frame_deadline) {
      capture->close();
      return std::unexpected("Nenhum quadro chegou nos primeiros dois segundos.");
    }
    auto frame = capture->try_take_frame();
    if (!frame) {
      clock.sleep_for(kFirstFramePoll);
      continue;
    }
    auto content = frame->content_size();
    if (!content) return std::unexpected(capture_error(content.error()));
    if (is_size_change(*content, capture->size())) {
      if (auto changed = handle_size_change(frame, *content); !changed) {
        return std::unexpected(changed.error());
      }
      continue;
    }
    auto surface = frame->surface();
    if (!surface || !*surface) continue;
    if (auto done = convert(**surface); !done) return std::unexpected(done.error());
    break;
  }
  if (limits.ready) {
    limits.ready->send(rs::StartReport{});
    limits.ready.reset();
  }

  const std::chrono::nanoseconds interval((1000000 / out.fps) * 1000);
  std::optional<uint32_t> frame_limit;
  if (limits.duration) {
    double frames = std::round(out.fps * (static_cast<double>(limits.duration->count()) / 1000.0));
    frame_limit = static_cast<uint32_t>(std::clamp(frames, 0.0, 4294967295.0));
  }
  RecordingClock rec{clock.now()};
  Clock next_deadline = rec.start;
  uint32_t frames_written = 0;

  auto drain_audio = [&](bool keep) -> Outcome<void> {
    for (size_t s = 0; s < audio.size(); ++s) {
      auto packets = drain_capture_packets(audio[s]);
      if (!packets) return std::unexpected(packets.error());
      if (!keep) continue;
      const int64_t arrival = rec.at(clock.now());
      for (const auto& packet : *packets) {
        std::optional<int64_t> captured;
        if (env.audio_times_on_clock && packet.captured_at != Clock{}) {
          captured = rec.at(packet.captured_at);
        }
        timeline.append(static_cast<int>(s), packet.bytes, arrival, captured);
      }
    }
    return {};
  };

  for (;;) {
    if (frame_limit && frames_written >= *frame_limit) break;

    bool stop = false;
    while (limits.commands && !stop) {
      auto [status, command] = limits.commands->try_recv();
      if (status == rs::CommandChannel::RecvStatus::kEmpty) break;
      if (status != rs::CommandChannel::RecvStatus::kValue) {
        stop = true;  // every sender is gone
        break;
      }
      std::visit(
          [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, rs::PauseCommand>) {
              if (!rec.pause_start) rec.pause_start = clock.now();
            } else if constexpr (std::is_same_v<T, rs::ResumeCommand>) {
              if (rec.pause_start) {
                const Clock now = clock.now();
                rec.paused_total += now - *rec.pause_start;
                next_deadline = now;
                rec.pause_start.reset();
              }
            } else if constexpr (std::is_same_v<T, rs::UpdateCropCommand>) {
              if (is_full_frame_crop(c.crop)) {
                active_crop.reset();
              } else {
                active_crop = c.crop;
              }
            } else if constexpr (std::is_same_v<T, rs::AddStrokeCommand>) {
              if (c.stroke.points.size() >= 2) {
                rasterize_stroke(overlay, out.width, out.height, c.stroke);
              }
            } else if constexpr (std::is_same_v<T, rs::ClearStrokesCommand>) {
              overlay.clear();
            } else {
              stop = true;
            }
          },
          *command);
    }
    if (stop) break;

    if (rec.pause_start) {
      { auto dropped = capture->try_take_frame(); }
      if (auto drained = drain_audio(false); !drained) return std::unexpected(drained.error());
      clock.sleep_for(kPausedTick);
      continue;
    }
    ++count.ticks;

    // Sound up to now (less the allowance for a late source), before the picture.
    if (!audio.empty()) {
      if (auto drained = drain_audio(true); !drained) return std::unexpected(drained.error());
      auto pcm = timeline.take_until(rec.at(clock.now()));
      if (!pcm.empty()) {
        if (auto written = encoder->write_audio_pcm(pcm); !written) {
          return std::unexpected(written.error());
        }
      }
    }

    // The newest frame of the tick; older ones go back unconverted.
    std::unique_ptr<pc::CaptureFrame> newest;
    while (auto frame = capture->try_take_frame()) {
      if (newest) ++count.frames_dropped;
      newest = std::move(frame);
    }
    if (newest) {
      auto content = newest->content_size();
      if (!content) return std::unexpected(capture_error(content.error()));
      if (is_size_change(*content, capture->size())) {
        if (auto changed = handle_size_change(newest, *content); !changed) {
          return std::unexpected(changed.error());
        }
      } else if (auto surface = newest->surface(); surface && *surface) {
        if (auto done = convert(**surface); !done) return std::unexpected(done.error());
      }
      newest.reset();
    }

    std::span<const uint8_t> picture = converted;
    if (!overlay.empty()) {
      composed.assign(converted.begin(), converted.end());
      composite_overlay(composed, overlay);
      picture = composed;
    }
    const Clock now = clock.now();
    const int64_t stamp = std::max<int64_t>(rec.at(now), 0);
    if (auto written = encoder->write_video_frame_at(picture, static_cast<uint64_t>(stamp / 1000000000),
                                                     static_cast<uint32_t>(stamp % 1000000000));
        !written) {
      return std::unexpected(written.error());
    }

    next_deadline += interval;
    const Clock after = clock.now();
    if (next_deadline > after) {
      clock.sleep_for(next_deadline - after);
    } else {
      ++count.late_ticks;
      next_deadline = after;
    }
    ++frames_written;
  }

  // Normal end.
  capture->close();
  if (!audio.empty()) {
    // The sound runs to the end of the last picture, so both tracks end together.
    if (auto drained = drain_audio(true); !drained) return std::unexpected(drained.error());
    auto pcm = timeline.take_until(encoder->last_video_end() * 100, true);
    if (!pcm.empty()) {
      if (auto written = encoder->write_audio_pcm(pcm); !written) {
        return std::unexpected(written.error());
      }
    }
    for (int s = 0; s < static_cast<int>(audio.size()); ++s) {
      count.audio_silence_samples += timeline.silence_samples(s);
    }
  }
  auto summary = media_foundation::finish_mp4_encoder(std::move(*encoder));
  if (!summary) return std::unexpected(summary.error());
  if (summary->frames_written == 0) {
    final_file.clear();  // a file without a picture is nothing to keep
    return std::unexpected("Nenhum quadro da tela foi gravado.");
  }
  return summary;
}

}  // namespace

rs::RecordingResult run_capture_recording(RecordingRequest request, rs::RecordingLimits limits,
                                          const RecordingEnvironment& env,
                                          RecordingCounters* counters) {
  auto file_left = limits.file_left;
  std::filesystem::path final_file;
  // The encoder is gone by the time the body returns: a file it completed
  // on the way out has its final name now.
  auto result = record_capture(std::move(request), std::move(limits), env, counters, final_file);
  std::error_code ec;
  if (!result && file_left && !final_file.empty() &&
      std::filesystem::is_regular_file(final_file, ec)) {
    file_left(platform::path_to_text(final_file));
  }
  return result;
}

rs::RecordingResult run_recording_loop(RecordingRequest request, rs::RecordingLimits limits) {
  return run_capture_recording(std::move(request), std::move(limits));
}

rs::RecordingResult record_selected_source_blocking(SourceKind kind, std::string source_id) {
  RecordingRequest request;
  request.source_kind = kind;
  request.source_id = std::move(source_id);
  request.quality_profile = "1080-30";
  rs::RecordingLimits limits;
  limits.duration = std::chrono::milliseconds(5000);
  return run_capture_recording(std::move(request), std::move(limits));
}

}  // namespace trelvanix::graphics_capture
