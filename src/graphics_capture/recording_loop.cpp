#include "graphics_capture/recording_loop.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "graphics_capture/active_capture.hpp"
#include "graphics_capture/annotation_overlay.hpp"
#include "graphics_capture/audio_capture.hpp"
#include "graphics_capture/audio_timeline.hpp"
#include "graphics_capture/frame_scaler.hpp"
#include "graphics_capture/source_capture.hpp"
#include "graphics_capture/source_description.hpp"
#include "graphics_capture/texture_readback.hpp"
#include "media_foundation/recording_files.hpp"
#include "platform/developer_log.hpp"
#include "platform/known_folders.hpp"
#include "platform/recording_profiles.hpp"
#include "platform/runtime/thread_priority.hpp"

namespace trelvanix::graphics_capture {

using namespace std::chrono_literals;
using Clock = CaptureClock::TimePoint;

namespace {

constexpr auto kFirstFrameWait = 2s;
constexpr const char* kWindowClosedText = "A janela gravada foi fechada.";
constexpr const char* kMonitorGoneText = "O monitor gravado foi desconectado.";
constexpr auto kPausedTick = 25ms;
constexpr auto kFirstSoundWait = 1s;
constexpr auto kFirstSoundPoll = 2ms;
// At the end, the sound of the last instants may still be on its way.
constexpr auto kLastSoundWait = 1s;
// About 0.1-0.3 ms of stroke work, and the time kept clear of the next tick.
constexpr size_t kStrokeSlice = 200'000;
constexpr auto kStrokeSliceMargin = 1ms;
// A picture due just after its tick is waited for this often, for at most a
// quarter of the interval (moving_source_wait).
constexpr auto kDueFramePoll = 1ms;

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
  const auto& profile = platform::recording_profile(quality_profile);
  const uint32_t target = profile.height;
  const uint32_t fps = profile.fps;
  double scale = std::min(static_cast<double>(target) / source_height, 1.0);
  return {even_at_least_two(source_width * scale), even_at_least_two(source_height * scale), fps};
}

namespace {

// The crop a request or an UpdateCrop makes active: none for the whole source.
std::optional<CaptureCrop> active_crop_of(const std::optional<CaptureCrop>& crop) {
  if (crop && !is_full_frame_crop(*crop)) return crop;
  return std::nullopt;
}

// The size the source records at: the crop's, else the item's made even; at least 2.
pc::SizeInt32 recorded_source_size(const std::optional<CropRect>& crop, uint32_t item_width,
                                   uint32_t item_height) {
  uint32_t width = crop ? crop->width : (item_width & ~1u);
  uint32_t height = crop ? crop->height : (item_height & ~1u);
  if (width < 3) width = 2;
  if (height < 3) height = 2;
  return {static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

// The strokes blended into the picture in place. What they cover is kept
// first, so a picture written again on a still screen is blended from its own
// pixels, not twice, and the picture is never copied whole.
class StrokeBlend {
 public:
  // Puts back what the last blend covered; the picture was not replaced since.
  void undo(std::vector<uint8_t>& picture) {
    const uint8_t* from = kept_bytes_.data();
    for (const auto& [offset, length] : kept_) {
      std::memcpy(picture.data() + offset, from, length);
      from += length;
    }
    forget();
  }
  // A new picture replaced the blended one.
  void forget() {
    kept_.clear();
    kept_bytes_.clear();
  }
  void blend(std::vector<uint8_t>& picture, const AnnotationOverlay& overlay) {
    const uint64_t limit = picture.size() >= 3 ? (picture.size() - 3) / 4 + 1 : 0;
    for (const auto& run : overlay.runs()) {
      if (run.pixel >= limit) break;
      const size_t offset = run.pixel * 4;
      const size_t length = std::min<size_t>(size_t{run.pixels} * 4, picture.size() - offset);
      kept_.emplace_back(offset, length);
      kept_bytes_.insert(kept_bytes_.end(), picture.begin() + std::ptrdiff_t(offset),
                         picture.begin() + std::ptrdiff_t(offset + length));
    }
    composite_overlay(picture, overlay);
  }

 private:
  std::vector<std::pair<size_t, size_t>> kept_;  // offset and length of each run
  std::vector<uint8_t> kept_bytes_;
};

// One recording, as its steps: set-up, first frame, ticks (commands, audio,
// frames, strokes, write, pacing) and finish. Members are declared in the
// order they are made, so a failure releases them in the reverse order.
class CaptureRecording {
 public:
  CaptureRecording(RecordingRequest request, RecordingLimits limits,
                   const RecordingEnvironment& env, RecordingCounters& count,
                   std::filesystem::path& final_file)
      : final_file_(final_file),
        request_(std::move(request)),
        limits_(std::move(limits)),
        env_(env),
        count_(count),
        clock_(*env.clock) {}

  RecordingResult run() {
    if (auto ready = set_up(); !ready) return std::unexpected(ready.error());
    if (auto first = wait_for_first_frame(); !first) return std::unexpected(first.error());
    if (auto sound = wait_for_first_sound(); !sound) return std::unexpected(sound.error());
    report_ready();
    start_timing();
    for (;;) {
      auto next = tick();
      if (!next) return std::unexpected(next.error());
      if (*next == Next::kEnd) break;
    }
    return finish();
  }

 private:
  enum class Next { kTick, kEnd };

  Outcome<void> set_up() {
    backend_.emplace(CaptureBackend{*env_.capture, clock_});
    auto session =
        SourceCapture::resolve(*backend_, request_.source_kind, request_.source_id,
                               "A fonte selecionada não possui dimensões válidas para gravação.");
    if (!session) return std::unexpected(session.error());
    session_.emplace(std::move(*session));
    // Raised on whichever thread the platform notices it; read at each tick.
    session_->item().set_closed_handler([closed = source_closed_] { closed->store(true); });
    const pc::SizeInt32 item_size = session_->item_size();
    const auto item_width = static_cast<uint32_t>(item_size.width);
    const auto item_height = static_cast<uint32_t>(item_size.height);

    set_crop(request_.crop);
    auto crop_rect = compute_crop_rect(active_crop_, item_width, item_height);
    if (!crop_rect) return std::unexpected(crop_rect.error());
    const pc::SizeInt32 source = recorded_source_size(*crop_rect, item_width, item_height);
    out_ = recording_output_format(static_cast<uint32_t>(source.width),
                                   static_cast<uint32_t>(source.height), request_.quality_profile);

    if (auto opened = session_->open(kRecordingFrameBuffers); !opened) return opened;
    const bool with_audio = request_.include_microphone || request_.include_system_audio;
    auto encoder = media_foundation::create_mp4_encoder(out_.width, out_.height, out_.fps, "screen",
                                                        with_audio, env_.encoder);
    if (!encoder) return std::unexpected(encoder.error());
    encoder_.emplace(std::move(*encoder));
    final_file_ = encoder_->final_path();

    if (request_.include_microphone) {
      auto mic = open_microphone_capture(*env_.audio);
      if (!mic) return std::unexpected(mic.error());
      audio_.push_back(std::move(*mic));
    }
    if (request_.include_system_audio) {
      auto system = open_system_audio_capture(*env_.audio);
      if (!system) return std::unexpected(system.error());
      audio_.push_back(std::move(*system));
    }
    timeline_.emplace(static_cast<int>(audio_.size()));

    // The picture's own buffer is made by the first conversion that needs
    // one (before the first tick): rows handed on in place never do.
    make_scaler(item_size);
    if (auto started = session_->start(); !started) return started;
    // Only this thread goes below normal: the threads made above (the
    // encoder's, the capture's) would inherit it, and on a busy machine
    // what they write out would fall behind.
    if (env_.lower_thread_priority) {
      env_.lower_thread_priority();
    } else {
      platform::runtime::lower_current_thread_priority();
    }
    return {};
  }

  // A failed scaler leaves the slot empty: convert_frame takes its CPU path.
  void make_scaler(pc::SizeInt32 input) {
    scaler_.reset();
    const CaptureDevice& device = session_->device();
    if (auto made = create_frame_scaler(
            *device.device, *device.context, static_cast<uint32_t>(input.width),
            static_cast<uint32_t>(input.height), out_.width, out_.height, out_.fps)) {
      scaler_ = std::move(*made);
    }
  }

  // A frame whose content size differs: a new pool, a new scaler, no crop.
  Outcome<void> handle_size_change(std::unique_ptr<pc::CaptureFrame>& frame, pc::SizeInt32 size) {
    frame.reset();
    if (auto recreated = session_->capture().recreate(size); !recreated) return recreated;
    after_resize(size);
    return {};
  }
  void after_resize(pc::SizeInt32 size) {
    readback_.reset();
    make_scaler(size);
    // A crop measured on one window size stays with that size.
    if (!crop_window_) active_crop_.reset();
  }

  void set_crop(const std::optional<CaptureCrop>& crop) {
    active_crop_ = active_crop_of(crop);
    crop_window_ = crop ? crop->window : std::nullopt;
  }

  // A picture of another size than the crop's window shows another layout
  // (or one not drawn yet): the last good picture stays instead. A pixel of
  // rounding between the page's size and the window's is allowed.
  bool crop_fits(pc::SizeInt32 size) const {
    if (!crop_window_) return true;
    return crop_window_->width > 0 && crop_window_->height > 0 &&
           std::abs(size.width - crop_window_->width) <= 2 &&
           std::abs(size.height - crop_window_->height) <= 2;
  }

  Outcome<void> convert(pc::Direct3DSurface& surface) {
    const CaptureDevice& device = session_->device();
    auto done = convert_frame(surface, *device.device, *device.context, scaler_, active_crop_,
                              out_.width, out_.height, readback_, converted_);
    if (!done) return done;
    ++count_.frames_converted;
    strokes_.forget();
    picture_changed_ = true;
    return {};
  }

  // The first frame is converted, not written: the first tick writes it
  // unless a newer one has come.
  Outcome<void> wait_for_first_frame() {
    auto first = session_->wait_for_frame(clock_.now() + kFirstFrameWait,
                                          [this](pc::SizeInt32 size) { after_resize(size); });
    if (!first) return std::unexpected(first.error());
    if (!*first) return std::unexpected("Nenhum quadro chegou nos primeiros dois segundos.");
    return convert(*(*first)->surface);
  }

  // A stream sends nothing for a while after it opens (a monitor 0.1-0.3 s):
  // the recording's time starts once each has sent something, so the sound
  // at its first instant is in the file. What came is kept for the first tick.
  Outcome<void> wait_for_first_sound() {
    const Clock give_up = clock_.now() + kFirstSoundWait;
    early_packets_.resize(audio_.size());
    for (;;) {
      bool all = true;
      for (size_t s = 0; s < audio_.size(); ++s) {
        auto packets = drain_capture_packets(audio_[s]);
        if (!packets) return std::unexpected(packets.error());
        for (auto& packet : *packets) early_packets_[s].push_back(std::move(packet));
        all = all && !early_packets_[s].empty();
      }
      if (all || clock_.now() >= give_up) return {};
      clock_.sleep_for(kFirstSoundPoll);
    }
  }

  void report_ready() {
    if (!limits_.ready) return;
    limits_.ready->send(StartReport{});
    limits_.ready.reset();
  }

  void start_timing() {
    interval_ = std::chrono::nanoseconds((1000000 / out_.fps) * 1000);
    if (limits_.duration) {
      const double frames =
          std::round(out_.fps * (static_cast<double>(limits_.duration->count()) / 1000.0));
      frame_limit_ = static_cast<uint32_t>(std::clamp(frames, 0.0, 4294967295.0));
    }
    rec_ = RecordingClock{clock_.now()};
    next_deadline_ = rec_.start;
  }

  Outcome<Next> tick() {
    if (frame_limit_ && frames_written_ >= *frame_limit_) return Next::kEnd;
    if (take_commands() == Next::kEnd) return Next::kEnd;
    // A source gone for good ends the recording as a stop would.
    if (source_closed_->load()) {
      end_reason_ =
          request_.source_kind == SourceKind::kMonitor ? kMonitorGoneText : kWindowClosedText;
      return Next::kEnd;
    }
    if (rec_.pause_start) return tick_while_paused();
    ++count_.ticks;
    tick_start_ = clock_.now();
    waited_ = {};
    if (auto sound = write_audio(); !sound) return std::unexpected(sound.error());
    if (auto frames = take_newest_frame(); !frames) return std::unexpected(frames.error());
    compose_strokes();
    if (auto written = write_picture(); !written) return std::unexpected(written.error());
    ++frames_written_;
    return pace();
  }

  // Every waiting command, without waiting for more; Stop or a channel with
  // no sender left ends the loop.
  Next take_commands() {
    for (auto& command : held_) apply(command);
    held_.clear();
    while (limits_.commands) {
      auto [status, command] = limits_.commands->try_recv();
      if (status == CommandChannel::RecvStatus::kEmpty) return Next::kTick;
      if (status != CommandChannel::RecvStatus::kValue) return Next::kEnd;
      if (apply(*command) == Next::kEnd) return Next::kEnd;
    }
    return Next::kTick;
  }

  // The commands that came during a sleep. A pause or resume waits for the
  // tick, where it would have been read, so that the time between frames
  // stays a whole interval; what comes after one waits with it, in order.
  // The rest is applied now.
  Next take_commands_while_sleeping() {
    while (limits_.commands) {
      auto [status, command] = limits_.commands->try_recv();
      if (status == CommandChannel::RecvStatus::kEmpty) return Next::kTick;
      if (status != CommandChannel::RecvStatus::kValue) return Next::kEnd;
      if (std::holds_alternative<StopCommand>(*command)) return Next::kEnd;
      const bool timed = std::holds_alternative<PauseCommand>(*command) ||
                         std::holds_alternative<ResumeCommand>(*command);
      if (timed || !held_.empty()) {
        held_.push_back(std::move(*command));
      } else {
        apply(*command);
      }
    }
    return Next::kTick;
  }

  Next apply(RecorderCommand& command) {
    return std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, PauseCommand>) {
            if (!rec_.pause_start) rec_.pause_start = clock_.now();
          } else if constexpr (std::is_same_v<T, ResumeCommand>) {
            if (rec_.pause_start) {
              const Clock now = clock_.now();
              rec_.paused_total += now - *rec_.pause_start;
              next_deadline_ = now;
              rec_.pause_start.reset();
            }
          } else if constexpr (std::is_same_v<T, UpdateCropCommand>) {
            set_crop(c.crop);
          } else if constexpr (std::is_same_v<T, AddStrokeCommand>) {
            // Rasterised in the time between ticks; it shows once done.
            overlay_.add_stroke(out_.width, out_.height, c.stroke);
          } else if constexpr (std::is_same_v<T, ClearStrokesCommand>) {
            overlay_.clear();
          } else {
            return Next::kEnd;
          }
          return Next::kTick;
        },
        command);
  }

