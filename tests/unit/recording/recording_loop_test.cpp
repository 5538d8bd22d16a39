#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "fakes/audio/fake_audio_system.hpp"
#include "fakes/capture/fake_capture.hpp"
#include "fakes/media/scripted_media_platform.hpp"
#include "graphics_capture/frame_scaler.hpp"
#include "graphics_capture/recording_loop.hpp"
#include "temp_home.hpp"

namespace trelvanix::graphics_capture {
namespace {

namespace fc = fakes::capture;
using namespace std::chrono_literals;

// The loop's clock: the capture fake's clock, with actions run when its time
// passes a mark (commands sent mid-recording, a tick made late...).
class ScriptClock final : public CaptureClock {
 public:
  explicit ScriptClock(fc::FakeClock& clock) : clock_(clock), origin_(clock.now()) {}
  TimePoint now() override { return clock_.now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    clock_.sleep_for(d);
    run_due();
  }
  // Like the system clock: an action at a mark inside the sleep runs there,
  // and the sleep ends there when the loop's waiter is ready.
  bool sleep_unless_woken(std::chrono::nanoseconds d, const Waiter& wait) override {
    const TimePoint end = clock_.now() + d;
    while (!actions_.empty() && origin_ + actions_.begin()->first < end) {
      const TimePoint mark = origin_ + actions_.begin()->first;
      if (mark > clock_.now()) clock_.sleep_for(mark - clock_.now());
      run_due();
      if (wait(std::chrono::nanoseconds(0))) {
        ++woken_;
        return true;
      }
    }
    if (end > clock_.now()) clock_.sleep_for(end - clock_.now());
    run_due();
    return false;
  }
  // `action` runs once the clock has passed `at` from now.
  void at(std::chrono::nanoseconds at, std::function<void()> action) {
    actions_.emplace(at, std::move(action));
  }
  std::chrono::nanoseconds elapsed() { return clock_.now() - origin_; }
  int woken() const { return woken_; }

 private:
  void run_due() {
    while (!actions_.empty() && clock_.now() - origin_ >= actions_.begin()->first) {
      auto action = std::move(actions_.begin()->second);
      actions_.erase(actions_.begin());
      action();
    }
  }
  fc::FakeClock& clock_;
  TimePoint origin_;
  std::multimap<std::chrono::nanoseconds, std::function<void()>> actions_;
  int woken_ = 0;
};

fc::Bgra grey(uint8_t v) {
  return fc::Bgra{v, v, v, 255};
}

class RecordingLoop : public ::testing::Test {
 protected:
  RecordingLoop() {
    env_.capture = &capture_;
    env_.audio = &audio_;
    env_.encoder.media = &media_;
    env_.clock = &clock_;
    env_.audio_times_on_clock = false;
    env_.lower_thread_priority = [this] { ++lowered_; };
    // Small pictures keep the many frames of these tests cheap.
    capture_.item.size = platform::capture::SizeInt32{640, 360};
  }

  void frame_at(std::chrono::nanoseconds at, uint32_t w = 640, uint32_t h = 360,
                fc::Bgra colour = grey(100), fc::ScriptedFrame extra = {}) {
    extra.picture = fc::make_picture(w, h, [=](uint32_t, uint32_t) { return colour; });
    extra.at = at;
    capture_.frames.push_back(std::move(extra));
  }

  RecordingRequest request(std::string profile = "720-30") {
    RecordingRequest r;
    r.source_kind = SourceKind::kMonitor;
    r.source_id = "monitor:1";
    r.quality_profile = std::move(profile);
    return r;
  }

  RecordingResult run(RecordingRequest r, std::optional<std::chrono::milliseconds> duration) {
    RecordingLimits limits;
    limits.duration = duration;
    if (with_channel_) limits.commands = std::move(receiver_);
    return run_capture_recording(std::move(r), std::move(limits), env_, &counters_);
  }

  void send(RecorderCommand c) { sender_.send(std::move(c)); }

