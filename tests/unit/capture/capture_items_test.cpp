/*
 * Runs the capture set-up steps against a scripted fake platform and a fake clock: turning a
 * source id into a capture item, checking that capture is supported, creating the graphics device,
 * starting the runtime and converting UTF-16 names. A test queues failures or null results on a
 * platform call, runs the real function over them, then compares the error text, the call counts
 * and the recorded sleeps. No real time passes, so the retry waits can be checked exactly.
 */
#include <gtest/gtest.h>

#include "fakes/capture/fake_capture.hpp"
#include "graphics_capture/capture_items.hpp"

namespace trelvanix::graphics_capture {
namespace {

using namespace std::chrono_literals;
using fakes::capture::FakeCapturePlatform;
using fakes::capture::FakeClock;

// The failure code that is tried again after a wait. The other codes used below, such as
// 0x80004005, end the attempts at once.
constexpr uint32_t kTransient = 0x80070424;

// Members are built in the order they are declared: the clock must come before the platform that
// is built on it, and both before the backend. The aliases below reuse this fixture so that each
// group of tests has its own suite name.
struct Fixture : ::testing::Test {
  FakeClock clock;
  FakeCapturePlatform platform{clock};
  CaptureBackend backend{platform, clock};
};

using ResolveItem = Fixture;

// The number after the colon is a signed 64-bit handle. A leading plus is dropped, a minus is kept
// and the smallest int64 value is accepted. The two separate handle lists show that the kind picks
// which factory call is made.
TEST_F(ResolveItem, HandlesReachTheFactoryAsRead) {
  ASSERT_TRUE(resolve_capture_item(backend, SourceKind::kMonitor, "monitor:65537"));
  ASSERT_TRUE(resolve_capture_item(backend, SourceKind::kWindow, "window:-12"));
  ASSERT_TRUE(resolve_capture_item(backend, SourceKind::kWindow, "window:+42"));
  ASSERT_TRUE(resolve_capture_item(backend, SourceKind::kMonitor, "monitor:-9223372036854775808"));
  EXPECT_EQ(platform.monitor_handles,
            (std::vector<int64_t>{65537, std::numeric_limits<int64_t>::min()}));
  EXPECT_EQ(platform.window_handles, (std::vector<int64_t>{-12, 42}));
}

TEST_F(ResolveItem, RefusesIdsWithTheirTexts) {
  const std::string mismatch = "O identificador da fonte não corresponde ao tipo selecionado.";
  const std::string invalid = "O identificador da fonte é inválido.";
  const std::string empty = "O identificador da fonte está vazio.";
  const std::string no_handle = "O tipo de fonte não possui um identificador do sistema.";
  // The kind is judged first: a region is refused with no_handle even for a well-formed
  // "monitor:5". Next comes the prefix, which is case-sensitive and needs its colon, so plain
  // "monitor" is a mismatch. Then the number: one optional sign and decimal digits without spaces,
  // within int64, so 9223372036854775808 is one too many. Last, zero with any sign counts as
  // empty.
  const struct {
    SourceKind kind;
    std::string id;
    std::string text;
  } cases[] = {
      {SourceKind::kMonitor, "window:5", mismatch},
      {SourceKind::kWindow, "monitor:5", mismatch},
      {SourceKind::kMonitor, "Monitor:5", mismatch},
      {SourceKind::kMonitor, "monitor", mismatch},
      {SourceKind::kWindow, "", mismatch},
      {SourceKind::kMonitor, "monitor:", invalid},
      {SourceKind::kMonitor, "monitor:+", invalid},
      {SourceKind::kMonitor, "monitor:-", invalid},
      {SourceKind::kMonitor, "monitor: 5", invalid},
      {SourceKind::kMonitor, "monitor:5 ", invalid},
      {SourceKind::kMonitor, "monitor:12a", invalid},
      {SourceKind::kMonitor, "monitor:+-5", invalid},
      {SourceKind::kMonitor, "monitor:0x10", invalid},
      {SourceKind::kMonitor, "monitor:9223372036854775808", invalid},
      {SourceKind::kMonitor, "monitor:-9223372036854775809", invalid},
      {SourceKind::kWindow, "window:0", empty},
      {SourceKind::kWindow, "window:+0", empty},
      {SourceKind::kWindow, "window:-0", empty},
      {SourceKind::kRegion, "monitor:5", no_handle},
      {SourceKind::kPresentation, "nonsense", no_handle},
  };
  for (const auto& c : cases) {
    auto item = resolve_capture_item(backend, c.kind, c.id);
    ASSERT_FALSE(item) << c.id;
    EXPECT_EQ(item.error(), c.text) << c.id;
  }
  // None of them reached the platform.
  EXPECT_EQ(platform.interop.calls(), 0);
}

// A null result from a call that succeeded is reported like a failure, with the code 0x80004003,
// whether it is the factory or the item that is null. None of these three refusals is retried,
// hence the empty list of sleeps at the end.
TEST_F(ResolveItem, PlatformRefusalsBecomeTheCaptureText) {
  platform.create_item.fail(0x80070578);
  auto item = resolve_capture_item(backend, SourceKind::kWindow, "window:-12");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), "O sistema recusou a operação de captura: Falha simulada (0x80070578)");