  Outcome<Next> tick_while_paused() {
    { auto dropped = session_->capture().try_take_frame(); }
    if (auto drained = drain_audio(false); !drained) return std::unexpected(drained.error());
    return sleep_until(clock_.now() + kPausedTick);
  }

  // Sleeps until `deadline`, taking the commands that come meanwhile, so that
  // a Stop ends the recording without waiting out the sleep.
  Next sleep_until(Clock deadline) {
    rasterize_strokes_before(deadline);
    Clock now = clock_.now();
    while (deadline > now) {
      if (!sleep_or_wake(deadline - now)) break;
      if (take_commands_while_sleeping() == Next::kEnd) return Next::kEnd;
      rasterize_strokes_before(deadline);
      now = clock_.now();
    }
    return Next::kTick;
  }

  // The queued strokes' work in slices, while the next tick is far enough
  // off and no command waits; a tick with no time to spare does one slice,
  // so strokes still come on a machine that is behind.
  void rasterize_strokes_before(std::optional<Clock> deadline) {
    if (!overlay_.pending()) return;
    do {
      if (!overlay_.advance(kStrokeSlice)) return;
      if (limits_.commands && limits_.commands->wait_ready(std::chrono::nanoseconds(0))) return;
    } while (deadline && clock_.now() + kStrokeSliceMargin < *deadline);
  }