  std::vector<fakes::media::WrittenSample> video() {
    std::vector<fakes::media::WrittenSample> out;
    for (auto& s : media_.samples()) {
      if (s.stream == 0) out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<fakes::media::WrittenSample> sound() {
    std::vector<fakes::media::WrittenSample> out;
    for (auto& s : media_.samples()) {
      if (s.stream == 1) out.push_back(std::move(s));
    }
    return out;
  }

  testing::TempHome home_;
  fc::FakeClock fake_clock_;
  ScriptClock clock_{fake_clock_};
  fc::FakeCapturePlatform capture_{fake_clock_};
  fakes::audio::FakeAudioSystem audio_;
  fakes::media::ScriptedMediaPlatform media_;
  RecordingEnvironment env_;
  RecordingCounters counters_;
  int lowered_ = 0;
  bool with_channel_ = false;
  CommandChannel::Sender sender_;
  CommandChannel::Receiver receiver_;

  void use_channel() {
    auto [s, r] = CommandChannel::create();
    sender_ = std::move(s);
    receiver_ = std::move(r);
    with_channel_ = true;
  }
};

TEST(RecordingFormat, OutputSizeAndRate) {
  const std::tuple<uint32_t, uint32_t, const char*, OutputFormat> cases[] = {
      {2560, 1440, "720-30", {1280, 720, 30}},
      {1366, 768, "720-30", {1280, 720, 30}},   // 1280.625 rounds to 1281, made even
      {1000, 600, "1080-60", {1000, 600, 60}},  // never enlarged
      {3840, 2160, "1080-30", {1920, 1080, 30}},
      {1920, 1080, "anything", {1280, 720, 30}},
      {2, 2, "1080-60", {2, 2, 60}},
  };
  for (const auto& [w, h, profile, expected] : cases) {
    EXPECT_EQ(recording_output_format(w, h, profile), expected) << w << "x" << h << " " << profile;
  }
}

TEST(RecordingFormat, FullFrameCrop) {
  EXPECT_TRUE(is_full_frame_crop({0.0005, 0, 1.0008, 0.9995}));
  EXPECT_TRUE(is_full_frame_crop({-0.0009, 0.0009, 0.9991, 1.0009}));
  EXPECT_FALSE(is_full_frame_crop({0, 0, 0.998, 1}));
  EXPECT_FALSE(is_full_frame_crop({std::nan(""), 0, 1, 1}));
}

TEST_F(RecordingLoop, DurationLimitWritesExactlyItsFramesOnAStillScreen) {
  frame_at(0ms);
  auto summary = run(request("1080-30"), 5000ms);  // never enlarged
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->frames_written, 150u);
  EXPECT_EQ(summary->width, 640u);
  EXPECT_EQ(summary->height, 360u);
  EXPECT_TRUE(std::filesystem::exists(summary->output_path));
  EXPECT_TRUE(summary->output_path.ends_with(".mp4") &&
              !summary->output_path.ends_with(".partial.mp4"));
  auto frames = video();
  ASSERT_EQ(frames.size(), 150u);
  // One frame per 33.333 ms on the clock (100-ns units; the encoder rounds to its frame length).
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NEAR(frames[i].time - frames[i - 1].time, 333333, 3) << i;
  }
  EXPECT_EQ(counters_.frames_converted, 1u);
  EXPECT_EQ(lowered_, 1);
}

TEST_F(RecordingLoop, StopBeforeTheFirstTickRecordsNothing) {
  use_channel();
  frame_at(0ms);
  send(StopCommand{});
  EXPECT_EQ(run(request(), std::nullopt).error(), "Nenhum quadro da tela foi gravado.");
}

TEST_F(RecordingLoop, FirstFrameWaitsTwoSeconds) {
  frame_at(1900ms);
  EXPECT_TRUE(run(request(), 100ms));
}

TEST_F(RecordingLoop, NoFirstFrameFailsAfterClosingTheCapture) {
  EXPECT_EQ(run(request(), 100ms).error(), "Nenhum quadro chegou nos primeiros dois segundos.");
  EXPECT_EQ(capture_.session_closes, 1);
  EXPECT_EQ(capture_.pool_closes, 1);
  // The encoder was made and then dropped without frames: no final file.
  for (const auto& e : std::filesystem::directory_iterator(home_.recordings())) {
    EXPECT_FALSE(e.path().string().ends_with("0.mp4") &&
                 !e.path().string().ends_with(".partial.mp4"))
        << e.path();
  }
}

TEST_F(RecordingLoop, PauseLeavesTheTimeOutAndResumeGoesOn) {
  use_channel();
  frame_at(0ms);
  clock_.at(1000ms, [&] { send(PauseCommand{}); });
  clock_.at(1010ms, [&] { send(PauseCommand{}); });  // a second pause keeps the first start
  clock_.at(11000ms, [&] { send(ResumeCommand{}); });
  clock_.at(11010ms, [&] { send(ResumeCommand{}); });  // no pause: nothing
  clock_.at(12000ms, [&] { send(StopCommand{}); });
  auto summary = run(request(), std::nullopt);
  ASSERT_TRUE(summary) << summary.error();
  auto frames = video();
  // About 2 s recorded in all; no frame carries the paused 10 s.
  EXPECT_NEAR(static_cast<double>(frames.size()), 60, 3);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_LE(frames[i].time - frames[i - 1].time, 340000) << i;
  }
  EXPECT_NEAR(static_cast<double>(summary->duration_ms), 2000, 60);
}

TEST_F(RecordingLoop, ALateTickIsNotMadeUpWithExtraFrames) {
  frame_at(0ms);
  clock_.at(500ms, [&] { fake_clock_.advance(100ms); });
  auto summary = run(request(), 1000ms);
  ASSERT_TRUE(summary);
  auto frames = video();
  ASSERT_EQ(frames.size(), 30u);
  int64_t biggest = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    biggest = std::max(biggest, frames[i].time - frames[i - 1].time);
    EXPECT_GE(frames[i].time - frames[i - 1].time, 333330 - 10) << i;
  }
  EXPECT_GE(biggest, 1000000);  // the late one shows its real distance
  EXPECT_EQ(counters_.late_ticks, 1u);
}

