/*
 * Checks reading and setting the default microphone's level through a fake sound system. Both
 * operations enter a COM apartment, reach the endpoint volume, do their work, and release it
 * before leaving the apartment again. Levels are fractions from 0 to 1 on the system side and
 * whole percentages in the answers. The failure tests break one call at a time and check the exact
 * text, the clean-up and whether the level moved.
 */
#include "graphics_capture/microphone_volume.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/audio/fake_audio_system.hpp"

namespace trelvanix::graphics_capture {
namespace {

using fakes::audio::FakeAudioSystem;
using platform::PlatformError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kVolumeRefused[] = "O servidor de som recusou o acesso ao volume do microfone: ";
// Differs from the text used when opening a capture stream, so the two are not interchangeable.
constexpr char kNoMicrophoneForVolume[] =
    "Nenhum microfone padrão está disponível no servidor de som: ";
constexpr char kOutOfRange[] = "O volume do microfone deve estar entre 0 e 100.";
constexpr char kVolumeNoInterface[] = "nenhuma interface foi devolvida (0x80004003)";

const PlatformError kVolumeCause{0x80070005, "Access denied"};

TEST(MicrophoneVolume, ReadsTheLevelAsARoundedPercentage) {
  struct Case {
    float scalar;
    uint8_t percent;
  };
  // Halves round up: 0.505 is 50.5 percent and reads as 51, while 0.0049 is 0.49 and reads as 0.
  // Values beyond the ends are held at 0 or 100 and NaN reads as 0; these need handling before the
  // conversion, since casting NaN or an infinity to an integer is undefined in C++.
  const Case cases[] = {
      {0.505f, 51},
      {0.504f, 50},
      {0.005f, 1},
      {0.0049f, 0},
      {0.0f, 0},
      {1.0f, 100},
      {0.33f, 33},
      {0.995f, 100},
      {1.5f, 100},
      {-0.25f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 100},
  };
  for (const auto& c : cases) {
    // A new fake for each level, so nothing carries over from the previous row.
    FakeAudioSystem system;
    system.microphone.level = c.scalar;
    auto status = get_microphone_volume(system);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->volume_percent, c.percent) << c.scalar;
  }
}

TEST(MicrophoneVolume, ReadingAnswersTheMuteStateAndLeavesNothingBehind) {
  FakeAudioSystem system;
  system.microphone.level = 0.7f;
  system.microphone.muted = true;
  auto status = get_microphone_volume(system);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (MicrophoneStatus{70, true}));
  EXPECT_EQ(system.live_objects(), 0);
  EXPECT_EQ(system.apartment_depth(), 0);
  // The volume is released before the apartment is left.
  auto& calls = system.calls();
  // Entering must come first and leaving last, because COM interfaces have to be released while
  // the apartment is still active.
  EXPECT_EQ(calls.front(), "CoInitializeEx");
  EXPECT_EQ(calls.back(), "CoUninitialize");
  EXPECT_EQ(calls[calls.size() - 2], "capture:Release(IAudioEndpointVolume)");
}

TEST(MicrophoneVolume, SettingAnswersTheAskedLevelAndNeverMutes) {
  for (bool muted : {false, true}) {
    FakeAudioSystem system;
    system.microphone.muted = muted;
    // Both calls run on the same fake, so the second also shows that going from 100 to 0 leaves
    // the mute state as it was.
    auto full = set_microphone_volume(100, system);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, (MicrophoneStatus{100, muted}));
    auto zero = set_microphone_volume(0, system);
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(*zero, (MicrophoneStatus{0, muted}));
    EXPECT_EQ(system.microphone.muted, muted);
    // Percentages are divided by 100 on the way in, and each set writes the level once.
    EXPECT_THAT(system.set_levels, ElementsAre(1.0f, 0.0f));
    EXPECT_EQ(system.apartment_depth(), 0);
    // The answer repeats the level asked for without reading it back; just the mute state comes
    // from the device.
    EXPECT_EQ(system.count("GetMasterVolumeLevelScalar"), 0);
  }
}

// Most hundredths have no exact float form, so a value may come back slightly below p percent.
// Rounding on the read keeps it at p, where cutting off the fraction could give p - 1.
TEST(MicrophoneVolume, EveryWholePercentageSurvivesTheRoundTrip) {
  FakeAudioSystem system;
  for (int p = 0; p <= 100; ++p) {
    ASSERT_TRUE(set_microphone_volume(static_cast<uint8_t>(p), system));
    auto status = get_microphone_volume(system);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->volume_percent, p);
  }
}

// The range check comes before entering the apartment, so the log stays empty. 101 is the first
// refused value and 255 the largest the argument can hold.
TEST(MicrophoneVolume, AboveOneHundredIsRefusedBeforeAnythingIsTouched) {
  for (int p : {101, 150, 255}) {
    FakeAudioSystem system;
    auto status = set_microphone_volume(static_cast<uint8_t>(p), system);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kOutOfRange);
    EXPECT_THAT(system.calls(), IsEmpty());
  }
}