  // Sleeps for `duration`, or less when a command comes (or the last sender goes).
  bool sleep_or_wake(std::chrono::nanoseconds duration) {
    if (!limits_.commands) {
      clock_.sleep_for(duration);
      return false;
    }
    return clock_.sleep_unless_woken(
        duration, [this](std::chrono::nanoseconds d) { return limits_.commands->wait_ready(d); });
  }

  // A source that fails ends the recording, also when the other still
  // works: going on would silently record without the person's voice (or
  // without the computer's sound); ended, the person is told at once and
  // keeps what was recorded.
  Outcome<void> drain_audio(bool keep) {
    for (size_t s = 0; s < audio_.size(); ++s) {
      auto packets = drain_capture_packets(audio_[s]);
      if (!packets) return std::unexpected(packets.error());
      if (s < early_packets_.size() && !early_packets_[s].empty()) {
        packets->insert(packets->begin(), std::make_move_iterator(early_packets_[s].begin()),
                        std::make_move_iterator(early_packets_[s].end()));
        early_packets_[s].clear();
      }
      if (!keep) continue;
      const int64_t arrival = rec_.at(clock_.now());
      if (s < count_.audio_packets.size()) count_.audio_packets[s] += packets->size();
      for (const auto& packet : *packets) {
        std::optional<int64_t> captured;
        if (env_.audio_times_on_clock && packet.captured_at != Clock{}) {
          captured = rec_.at(packet.captured_at);
        }
        timeline_->append(static_cast<int>(s), packet.bytes, arrival, captured);
      }
    }
    return {};
  }