TEST_F(RecordingLoop, OnlyTheNewestFrameOfATickIsConverted) {
  frame_at(0ms);
  for (int i = 1; i <= 30; ++i) frame_at(std::chrono::milliseconds(i * 10));
  ASSERT_TRUE(run(request(), 500ms));
  EXPECT_GT(counters_.frames_dropped, 0u);
  EXPECT_LE(counters_.frames_converted, 16u);
}

// A source drawing a picture every tick, at `offset` from the tick (30 fps:
// ticks 33.333 ms apart); even pictures come `jitter` later than odd ones.
struct MovingSourceCase {
  const char* name;
  std::chrono::microseconds offset;
  std::chrono::microseconds jitter;
  uint64_t repeats_at_most;  // ticks showing the picture before again
};

class RecordingLoopMovingSource : public RecordingLoop,
                                  public ::testing::WithParamInterface<MovingSourceCase> {};

TEST_P(RecordingLoopMovingSource, EachPictureIsWrittenOnceNoneSkipped) {
  const auto& c = GetParam();
  frame_at(0ms);
  for (int i = 1; i < 40; ++i) {
    frame_at(std::chrono::microseconds(i * 33333) + c.offset + (i % 2 ? 0us : c.jitter));
  }
  ASSERT_TRUE(run(request(), 1000ms));
  EXPECT_EQ(counters_.frames_dropped, 0u);
  EXPECT_LE(counters_.frames_repeated, c.repeats_at_most);
  EXPECT_EQ(counters_.late_ticks, 0u);
  // A picture waited for keeps its tick's time.
  auto frames = video();
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NEAR(frames[i].time - frames[i - 1].time, 333333, 3) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordingLoopMovingSource,
                         ::testing::Values(
                             // Around the tick, before and after it by turns: each is waited for.
                             MovingSourceCase{"AroundTheTick", -1000us, 2000us, 0},
                             MovingSourceCase{"WideAroundTheTick", -3000us, 6000us, 0},
                             // Later than the wait: taken a tick late, the first one repeated once.
                             MovingSourceCase{"HalfAnIntervalLate", 16000us, 1000us, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordingLoop, ASizeChangeRecreatesThePoolAndKeepsTheOutputSize) {
  use_channel();
  capture_.item.size = platform::capture::SizeInt32{1280, 720};
  frame_at(0ms, 1280, 720, grey(10));
  frame_at(100ms, 1600, 900, grey(200), fc::ScriptedFrame{.content = {1600, 900}});
  frame_at(200ms, 1600, 900, grey(200));
  clock_.at(50ms, [&] { send(UpdateCropCommand{{0.5, 0.5, 0.5, 0.5}}); });
  clock_.at(400ms, [&] { send(StopCommand{}); });
  auto summary = run(request(), std::nullopt);
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_EQ(capture_.recreations.size(), 1u);
  EXPECT_EQ(capture_.recreations[0].size, (platform::capture::SizeInt32{1600, 900}));
  EXPECT_EQ(summary->width, 1280u);
  auto frames = video();
  // After the new size the whole picture (crop cleared) fills the frame.
  const auto& last = frames.back().bytes;
  ASSERT_EQ(last.size(), 1280u * 720 * 4);
  EXPECT_EQ(last[0], 200);
  EXPECT_EQ(last[last.size() - 4], 200);
}

// Pictures whose left half is `left` and right half `right`; a crop of the
// right half tells which picture a written frame came from.
fc::ScriptedFrame halves(uint32_t w, uint32_t h, uint8_t left, uint8_t right) {
  fc::ScriptedFrame f;
  f.picture =
      fc::make_picture(w, h, [=](uint32_t x, uint32_t) { return grey(x < w / 2 ? left : right); });
  return f;
}

CaptureCrop right_half(int32_t window_w, int32_t window_h) {
  return CaptureCrop{0.5, 0, 0.5, 1, CropWindowSize{window_w, window_h}};
}

// A crop measured on one window size: pictures of any other size are not
// recorded (the last good one is written again) until a crop for their size
// comes, whether it comes before or after they do; a crop for a size no
// picture has holds the picture.
struct HeldCropCase {
  const char* what;
  std::chrono::milliseconds new_crop_at;  // the crop for 1600 x 900
  uint8_t last_right;                     // the right half of the last frame written
  bool hold_at_end;                       // a crop for no size at 350 ms
};

class RecordingLoopHeldCrop : public RecordingLoop,
                              public ::testing::WithParamInterface<HeldCropCase> {};

TEST_P(RecordingLoopHeldCrop, PicturesOfAnotherSizeThanTheCropsWindowAreHeld) {
  const HeldCropCase& c = GetParam();
  use_channel();
  capture_.item.size = platform::capture::SizeInt32{1280, 720};
  auto add = [&](std::chrono::milliseconds at, uint32_t w, uint32_t h, uint8_t l, uint8_t r,
                 bool content = false) {
    auto f = halves(w, h, l, r);
    f.at = at;
    if (content) f.content = {static_cast<int32_t>(w), static_cast<int32_t>(h)};
    capture_.frames.push_back(std::move(f));
  };
  add(0ms, 1280, 720, 10, 60);
  add(80ms, 1280, 720, 10, 60);
  // The window grew: its first pictures are not the stage yet (all white).
  add(100ms, 1600, 900, 255, 255, true);
  add(130ms, 1600, 900, 255, 255);
  add(200ms, 1600, 900, 250, 200);
  add(300ms, 1600, 900, 250, 200);
  add(400ms, 1600, 900, 250, 201);
  clock_.at(c.new_crop_at, [&] { send(UpdateCropCommand{right_half(1600, 900)}); });
  if (c.hold_at_end) clock_.at(350ms, [&] { send(UpdateCropCommand{right_half(0, 0)}); });
  clock_.at(500ms, [&] { send(StopCommand{}); });
  RecordingRequest r = request();
  r.crop = right_half(1280, 720);
  auto summary = run(std::move(r), std::nullopt);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->width, 640u);
  auto frames = video();
  ASSERT_FALSE(frames.empty());
  // Every frame is the right half of a picture of its crop's size: never
  // the white of the new size nor a picture's left half.
  for (const auto& f : frames) {
    ASSERT_EQ(f.bytes.size(), 640u * 720 * 4);
    EXPECT_TRUE(f.bytes[0] == 60 || f.bytes[0] == 200 || f.bytes[0] == 201) << int(f.bytes[0]);
    EXPECT_EQ(f.bytes[0], f.bytes[f.bytes.size() - 4]);
  }
  EXPECT_EQ(frames.back().bytes[0], c.last_right);
  EXPECT_GT(counters_.frames_held, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingLoopHeldCrop,
    ::testing::Values(HeldCropCase{"the new crop after the new size", 250ms, 201, false},
                      HeldCropCase{"the new crop before the new size", 50ms, 201, false},
                      HeldCropCase{"no new crop", 10000ms, 60, false},
                      HeldCropCase{"a hold after the new crop", 150ms, 200, true}));

TEST_F(RecordingLoop, ACropTheScalerRefusesEndsTheRecordingAtTheNextFrame) {
  use_channel();
  frame_at(0ms);
  frame_at(300ms);
  clock_.at(100ms, [&] { send(UpdateCropCommand{{0.1, 0.1, 0, 0.5}}); });
  auto failed = run(request(), std::nullopt);
  ASSERT_FALSE(failed);
  auto expected = compute_crop_rect(CaptureCrop{0.1, 0.1, 0, 0.5}, 640, 360);
  ASSERT_FALSE(expected);
  EXPECT_EQ(failed.error(), expected.error());
  EXPECT_GE(fake_clock_.now() - capture_.started_at.value(), 300ms);
}

TEST_F(RecordingLoop, AFailureAfterFramesWereWrittenTellsTheFinishedFile) {
  use_channel();
  frame_at(0ms);
  frame_at(300ms);
  clock_.at(100ms, [&] { send(UpdateCropCommand{{0.1, 0.1, 0, 0.5}}); });
  std::vector<std::string> told;
  RecordingLimits limits;
  limits.commands = std::move(receiver_);
  limits.file_left = [&](std::string path) { told.push_back(std::move(path)); };
  auto failed = run_capture_recording(request(), std::move(limits), env_, &counters_);
  ASSERT_FALSE(failed);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].ends_with(".mp4")) << told[0];
  EXPECT_FALSE(told[0].ends_with(".partial.mp4")) << told[0];
  EXPECT_TRUE(std::filesystem::is_regular_file(told[0])) << told[0];
}

