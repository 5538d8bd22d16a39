/*
 * Drives microphone and system-audio capture against a fake sound system that records calls,
 * counts live objects and can be told to fail at a named step. The tests follow a capture through
 * its life: opening, which ends with Start, then draining pending packets, and finally dropping,
 * which stops the stream and releases its objects. Failures are checked by their exact text, a
 * prefix for the step followed by the cause. Packets are queued and drain failures are set after
 * opening, so that opening itself succeeds.
 */
#include "graphics_capture/audio_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/audio/fake_audio_system.hpp"

namespace trelvanix::graphics_capture {
namespace {

namespace pa = platform::audio;
using fakes::audio::FakeAudioSystem;
using fakes::audio::FakePacket;
using pa::DataFlow;
using platform::PlatformError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Despite its wording this prefix is expected for the system-audio stream too: the render rows
// below use it for most steps, and so do failed drains of either stream.
constexpr char kRefused[] = "O servidor de som recusou o acesso ao volume do microfone: ";
constexpr char kNoMicrophone[] = "Nenhum microfone padrão está disponível: ";
constexpr char kNoOutput[] = "Nenhuma saída de áudio padrão está disponível: ";
constexpr char kMicInit[] = "Não foi possível iniciar o microfone em PCM 48 kHz: ";
constexpr char kSystemInit[] = "Não foi possível iniciar o áudio do sistema: ";
// Cause text for a call that reports success but yields no object; it takes the place of the
// platform's own message and code.
constexpr char kNoInterface[] = "nenhuma interface foi devolvida (0x80004003)";

// Shows up in the answers as "device gone (0x88890004)": the message first, then the code as eight
// hex digits in brackets.
const PlatformError kCause{0x88890004, "device gone"};

// Lets the parameterised tests pick the stream by its flow, so one body covers both.
std::expected<AudioCapture, std::string> open(DataFlow flow, FakeAudioSystem& system) {
  return flow == DataFlow::kCapture ? open_microphone_capture(system)
                                    : open_system_audio_capture(system);
}

// Joins the packets in list order, so a single comparison covers both their bytes and their
// sequence.
std::vector<uint8_t> concatenated(const std::vector<AudioPacket>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

TEST(AudioCaptureOpen, BothStreamsAskForTheForcedFormatInSharedMode) {
  FakeAudioSystem system;
  auto mic = open_microphone_capture(system);
  ASSERT_TRUE(mic) << mic.error();
  auto sys = open_system_audio_capture(system);
  ASSERT_TRUE(sys) << sys.error();

  ASSERT_EQ(system.initialize_calls.size(), 2u);
  // The derived fields must agree with the rest: one channel of 16 bits gives a block of 2 bytes,
  // and 48000 blocks a second give 96000 bytes.
  const pa::WaveFormat expected{.format_tag = 1,
                                .channels = 1,
                                .samples_per_sec = 48000,
                                .avg_bytes_per_sec = 96000,
                                .block_align = 2,
                                .bits_per_sample = 16,
                                .extra_size = 0};
  // Indexed together with flows in the order the streams were opened. The render flags differ from
  // the capture flags by the single bit 0x00020000.
  const uint32_t flags[] = {0x88000000u, 0x88020000u};
  const DataFlow flows[] = {DataFlow::kCapture, DataFlow::kRender};
  for (size_t i = 0; i < 2; ++i) {
    const auto& call = system.initialize_calls[i];
    EXPECT_EQ(call.flow, flows[i]);
    EXPECT_EQ(call.mode, pa::ShareMode::kShared);
    EXPECT_EQ(call.stream_flags, flags[i]);
    EXPECT_EQ(call.buffer_duration, 1'000'000);
    EXPECT_EQ(call.periodicity, 0);
    EXPECT_EQ(call.format, expected);
  }
  EXPECT_EQ(system.count("Start"), 2);
  // Only the stream and its capture service stay; enumerator and device are gone.
  EXPECT_EQ(system.live_objects(), 4);
  // Opening enters no apartment of its own.
  EXPECT_EQ(system.count("CoInitializeEx"), 0);
}

// One failing step of opening: the call to break, the stream it is broken for, and the prefix the
// answer must start with.
struct OpenFailure {
  const char* call;
  DataFlow flow;
  bool no_interface;  // the call succeeds but hands back nothing
  const char* prefix;
  // GoogleTest finds this by argument lookup and prints the row readably instead of as raw bytes.
  friend void PrintTo(const OpenFailure& f, std::ostream* os) {
    *os << (f.flow == DataFlow::kCapture ? "capture " : "render ") << f.call
        << (f.no_interface ? " (no interface)" : "");
  }
};

class AudioCaptureOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(AudioCaptureOpenFailure, AnswersThePrefixOfTheStepAndReleasesEverything) {
  const auto& c = GetParam();
  FakeAudioSystem system;
  // Both ways of failing must lead to the same prefix and clean-up; the cause after the prefix is
  // what differs.
  if (c.no_interface) {
    system.hand_back_nothing(c.call);
  } else {
    system.fail(c.call, kCause);
  }
  auto capture = open(c.flow, system);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(),
            std::string(c.prefix) + (c.no_interface ? kNoInterface : "device gone (0x88890004)"));
  // Nothing acquired before the failing step may survive it. A failure at GetService, for
  // instance, comes when the client already exists and has been initialised.
  EXPECT_EQ(system.live_objects(), 0);
  // A failure before the last step must leave the stream unstarted. The Start rows are exempt
  // because there the call itself is the one that fails.
  if (std::string(c.call) != "Start") {
    EXPECT_EQ(system.count("Start"), 0);
  }
}

// Looking up the endpoint and Initialize have a text per stream; the other steps share one prefix.
// The rows that hand back nothing cover calls that yield an object, so Initialize and Start have
// none.
INSTANTIATE_TEST_SUITE_P(
    Steps, AudioCaptureOpenFailure,
    ::testing::Values(OpenFailure{"CoCreateInstance", DataFlow::kCapture, false, kRefused},
                      OpenFailure{"CoCreateInstance", DataFlow::kRender, false, kRefused},
                      OpenFailure{"CoCreateInstance", DataFlow::kCapture, true, kRefused},
                      OpenFailure{"GetDefaultAudioEndpoint", DataFlow::kCapture, false,
                                  kNoMicrophone},
                      OpenFailure{"GetDefaultAudioEndpoint", DataFlow::kRender, false, kNoOutput},
                      OpenFailure{"GetDefaultAudioEndpoint", DataFlow::kRender, true, kNoOutput},
                      OpenFailure{"Activate(IAudioClient)", DataFlow::kCapture, false, kRefused},
                      OpenFailure{"Activate(IAudioClient)", DataFlow::kRender, false, kRefused},
                      OpenFailure{"Activate(IAudioClient)", DataFlow::kRender, true, kRefused},
                      OpenFailure{"Initialize", DataFlow::kCapture, false, kMicInit},
                      OpenFailure{"Initialize", DataFlow::kRender, false, kSystemInit},
                      OpenFailure{"GetService", DataFlow::kCapture, false, kRefused},
                      OpenFailure{"GetService", DataFlow::kRender, false, kRefused},
                      OpenFailure{"GetService", DataFlow::kCapture, true, kRefused},
                      OpenFailure{"Start", DataFlow::kCapture, false, kRefused},
                      OpenFailure{"Start", DataFlow::kRender, false, kRefused}));

TEST(AudioCaptureOpen, WithoutADefaultDeviceAnswersTheNoDeviceText) {
  FakeAudioSystem system;
  system.microphone.present = false;
  system.output.present = false;
  auto mic = open_microphone_capture(system);
  auto sys = open_system_audio_capture(system);
  ASSERT_FALSE(mic);
  ASSERT_FALSE(sys);
  // The system message keeps its own full stop, and the code follows it in the same bracketed form
  // as other causes.
  EXPECT_EQ(mic.error(), std::string(kNoMicrophone) + "Element not found. (0x80070490)");
  EXPECT_EQ(sys.error(), std::string(kNoOutput) + "Element not found. (0x80070490)");
  EXPECT_EQ(system.live_objects(), 0);
}

TEST(AudioCaptureDrain, NothingPendingGivesAnEmptyListWithoutReadingABuffer) {
  FakeAudioSystem system;
  auto capture = open_microphone_capture(system);
  ASSERT_TRUE(capture);
  auto packets = drain_capture_packets(*capture);
  ASSERT_TRUE(packets) << packets.error();
  EXPECT_THAT(*packets, IsEmpty());
  // One size query that reports nothing is enough to end the drain; there is no second query and
  // no buffer to release.
  EXPECT_EQ(system.count("GetNextPacketSize"), 1);
  EXPECT_EQ(system.count("GetBuffer"), 0);
}

TEST(AudioCaptureDrain, EmptiesTheStreamInOrderAndReleasesEachPacketWhole) {
  FakeAudioSystem system;
  auto capture = open_system_audio_capture(system);
  ASSERT_TRUE(capture);
  system.output.packets.push_back(FakePacket::samples({1, -2, 300}));
  system.output.packets.push_back(FakePacket::samples({-32768, 32767}));

  auto packets = drain_capture_packets(*capture);
  ASSERT_TRUE(packets) << packets.error();
  ASSERT_EQ(packets->size(), 2u);
  // Samples are little-endian two's complement: -2 is 0xFFFE and becomes FE FF, 300 is 0x012C and
  // becomes 2C 01, and -32768 is 0x8000 and becomes 00 80.
  EXPECT_THAT(concatenated(*packets),
              ElementsAre(0x01, 0x00, 0xFE, 0xFF, 0x2C, 0x01, 0x00, 0x80, 0xFF, 0x7F));
  EXPECT_TRUE(system.output.packets.empty());
  auto& calls = system.calls();
  // The number is the packet's frame count, 3 and then 2 here: a packet is handed back in full,
  // not in parts.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "render:ReleaseBuffer(3)"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "render:ReleaseBuffer(2)"), calls.end());

  // The next drain finds nothing.
  auto again = drain_capture_packets(*capture);
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, IsEmpty());
}

TEST(AudioCaptureDrain, SilentAndDatalessPacketsBecomeZeros) {
  FakeAudioSystem system;
  auto capture = open_microphone_capture(system);
  ASSERT_TRUE(capture);
  // Two ways to be silent: a packet flagged so, and one that comes with no data. Both must keep
  // their length, or later audio would move forward in time.
  system.microphone.packets.push_back(FakePacket::flagged_silent(480));
  system.microphone.packets.push_back(FakePacket::without_data(480));

  auto packets = drain_capture_packets(*capture);
  ASSERT_TRUE(packets) << packets.error();
  ASSERT_EQ(packets->size(), 2u);
  for (const auto& packet : *packets) {
    // 480 mono frames of 2 bytes each give 960 zero bytes.
    EXPECT_EQ(packet.bytes, std::vector<uint8_t>(960, 0));
    EXPECT_TRUE(packet.silent);
  }
}

TEST(AudioCaptureDrain, KeepsEachPacketsPlaceAndCaptureTime) {
  FakeAudioSystem system;
  auto capture = open_microphone_capture(system);
  ASSERT_TRUE(capture);
  // A fixed time point, so the expected times do not depend on when the test runs.
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  auto first = FakePacket::samples(std::vector<int16_t>(480, 7));
  first.capture_time = t0;
  // A packet without data still takes up its 960 frames in the count.
  auto second = FakePacket::without_data(960);
  second.capture_time = t0 + std::chrono::milliseconds(10);
  system.microphone.packets = {first, second};

  auto packets = drain_capture_packets(*capture);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_EQ((*packets)[0].position, 0u);
  EXPECT_EQ((*packets)[0].captured_at, t0);
  // Positions count frames from the start of the capture: the first packet covers 0 to 479, so the
  // second begins at 480, and the total after it is 480 + 960 = 1440.
  EXPECT_EQ((*packets)[1].position, 480u);
  EXPECT_EQ((*packets)[1].captured_at, t0 + std::chrono::milliseconds(10));
  EXPECT_EQ(capture->frames_delivered(), 1440u);

  system.microphone.packets.push_back(FakePacket::samples({1, 2}));
  auto more = drain_capture_packets(*capture);
  ASSERT_TRUE(more);
  // The count carries over between drains, so a later packet continues at 1440 instead of starting
  // again at 0.
  EXPECT_EQ(more->at(0).position, 1440u);
}

TEST(AudioCaptureTiming, FramesDueFollowTheClockFromTheStart) {
  FakeAudioSystem system;
  auto capture = open_microphone_capture(system);
  ASSERT_TRUE(capture);
  auto start = capture->started_at();
  // A moment before the start gives 0 rather than a negative count, which an unsigned result could
  // not hold.
  EXPECT_EQ(capture->frames_due(start - std::chrono::seconds(1)), 0u);
  // 48 frames fall in a millisecond at 48 kHz, so 20 ms give 960. The ten-hour case below checks
  // that a long session stays exact.
  EXPECT_EQ(capture->frames_due(start + std::chrono::milliseconds(20)), 960u);
  EXPECT_EQ(capture->frames_due(start + std::chrono::hours(10)), 48000ull * 36000);
}

struct DrainFailure {
  const char* call;
  DataFlow flow;
  friend void PrintTo(const DrainFailure& f, std::ostream* os) {
    *os << (f.flow == DataFlow::kCapture ? "capture " : "render ") << f.call;
  }
};

class AudioCaptureDrainFailure : public ::testing::TestWithParam<DrainFailure> {};

// A drain is all or nothing for its caller: the packet read before the failure is not handed over
// with the error.
TEST_P(AudioCaptureDrainFailure, AnswersOnlyTheErrorWithTheSharedPrefix) {
  const auto& c = GetParam();
  FakeAudioSystem system;
  auto capture = open(c.flow, system);
  ASSERT_TRUE(capture);
  // The same endpoint must receive the packets and the failure, otherwise the drain would find an
  // empty stream and succeed.
  auto& endpoint = system.endpoint(c.flow);
  endpoint.packets.push_back(FakePacket::samples({1, 2}));
  endpoint.packets.push_back(FakePacket::samples({3, 4}));
  // The second packet fails, after the first was read.
  system.fail(c.call, kCause, c.flow, 2);

  auto packets = drain_capture_packets(*capture);
  ASSERT_FALSE(packets);
  EXPECT_EQ(packets.error(), std::string(kRefused) + "device gone (0x88890004)");
}

INSTANTIATE_TEST_SUITE_P(Steps, AudioCaptureDrainFailure,
                         ::testing::Values(DrainFailure{"GetNextPacketSize", DataFlow::kCapture},
                                           DrainFailure{"GetBuffer", DataFlow::kCapture},
                                           DrainFailure{"ReleaseBuffer", DataFlow::kCapture},
                                           DrainFailure{"GetNextPacketSize", DataFlow::kRender},
                                           DrainFailure{"GetBuffer", DataFlow::kRender},
                                           DrainFailure{"ReleaseBuffer", DataFlow::kRender}));

TEST(AudioCaptureDrop, StopsThenReleasesTheClientThenItsCaptureService) {
  FakeAudioSystem system;
  auto capture = open_system_audio_capture(system);
  ASSERT_TRUE(capture);
  // Marks where the log stands after opening, which releases objects of its own; the order is then
  // checked on the calls of the drop alone.
  size_t before = system.calls().size();
  drop_audio_capture(std::move(*capture));
  std::vector<std::string> tail(system.calls().begin() + static_cast<std::ptrdiff_t>(before),
                                system.calls().end());
  // The stop has to come first, while the client it is called on is still held.
  EXPECT_THAT(tail, ElementsAre("render:Stop", "render:Release(IAudioClient)",
                                "render:Release(IAudioCaptureClient)"));
  EXPECT_EQ(system.live_objects(), 0);
}

TEST(AudioCaptureDrop, AFailingStopIsIgnoredAndAMovedCaptureIsStoppedOnce) {
  FakeAudioSystem system;
  system.fail("Stop", kCause);
  {
    // Ownership passes from the result to moved and then into held. All three are destroyed at the
    // end of the scope, but the emptied ones must not stop or release again.
    auto capture = open_microphone_capture(system);
    ASSERT_TRUE(capture);
    AudioCapture moved = std::move(*capture);
    std::optional<AudioCapture> held;
    held.emplace(std::move(moved));
  }
  // The one Stop fails, yet the objects are still released, so a failed stop must not cut the
  // clean-up short.
  EXPECT_EQ(system.count("Stop"), 1);
  EXPECT_EQ(system.live_objects(), 0);
}

}  // namespace
}  // namespace trelvanix::graphics_capture