  // Drains until every source has given sound up to `end_ns`, for a while at most.
  Outcome<void> wait_for_last_sound(int64_t end_ns) {
    const Clock give_up = clock_.now() + kLastSoundWait;
    const int64_t end = AudioTimeline::samples_at(end_ns);
    for (;;) {
      if (auto drained = drain_audio(true); !drained) return drained;
      bool all = true;
      for (size_t s = 0; s < audio_.size(); ++s) {
        all = all && timeline_->reached_samples(static_cast<int>(s)) >= end;
      }
      if (all || rec_.pause_start || clock_.now() >= give_up) return {};
      clock_.sleep_for(kFirstSoundPoll);
    }
  }

  // Sound up to now (less the allowance for a late source), before the picture.
  Outcome<void> write_audio() {
    if (audio_.empty()) return {};
    if (auto drained = drain_audio(true); !drained) return drained;
    auto pcm = timeline_->take_until(rec_.at(clock_.now()));
    if (pcm.empty()) return {};
    return encoder_->write_audio_pcm(pcm);
  }

  std::unique_ptr<pc::CaptureFrame> take_waiting_frames() {
    std::unique_ptr<pc::CaptureFrame> newest;
    while (auto frame = session_->capture().try_take_frame()) {
      if (newest) ++count_.frames_dropped;
      newest = std::move(frame);
    }
    return newest;
  }