  platform.create_item.null();
  item = resolve_capture_item(backend, SourceKind::kWindow, "window:7");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(),
            "O sistema recusou a operação de captura: Ponteiro inválido (0x80004003)");

  platform.interop.null();
  item = resolve_capture_item(backend, SourceKind::kWindow, "window:7");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(),
            "O sistema recusou a operação de captura: Ponteiro inválido (0x80004003)");
  EXPECT_TRUE(clock.sleeps.empty());
}

using RetryRule = Fixture;

// Eight attempts have seven waits between them, each 100 ms longer than the one before. There is
// no wait after the last attempt, so an eighth entry in the list would mean a pointless delay
// before the error.
TEST_F(RetryRule, SupportCheckSleepsOneToSevenTenthsThenGivesUp) {
  platform.supported.fail(kTransient, 8);
  auto checked = ensure_capture_supported(backend);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "O sistema recusou a operação de captura: Falha simulada (0x80070424)");
  EXPECT_EQ(platform.supported.calls(), 8);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{100ms, 200ms, 300ms, 400ms, 500ms,
                                                                 600ms, 700ms}));
}

// The script holds two failures and the call after them succeeds: 100 ms + 200 ms = 300 ms.
TEST_F(RetryRule, SuccessAtTheThirdTryHasSlept300ms) {
  platform.supported.fail(kTransient, 2);
  EXPECT_TRUE(ensure_capture_supported(backend));
  EXPECT_EQ(clock.slept(), 300ms);
  EXPECT_EQ(platform.supported.calls(), 3);
}

// The code is looked at afresh after each attempt. The first failure earns its 100 ms wait, the
// second is of another kind and becomes the answer, with six attempts still unused.
TEST_F(RetryRule, OtherFailuresEndAtOnce) {
  platform.supported.fail(kTransient).fail(0x80004005);
  auto checked = ensure_capture_supported(backend);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "O sistema recusou a operação de captura: Falha simulada (0x80004005)");
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{100ms}));
}

// The two calls do not share a budget of attempts. Three factory failures cost 100 + 200 + 300 =
// 600 ms, then the item starts again at 100 ms and its seven failures cost 2800 ms.
TEST_F(RetryRule, FactoryAndItemAreRetriedEachOnTheirOwn) {
  platform.interop.fail(kTransient, 3);
  platform.create_item.fail(kTransient, 7);
  ASSERT_TRUE(resolve_capture_item(backend, SourceKind::kMonitor, "monitor:3"));
  EXPECT_EQ(platform.interop.calls(), 4);
  EXPECT_EQ(platform.create_item.calls(), 8);
  EXPECT_EQ(clock.slept(), 600ms + 2800ms);

  platform.create_item.fail(kTransient, 8);
  // Cleared so that slept() covers the second call alone. This time the factory succeeds at once,
  // and the item uses up all eight attempts.
  clock.sleeps.clear();
  auto item = resolve_capture_item(backend, SourceKind::kMonitor, "monitor:3");
  ASSERT_FALSE(item);
  EXPECT_NE(item.error().find("(0x80070424)"), std::string::npos);
  EXPECT_EQ(clock.slept(), 2800ms);
}