TEST_F(RecordingLoop, AFailureWithoutAFinishedFileTellsNothing) {
  frame_at(0ms);
  audio_.microphone.present = false;
  RecordingRequest with_mic = request();
  with_mic.include_microphone = true;
  bool told = false;
  RecordingLimits limits;
  limits.duration = 100ms;
  limits.file_left = [&](std::string) { told = true; };
  ASSERT_FALSE(run_capture_recording(with_mic, std::move(limits), env_, &counters_));
  EXPECT_FALSE(told);
}

TEST_F(RecordingLoop, StrokesAreBlendedOnceOnAStillPicture) {
  use_channel();
  capture_.item.size = platform::capture::SizeInt32{1280, 720};
  frame_at(0ms, 1280, 720, grey(0));
  AnnotationStroke one_point{{{0.5, 0.5}}, 255, 0, 0, 1, 0.05};
  AnnotationStroke stroke{{{0.4, 0.5}, {0.6, 0.5}}, 255, 255, 255, 0.5, 0.05};
  clock_.at(100ms, [&] {
    send(AddStrokeCommand{one_point});
    send(AddStrokeCommand{stroke});
  });
  clock_.at(500ms, [&] { send(ClearStrokesCommand{}); });
  clock_.at(700ms, [&] { send(StopCommand{}); });
  ASSERT_TRUE(run(request(), std::nullopt));
  auto frames = video();
  const size_t centre = (size_t{360} * 1280 + 640) * 4;
  std::vector<int> blue;
  for (const auto& f : frames) blue.push_back(f.bytes[centre]);
  // Half-opaque white over black, the same in every frame while it is drawn.
  std::vector<int> drawn;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (blue[i] != 0) drawn.push_back(blue[i]);
  }
  ASSERT_GT(drawn.size(), 5u);
  for (int v : drawn) EXPECT_EQ(v, drawn.front());
  EXPECT_NEAR(drawn.front(), 128, 2);
  EXPECT_EQ(blue.back(), 0);  // cleared
  EXPECT_EQ(blue.front(), 0);
}