  // A source that draws at the recording's rate (a video, an animation) may
  // draw its picture just after one tick and just before the next: sampled
  // at the very tick, it would show one picture twice and skip the one after.
  // So a tick that follows a new picture and finds none waits a little for
  // it, when the last tick's work left room for that; a source drawing later
  // than that is then simply taken a tick late, every time.
  std::optional<std::chrono::nanoseconds> moving_source_wait() const {
    if (!source_moving_ || last_tick_work_ > interval_ / 2) return std::nullopt;
    return interval_ / 4;
  }

  // The newest frame of the tick; older ones go back unconverted.
  Outcome<void> take_newest_frame() {
    std::unique_ptr<pc::CaptureFrame> newest = take_waiting_frames();
    if (auto wait = moving_source_wait(); !newest && wait) {
      const Clock began = clock_.now();
      while (!newest && clock_.now() < began + *wait) {
        clock_.sleep_for(kDueFramePoll);
        newest = take_waiting_frames();
      }
      waited_ = clock_.now() - began;
    }
    source_moving_ = newest != nullptr;
    if (!newest) return {};
    auto content = newest->content_size();
    if (!content) return std::unexpected(capture_error(content.error()));
    if (is_size_change(*content, session_->capture().size()))
      return handle_size_change(newest, *content);
    if (!crop_fits(session_->capture().size())) {
      ++count_.frames_held;
      return {};
    }
    if (auto surface = newest->surface(); surface && *surface) return convert(**surface);
    return {};
  }