// Here the check itself succeeds and answers no, which is different from a failing check: the user
// gets advice instead of an error code.
TEST_F(RetryRule, UnsupportedSystemHasItsOwnText) {
  platform.supported_answer = false;
  auto checked = ensure_capture_supported(backend);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "A captura de tela do sistema não está disponível neste computador. Atualize o "
            "sistema para uma versão que a ofereça.");
}

using CaptureDeviceCreation = Fixture;

TEST_F(CaptureDeviceCreation, AsksForOneHardwareBgraDevice) {
  auto device = create_capture_device(platform);
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->winrt_device && device->device && device->context);
  ASSERT_TRUE(platform.device_params);
  EXPECT_EQ(platform.device_params->driver_type, pc::DriverType::kHardware);
  EXPECT_EQ(platform.device_params->flags, 0x20u);
  EXPECT_EQ(platform.device_params->sdk_version, 7u);
  // A single feature level is offered, so there is none to fall back to.
  EXPECT_EQ(platform.device_feature_levels, (std::vector<uint32_t>{0xB000}));
}

// A queued failure is used up by one call. Each new call therefore gets past the step that failed
// before and reaches the one scripted next. A null device has a text of its own, while the later
// steps report null as 0x80004003.
TEST_F(CaptureDeviceCreation, EachStepFailsWithItsText) {
  const std::string refused = "O sistema recusou a operação de captura: ";
  platform.device.fail(0x887A0004);
  EXPECT_EQ(create_capture_device(platform).error(), refused + "Falha simulada (0x887A0004)");
  EXPECT_EQ(platform.device.calls(), 1);  // no second attempt
  platform.device.null();
  EXPECT_EQ(create_capture_device(platform).error(),
            "O sistema não retornou um dispositivo gráfico.");
  platform.the_device->dxgi.fail(0x80004002);
  EXPECT_EQ(create_capture_device(platform).error(), refused + "Falha simulada (0x80004002)");
  platform.the_device->dxgi.null();
  EXPECT_EQ(create_capture_device(platform).error(), refused + "Ponteiro inválido (0x80004003)");
  platform.direct3d_device.fail(0x80004005);
  EXPECT_EQ(create_capture_device(platform).error(), refused + "Falha simulada (0x80004005)");
  platform.direct3d_device.null();
  EXPECT_EQ(create_capture_device(platform).error(), refused + "Ponteiro inválido (0x80004003)");
  platform.the_device->context_missing = true;
  EXPECT_EQ(create_capture_device(platform).error(), refused + "Ponteiro inválido (0x80004003)");
}

// The inner blocks end the life of the runtime object before the counter is read. A failed start
// leaves nothing to undo, and a moved-from object must not undo the start a second time, so the
// total stays at one.
TEST(WindowsRuntime, FailureIsTheCaptureTextAndNeedsNoUninitialise) {
  FakeClock clock;
  FakeCapturePlatform platform{clock};
  platform.ro_initialize_script.fail(0x80010106);
  {
    auto runtime = init_windows_runtime(platform);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error(),
              "O sistema recusou a operação de captura: Falha simulada (0x80010106)");
  }
  EXPECT_EQ(platform.ro_uninitialized, 0);
  {
    auto runtime = init_windows_runtime(platform);
    ASSERT_TRUE(runtime);
    auto moved = std::move(*runtime);
  }
  EXPECT_EQ(platform.ro_uninitialized, 1);
}

TEST(HstringToString, ConvertsUtf16AndReplacesUnpairedSurrogates) {
  EXPECT_EQ(hstring_to_string(u""), "");
  EXPECT_EQ(hstring_to_string(u"Tela 1"), "Tela 1");
  EXPECT_EQ(hstring_to_string(u"Apresentação — 1"), "Apresentação — 1");
  EXPECT_EQ(hstring_to_string(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // The high surrogate is followed by a plain letter: it alone is replaced by U+FFFD and the
  // letter is kept. The expected literal is split because "b" would otherwise be read as part of
  // the hex escape.
  EXPECT_EQ(hstring_to_string(std::u16string{u'a', char16_t(0xD83D), u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  // Both halves are present but in the wrong order, so they form no pair and each is replaced
  // separately.
  EXPECT_EQ(hstring_to_string(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace trelvanix::graphics_capture