TEST_F(RecordingLoop, CommandsDuringThePacingSleepAreTakenAtOnce) {
  use_channel();
  frame_at(0ms);
  // Ticks at 0, 33.3, 66.7 ... ms; these come between them.
  AnnotationStroke stroke{{{0.4, 0.5}, {0.6, 0.5}}, 255, 255, 255, 1, 0.05};
  clock_.at(50ms, [&] { send(AddStrokeCommand{stroke}); });
  clock_.at(110ms, [&] { send(PauseCommand{}); });
  clock_.at(160ms, [&] { send(ResumeCommand{}); });
  clock_.at(310ms, [&] { send(StopCommand{}); });
  auto summary = run(request(), std::nullopt);
  ASSERT_TRUE(summary) << summary.error();
  // The stop ends the recording where it came, not at the next tick, and no
  // command adds a frame: 0..100 ms before the pause, 183.3..283.3 ms after it.
  EXPECT_EQ(clock_.elapsed(), 310ms);
  EXPECT_EQ(summary->frames_written, 4u + 4u);
  EXPECT_GE(clock_.woken(), 4);
  auto frames = video();
  ASSERT_EQ(frames.size(), 8u);
  // The pause and the resume are taken at the ticks after them (133.3 and
  // 183.3 ms): the frame after the pause is one interval after the last one.
  EXPECT_NEAR(frames[4].time, 1333333, 3);
  // The stroke that came between ticks is in the next tick's picture.
  const size_t centre = (size_t{180} * 640 + 320) * 4;
  EXPECT_EQ(frames[1].bytes[centre], 100);
  EXPECT_EQ(frames[2].bytes[centre], 255);
}

