/*
 * Checks how a desktop's monitors become a list of capture sources. Each case fills a fake desktop
 * in enumeration order, calls enumerate_monitors and compares the entries. Numbers follow
 * enumeration while the list is sorted by position, so a monitor's number does not tell its place
 * in the list; the id carries the handle instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/desktop/fake_desktop.hpp"
#include "windows_sources/monitor_list.hpp"

namespace trelvanix::windows_sources {
namespace {

using fakes::DesktopRect;
using fakes::FakeDesktop;
using fakes::FakeMonitor;
using fakes::MonitorInfo;

// A rectangle is given by its edges, left, top, right, bottom: {-1280, -200, 0, 824} is 0 + 1280 =
// 1280 wide and 824 + 200 = 1024 high.
FakeMonitor monitor(int64_t handle, DesktopRect rect, bool primary = false) {
  return FakeMonitor{handle, MonitorInfo{rect, primary}};
}

std::vector<std::string> monitor_names(const std::vector<CaptureSourceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(MonitorList, NumbersInEnumerationOrderAndListsPrimaryThenLeftToRight) {
  FakeDesktop desktop;
  // The primary is enumerated second and uses up number 2 although its name does not show it, so
  // the third monitor is "Monitor 3". It is listed first, then the others by x: -1280 before 1920.
  desktop.monitors = {monitor(65537, {1920, 0, 3840, 1080}),
                      monitor(65539, {0, 0, 1920, 1080}, true),
                      monitor(65541, {-1280, -200, 0, 824})};
  auto list = enumerate_monitors(desktop);
  ASSERT_TRUE(list.has_value());
  const std::vector<CaptureSourceEntry> expected = {
      {.id = "monitor:65539",
       .kind = SourceKind::kMonitor,
       .name = "Monitor principal",
       .detail = "1920 \u00D7 1080",
       .x = 0,
       .y = 0,
       .width = 1920,
       .height = 1080,
       .primary = true},
      {.id = "monitor:65541",
       .kind = SourceKind::kMonitor,
       .name = "Monitor 3",
       .detail = "1280 \u00D7 1024",
       .x = -1280,
       .y = -200,
       .width = 1280,
       .height = 1024,
       .primary = false},
      {.id = "monitor:65537",
       .kind = SourceKind::kMonitor,
       .name = "Monitor 1",
       .detail = "1920 \u00D7 1080",
       .x = 1920,
       .y = 0,
       .width = 1920,
       .height = 1080,
       .primary = false},
  };
  EXPECT_EQ(*list, expected);
}

TEST(MonitorList, EqualXGoesByYThenByEnumerationOrder) {
  FakeDesktop desktop;
  // With no primary, position alone decides: handle 2 has the smallest y at x = -1920, handles 1
  // and 3 share a rectangle and keep their enumeration order, and handle 4 at x = 0 comes last.
  desktop.monitors = {monitor(1, {-1920, 0, 0, 1080}), monitor(2, {-1920, -1080, 0, 0}),
                      monitor(3, {-1920, 0, 0, 1080}), monitor(4, {0, 0, 1920, 1080})};
  auto list = enumerate_monitors(desktop);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(monitor_names(*list),
            (std::vector<std::string>{"Monitor 2", "Monitor 1", "Monitor 3", "Monitor 4"}));
}

TEST(MonitorList, UnreadableMonitorIsLeftOutAndTakesNoNumber) {
  FakeDesktop desktop;
  // Handle 2 has no readable information. Unlike a primary it uses up no number, so handle 3
  // becomes "Monitor 2".
  desktop.monitors = {monitor(1, {0, 0, 100, 100}, true), FakeMonitor{2, std::nullopt},
                      monitor(3, {100, 0, 200, 100})};
  auto list = enumerate_monitors(desktop);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(monitor_names(*list), (std::vector<std::string>{"Monitor principal", "Monitor 2"}));
  EXPECT_EQ((*list)[1].id, "monitor:3");
}

TEST(MonitorList, SizeThatIsNotPositiveReadsAsZero) {
  FakeDesktop desktop;
  // The width is 50 - 50 = 0 and the height 10 - 60 = -50; both must read as 0, and the monitor
  // stays in the list. The negative handle keeps its sign in the id.
  desktop.monitors = {monitor(-2, {50, 60, 50, 10})};
  auto list = enumerate_monitors(desktop);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].width, 0u);
  EXPECT_EQ((*list)[0].height, 0u);
  EXPECT_EQ((*list)[0].detail, "0 \u00D7 0");
  EXPECT_EQ((*list)[0].id, "monitor:-2");
}

TEST(MonitorList, EnumerationFailureDropsWhatWasCollected) {
  FakeDesktop desktop;
  desktop.monitors = {monitor(1, {0, 0, 100, 100}, true), monitor(2, {100, 0, 200, 100})};
  // The enumeration breaks off after one monitor; the caller must get the error, not a list of
  // one.
  desktop.monitors_fail_after = 1;
  auto list = enumerate_monitors(desktop);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "Não foi possível enumerar os monitores.");

  // No monitors at all is a success with an empty list. The failure setting is reset too, so that
  // only the empty desktop is tested.
  desktop.monitors.clear();
  desktop.monitors_fail_after.reset();
  list = enumerate_monitors(desktop);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace trelvanix::windows_sources