TEST(MicrophoneVolume, WithoutAMicrophoneBothAnswerTheNoMicrophoneText) {
  FakeAudioSystem system;
  system.microphone.present = false;
  const std::string expected =
      std::string(kNoMicrophoneForVolume) + "Element not found. (0x80070490)";
  auto got = get_microphone_volume(system);
  auto set = set_microphone_volume(40, system);
  ASSERT_FALSE(got);
  ASSERT_FALSE(set);
  EXPECT_EQ(got.error(), expected);
  EXPECT_EQ(set.error(), expected);
  EXPECT_EQ(system.apartment_depth(), 0);
  // One leave for each of the two operations: the apartment is left on the failure path as well.
  EXPECT_EQ(system.count("CoUninitialize"), 2);
}

// One failing step shared by reading and setting; no_interface marks a call that succeeds but
// hands back nothing.
struct VolumeFailure {
  const char* call;
  bool no_interface;
  const char* prefix;
  friend void PrintTo(const VolumeFailure& f, std::ostream* os) {
    *os << f.call << (f.no_interface ? " (no interface)" : "");
  }
};

class MicrophoneVolumeFailure : public ::testing::TestWithParam<VolumeFailure> {};

TEST_P(MicrophoneVolumeFailure, BothOperationsAnswerThePrefixAndUndoEverything) {
  const auto& c = GetParam();
  const std::string cause = c.no_interface ? kVolumeNoInterface : "Access denied (0x80070005)";
  using Operation = std::function<std::expected<MicrophoneStatus, std::string>(FakeAudioSystem&)>;
  // The lambdas give both operations one signature, with the asked level fixed at 25, so the loop
  // can treat them alike.
  const std::pair<const char*, Operation> operations[] = {
      {"get", [](FakeAudioSystem& s) { return get_microphone_volume(s); }},
      {"set", [](FakeAudioSystem& s) { return set_microphone_volume(25, s); }},
  };
  for (const auto& [name, operation] : operations) {
    std::string call = c.call;
    // Reading the level belongs to get and writing it to set; breaking a call the operation does
    // not make would let it succeed. The other steps are common to both.
    bool applies = call == "GetMasterVolumeLevelScalar"   ? std::string(name) == "get"
                   : call == "SetMasterVolumeLevelScalar" ? std::string(name) == "set"
                                                          : true;
    if (!applies) continue;
    FakeAudioSystem system;
    // A starting level unlike the 0.25 that set asks for, so a change can be told from no change.
    system.microphone.level = 0.8f;
    if (c.no_interface) {
      system.hand_back_nothing(c.call);
    } else {
      system.fail(c.call, kVolumeCause);
    }
    auto status = operation(system);
    ASSERT_FALSE(status) << name << " " << c.call;
    EXPECT_EQ(status.error(), std::string(c.prefix) + cause) << name << " " << c.call;
    EXPECT_EQ(system.live_objects(), 0) << name << " " << c.call;
    EXPECT_EQ(system.apartment_depth(), 0) << name << " " << c.call;
    // Leaving is balanced with entering: none when entering failed.
    EXPECT_EQ(system.count("CoUninitialize"), call == "CoInitializeEx" ? 0 : 1);
    // The level changes only by a set that succeeded.
    bool level_set = std::string(name) == "set" && call == "GetMute";
    EXPECT_EQ(system.microphone.level, level_set ? 0.25f : 0.8f);
  }
}

// Only the endpoint lookup has its own prefix. The rows handing back nothing cover the three calls
// that yield an object.
INSTANTIATE_TEST_SUITE_P(
    Steps, MicrophoneVolumeFailure,
    ::testing::Values(VolumeFailure{"CoInitializeEx", false, kVolumeRefused},
                      VolumeFailure{"CoCreateInstance", false, kVolumeRefused},
                      VolumeFailure{"CoCreateInstance", true, kVolumeRefused},
                      VolumeFailure{"GetDefaultAudioEndpoint", false, kNoMicrophoneForVolume},
                      VolumeFailure{"GetDefaultAudioEndpoint", true, kNoMicrophoneForVolume},
                      VolumeFailure{"Activate(IAudioEndpointVolume)", false, kVolumeRefused},
                      VolumeFailure{"Activate(IAudioEndpointVolume)", true, kVolumeRefused},
                      VolumeFailure{"GetMasterVolumeLevelScalar", false, kVolumeRefused},
                      VolumeFailure{"SetMasterVolumeLevelScalar", false, kVolumeRefused},
                      VolumeFailure{"GetMute", false, kVolumeRefused}));

}  // namespace
}  // namespace trelvanix::graphics_capture