TEST_F(RecordingLoop, AClosedChannelEndsNormally) {
  use_channel();
  frame_at(0ms);
  clock_.at(200ms, [&] { sender_ = CommandChannel::Sender(); });
  auto summary = run(request(), std::nullopt);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_GT(summary->frames_written, 3u);
}

// A source gone for good (its window destroyed, its monitor out of the
// layout) ends the recording as a stop does: the file is finished and kept,
// and the summary says why. Paused or not; a stop says nothing.
TEST_F(RecordingLoop, ASourceThatGoesAwayEndsTheRecordingWithItsFileAndWhy) {
  struct Case {
    const char* name;
    SourceKind kind;
    std::optional<std::chrono::milliseconds> closed_at;
    bool paused;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"window closed", SourceKind::kWindow, 500ms, false, "A janela gravada foi fechada."},
      {"monitor gone", SourceKind::kMonitor, 500ms, false, "O monitor gravado foi desconectado."},
      {"closed while paused", SourceKind::kWindow, 500ms, true, "A janela gravada foi fechada."},
      {"stopped", SourceKind::kWindow, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fc::FakeClock clock;
    ScriptClock script(clock);
    fc::FakeCapturePlatform capture(clock);
    capture.item.size = platform::capture::SizeInt32{640, 360};
    if (c.closed_at) capture.item.closed_at = *c.closed_at;
    capture.frames.push_back(
        {fc::make_picture(640, 360, [](uint32_t, uint32_t) { return grey(9); })});
    fakes::media::ScriptedMediaPlatform media;
    RecordingEnvironment env = env_;
    env.capture = &capture;
    env.encoder.media = &media;
    env.clock = &script;
    auto [sender, receiver] = CommandChannel::create();
    if (c.paused) script.at(300ms, [&sender] { sender.send(PauseCommand{}); });
    // The hang guard: a recording the close does not end is stopped late.
    script.at(5000ms, [&sender] { sender.send(StopCommand{}); });
    RecordingRequest r = request();
    r.source_kind = c.kind;
    r.source_id = c.kind == SourceKind::kWindow ? "window:7" : "monitor:1";
    RecordingLimits limits;
    limits.commands = std::move(receiver);
    RecordingCounters counters;
    auto summary = run_capture_recording(std::move(r), std::move(limits), env, &counters);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->end_reason, c.reason);
    EXPECT_TRUE(std::filesystem::exists(summary->output_path));
    EXPECT_EQ(capture.session_closes, 1);
    EXPECT_EQ(capture.pool_closes, 1);
    const uint32_t written = summary->frames_written;
    if (!c.closed_at) {
      EXPECT_GE(written, 149u);
    } else if (c.paused) {
      // Nothing is written after the pause began.
      EXPECT_LE(written, 10u);
    } else {
      // Ends at the tick after the poll that saw it gone.
      EXPECT_GE(written, 15u);
      EXPECT_LE(written, 17u);
    }
  }
}