  void compose_strokes() {
    if (overlay_.version() != overlay_version_) {
      overlay_version_ = overlay_.version();
      picture_changed_ = true;
      patches_laid_out_ = false;
    }
    if (converted_.handed_on()) {
      // Written where it lies, the strokes as patches over it; strokes over
      // much of it cost less blended into a picture of its own, converted once.
      if (overlay_.empty()) return;
      const bool relaid = !patches_laid_out_;
      if (relaid) {
        patches_.lay_out(overlay_, out_.width, out_.height);
        patches_laid_out_ = true;
      }
      if (2 * patches_.pixels() <= uint64_t{out_.width} * out_.height) {
        // The rows stay the same until the next picture: so do the patches.
        if (relaid || picture_changed_) {
          converted_.in_place.wait_all(out_.height);
          patches_.blend(platform::media::Scanlines{
              reinterpret_cast<const std::byte*>(converted_.in_place.scanline0),
              converted_.in_place.pitch});
        }
        return;
      }
      converted_.take_own(out_.width, out_.height);
      strokes_.forget();
    }
    strokes_.undo(converted_.buffer);
    if (!overlay_.empty()) strokes_.blend(converted_.buffer, overlay_);
  }

  Outcome<void> write_picture() {
    // A picture waited for belongs to its tick all the same.
    const int64_t stamp = std::max<int64_t>(rec_.at(clock_.now() - waited_), 0);
    const auto seconds = static_cast<uint64_t>(stamp / 1000000000);
    const auto nanoseconds = static_cast<uint32_t>(stamp % 1000000000);
    // Neither a new picture nor other strokes since the last write: the
    // writer may repeat the picture it already converted.
    const bool unchanged = !picture_changed_;
    picture_changed_ = false;
    ++count_.frames_written;
    if (unchanged) ++count_.frames_repeated;
    if (last_stamp_) count_.longest_gap_ns = std::max(count_.longest_gap_ns, stamp - *last_stamp_);
    last_stamp_ = stamp;
    if (converted_.handed_on()) {
      // Converted inside the write, straight from the rows where they lie.
      media_foundation::VideoPicture picture{converted_.in_place.scanline0,
                                             converted_.in_place.pitch, out_.width, out_.height};
      picture.arriving = converted_.in_place.arriving;
      if (!overlay_.empty()) picture.patches = patches_.patches();
      return encoder_->write_video_picture_at(picture, seconds, nanoseconds, unchanged);
    }
    return encoder_->write_video_frame_at(converted_.buffer, seconds, nanoseconds, unchanged);
  }

  // Lost time is never made up: a late tick moves the deadline to now.
  Next pace() {
    next_deadline_ += interval_;
    const Clock now = clock_.now();
    last_tick_work_ = now - tick_start_ - waited_;
    if (next_deadline_ > now) return sleep_until(next_deadline_);
    ++count_.late_ticks;
    next_deadline_ = now;
    rasterize_strokes_before(std::nullopt);
    return Next::kTick;
  }

  RecordingResult finish() {
    // The encoder finishes the pictures it holds while the capture closes and
    // the last sound is written; a failure is answered by the finish below.
    (void)encoder_->end_video();
    session_->capture().close();
    if (!audio_.empty()) {
      // The sound runs to the end of the last picture, so both tracks end
      // together; only what never came before it is silence.
      const int64_t end_ns = encoder_->last_video_end() * 100;
      if (auto drained = wait_for_last_sound(end_ns); !drained)
        return std::unexpected(drained.error());
      auto pcm = timeline_->take_until(end_ns, true);
      if (!pcm.empty()) {
        if (auto written = encoder_->write_audio_pcm(pcm); !written) {
          return std::unexpected(written.error());
        }
      }
      for (int s = 0; s < static_cast<int>(audio_.size()); ++s) {
        count_.audio_silence_samples += timeline_->silence_samples(s);
        if (s < 2) count_.audio_silence_by_source[s] = timeline_->silence_samples(s);
      }
    }
    auto encoder = std::move(*encoder_);
    encoder_.reset();
    auto summary = media_foundation::finish_mp4_encoder(std::move(encoder));
    if (!summary) return std::unexpected(summary.error());
    if (summary->frames_written == 0) {
      // A file without a picture is nothing to keep, nor to leave behind.
      std::error_code ec;
      std::filesystem::remove(final_file_, ec);
      final_file_.clear();
      return std::unexpected("Nenhum quadro da tela foi gravado.");
    }
    summary->end_reason = end_reason_;
    return summary;
  }

  std::filesystem::path& final_file_;
  RecordingRequest request_;
  RecordingLimits limits_;
  const RecordingEnvironment& env_;
  RecordingCounters& count_;
  CaptureClock& clock_;

  std::optional<CaptureBackend> backend_;
  // Set by the item's Closed; outlives the item, which holds its handler.
  std::shared_ptr<std::atomic<bool>> source_closed_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> end_reason_;
  // The runtime, the item, the device, the pool and the session.
  std::optional<SourceCapture> session_;
  std::optional<CaptureCrop> active_crop_;
  std::optional<CropWindowSize> crop_window_;  // the window size active_crop_ was measured on
  OutputFormat out_;
  std::optional<media_foundation::Mp4Encoder> encoder_;
  std::vector<AudioCapture> audio_;    // the microphone first, then the system sound
  std::vector<RecorderCommand> held_;  // came during a sleep, applied at the next tick
  std::optional<AudioTimeline> timeline_;
  std::vector<std::vector<AudioPacket>> early_packets_;  // per source, before the first tick
  TextureReadback readback_;
  std::optional<FrameScaler> scaler_;
  // The last converted picture, with the strokes blended in while it is
  // written; rows handed on in place are held here until the next conversion.
  FramePicture converted_;
  // The picture or its strokes changed since the last write.
  bool picture_changed_ = true;
  StrokeBlend strokes_;
  AnnotationOverlay overlay_;
  // The strokes over rows handed on, laid out for overlay_ when this is set.
  StrokePatches patches_;
  bool patches_laid_out_ = false;
  uint64_t overlay_version_ = 0;  // of the strokes composed last