// A start that ends before its first frame leaves the recordings folder as
// it was: nothing there for the next start to call interrupted.
TEST_F(RecordingLoop, AStartThatEndsBeforeItsFirstFrameLeavesNoFile) {
  struct Case {
    const char* name;
    bool microphone, system_sound, frame, stop_first;
  };
  const Case cases[] = {
      {"no microphone", true, false, true, false},
      {"microphone and system sound, no microphone", true, true, true, false},
      {"no first frame", false, false, false, false},
      {"stopped before the first tick", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.frames.clear();
    if (c.frame) frame_at(0ms);
    audio_.microphone.present = false;
    RecordingRequest r = request();
    r.include_microphone = c.microphone;
    r.include_system_audio = c.system_sound;
    RecordingLimits limits;
    limits.duration = 100ms;
    if (c.stop_first) {
      use_channel();
      send(StopCommand{});
      limits.commands = std::move(receiver_);
    }
    bool told = false;
    limits.file_left = [&](std::string) { told = true; };
    ASSERT_FALSE(run_capture_recording(r, std::move(limits), env_, &counters_));
    EXPECT_FALSE(told);
    EXPECT_GE(media_.count("MFCreateSinkWriterFromURL"), 1);
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(home_.recordings()) ||
                std::filesystem::is_empty(home_.recordings(), ec));
  }
}

TEST_F(RecordingLoop, SetUpFailuresEndWithTheirText) {
  capture_.item.size = platform::capture::SizeInt32{0, 1080};
  EXPECT_EQ(run(request(), 100ms).error(),
            "A fonte selecionada não possui dimensões válidas para gravação.");
  capture_.item.size = platform::capture::SizeInt32{640, 360};
  RecordingRequest bad = request();
  bad.source_kind = SourceKind::kRegion;
  EXPECT_EQ(run(bad, 100ms).error(), "O tipo de fonte não possui um identificador do sistema.");
  bad = request();
  bad.crop = CaptureCrop{0.1, 0.1, 0, 0.5};
  auto refused = compute_crop_rect(bad.crop, 640, 360);
  ASSERT_FALSE(refused);
  EXPECT_EQ(run(bad, 100ms).error(), refused.error());
  media_.fail("MFCreateSinkWriterFromURL");
  auto no_encoder = run(request(), 100ms);
  ASSERT_FALSE(no_encoder);
  EXPECT_TRUE(no_encoder.error().starts_with("O codificador de vídeo recusou a operação: "))
      << no_encoder.error();
}

TEST_F(RecordingLoop, SoundFailuresEndTheRecording) {
  frame_at(0ms);
  audio_.microphone.present = false;
  RecordingRequest with_mic = request();
  with_mic.include_microphone = true;
  auto refused = run(with_mic, 100ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Nenhum microfone padrão está disponível: "))
      << refused.error();

  audio_.microphone.present = true;
  frame_at(0ms);
  audio_.fail("GetNextPacketSize", platform::PlatformError{0x88890004, "Dispositivo removido"},
              std::nullopt, 3);
  auto drained = run(with_mic, 1000ms);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(),
            "O servidor de som recusou o acesso ao volume do microfone: Dispositivo removido "
            "(0x88890004)");
}

TEST_F(RecordingLoop, BothSourcesMixIntoOneTrackAsLongAsThePicture) {
  frame_at(0ms);
  for (int i = 0; i < 100; ++i) {
    audio_.microphone.packets.push_back(
        fakes::audio::FakePacket::samples(std::vector<int16_t>(480, 100)));
  }
  RecordingRequest r = request();
  r.include_microphone = true;
  r.include_system_audio = true;  // the output delivers nothing: silence, not a stall
  auto summary = run(r, 2000ms);
  ASSERT_TRUE(summary) << summary.error();
  size_t sound_bytes = 0;
  for (const auto& s : sound()) sound_bytes += s.bytes.size();
  // The track covers the picture's length, whatever each source delivered.
  EXPECT_NEAR(static_cast<double>(sound_bytes) / 2 / 48000, summary->duration_ms / 1000.0, 0.05);
  EXPECT_GT(counters_.audio_silence_samples, 48000);
}

}  // namespace
}  // namespace trelvanix::graphics_capture