  std::chrono::nanoseconds interval_{0};
  std::optional<uint32_t> frame_limit_;
  RecordingClock rec_;
  Clock next_deadline_{};
  Clock tick_start_{};
  std::chrono::nanoseconds waited_{0};          // for a due picture, this tick
  std::chrono::nanoseconds last_tick_work_{0};  // the last tick's time, less that wait
  bool source_moving_ = false;                  // the last tick brought a new picture
  uint32_t frames_written_ = 0;
  std::optional<int64_t> last_stamp_;
};

}  // namespace

std::string recording_summary_line(const RecordingCounters& c, bool microphone, bool system_sound) {
  std::string line = std::to_string(c.ticks) + " ticks, " + std::to_string(c.frames_written) +
                     " frames written (" + std::to_string(c.frames_repeated) + " repeated), " +
                     std::to_string(c.late_ticks) + " late ticks, " +
                     std::to_string(c.frames_converted) + " converted, " +
                     std::to_string(c.frames_dropped) + " dropped, longest gap " +
                     std::to_string(c.longest_gap_ns / 1'000'000) + " ms";
  // The sources in the order the recording opens them.
  std::vector<const char*> names;
  if (microphone) names.push_back("microphone");
  if (system_sound) names.push_back("system sound");
  for (size_t s = 0; s < names.size(); ++s) {
    line += std::string("; ") + names[s] + ": " + std::to_string(c.audio_packets[s]) +
            " packets, " +
            std::to_string(c.audio_silence_by_source[s] * 1000 / platform::kAudioSampleRate) +
            " ms of silence filled in";
  }
  return line;
}

RecordingResult run_capture_recording(RecordingRequest request, RecordingLimits limits,
                                      const RecordingEnvironment& env,
                                      RecordingCounters* counters) {
  RecordingCounters local_counters;
  const bool microphone = request.include_microphone;
  const bool system_sound = request.include_system_audio;
  auto file_left = limits.file_left;
  std::filesystem::path final_file;
  RecordingResult result;
  {
    CaptureRecording recording(std::move(request), std::move(limits), env,
                               counters ? *counters : local_counters, final_file);
    result = recording.run();
  }
  if (platform::log_enabled(platform::LogArea::kRecording)) {
    platform::debug_log(
        platform::LogArea::kRecording,
        recording_summary_line(counters ? *counters : local_counters, microphone, system_sound) +
            (result ? "" : "; ended by: " + result.error()));
  }
  // The pictures, buffers and encoder of a recording are freed by now; give
  // the allocator's arenas they leave behind back, so the process returns to
  // its idle size after each recording.
  malloc_trim(0);
  // The encoder is gone now: a file it completed on the way out has its
  // final name.
  std::error_code ec;
  if (!result && file_left && !final_file.empty()) {
    // A complete file whose folder refused the final name keeps the temporary one.
    std::filesystem::path kept = final_file;
    kept.replace_extension(".partial.mp4");
    if (std::filesystem::is_regular_file(final_file, ec)) {
      file_left(platform::path_to_text(final_file));
    } else if (std::filesystem::is_regular_file(kept, ec)) {
      media_foundation::accept_kept_temporary_recording(kept);
      file_left(platform::path_to_text(kept));
    }
  }
  return result;
}

RecordingResult run_recording_loop(RecordingRequest request, RecordingLimits limits) {
  return run_capture_recording(std::move(request), std::move(limits));
}

RecordingResult record_selected_source_blocking(SourceKind kind, std::string source_id) {
  RecordingRequest request;
  request.source_kind = kind;
  request.source_id = std::move(source_id);
  request.quality_profile = "1080-30";
  RecordingLimits limits;
  limits.duration = std::chrono::milliseconds(5000);
  return run_capture_recording(std::move(request), std::move(limits));
}

}  // namespace trelvanix::graphics_capture
