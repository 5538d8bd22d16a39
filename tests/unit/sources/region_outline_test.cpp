/*
 * Checks how a fractional crop of a monitor becomes four thin line windows around it, first as
 * plain geometry and then through a RegionOutline that drives a fake window backend. The fixture
 * hands its fake to the outline and keeps access to it, so tests can read what was created, placed
 * or hidden from the fake's own records. Failures are injected by setting a field of the fake
 * before a call, and the returned text is compared whole.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/desktop/fake_line_windows.hpp"
#include "windows_sources/region_outline.hpp"

namespace trelvanix::windows_sources {
namespace {

CaptureSourceEntry monitor(std::string id, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  return CaptureSourceEntry{std::move(id), SourceKind::kMonitor, "Monitor", "", x, y, w, h, false};
}

TEST(RegionOutlineGeometry, LinesLieJustOutsideTheCrop) {
  using L = std::array<LineRect, 4>;
  const auto m = monitor("monitor:1", 0, 0, 1920, 1080);
  // The rectangles come as top, right, bottom, left, each 2 px thick. For the full crop the top
  // line sits at y = 0 - 2 and the right one at x = 0 + 1920, so no line covers a pixel of the
  // crop.
  EXPECT_EQ(region_outline_geometry(m, {0, 0, 1, 1}),
            (L{{{0, -2, 1920, 2}, {1920, 0, 2, 1080}, {0, 1080, 1920, 2}, {-2, 0, 2, 1080}}}));
  // The monitor's origin is added after scaling: left is -1920 + 0.25 * 1920 = -1440 and top is
  // 0.5 * 1080 = 540. With a 960 x 270 crop the right line lands at -480, the bottom one at 810
  // and the left one at -1442.
  EXPECT_EQ(
      region_outline_geometry(monitor("m", -1920, 0, 1920, 1080), {0.25, 0.5, 0.5, 0.25}),
      (L{{{-1440, 538, 960, 2}, {-480, 540, 2, 270}, {-1440, 810, 960, 2}, {-1442, 540, 2, 270}}}));
  // Lines never shorter than 16 px; crops wider than the monitor are cut to it.
  auto tiny = region_outline_geometry(m, {0.5, 0.5, 0.001, 5});
  // 0.001 * 1920 is about 2 px, which is raised to the minimum.
  EXPECT_EQ(tiny[0].width, 16u);
  // 5 * 1080 is cut to the monitor's full height, even though this crop starts half way down.
  EXPECT_EQ(tiny[1].height, 1080u);
  // x clamped into 0..1.
  EXPECT_EQ(region_outline_geometry(m, {-0.5, 0, 0.5, 0.5})[0].x, 0);
  EXPECT_EQ(region_outline_geometry(m, {3, 0, 0.5, 0.5})[0].x, 1920);
  // Half away from zero: 0.5 of 3 px is 2.
  EXPECT_EQ(region_outline_geometry(monitor("m", 0, 0, 100, 3), {0, 0.5, 1, 0.1})[1].y, 2);
  // Far edges saturate instead of wrapping.
  auto far = region_outline_geometry(
      monitor("m", std::numeric_limits<int32_t>::max() - 10, 0, 100, 100), {1, 0, 1, 1});
  // An x of 1 puts the left edge 100 px past max - 10, which int32_t cannot hold.
  EXPECT_EQ(far[1].x, std::numeric_limits<int32_t>::max());
}

class RegionOutlineTest : public ::testing::Test {
 protected:
  fakes::FakeLineWindows windows_;
  // Must stay declared after windows_: members are built in order and destroyed in reverse, so the
  // outline does not outlive the fake it works on.
  RegionOutline outline_{windows_};
  std::vector<CaptureSourceEntry> monitors_{monitor("monitor:5", 0, 0, 1920, 1080),
                                            monitor("monitor:9", 1920, 0, 1280, 1024)};
};

TEST_F(RegionOutlineTest, ShowCreatesOnceThenMovesAndHideHides) {
  // Hiding before any show succeeds with false, meaning that there was nothing to hide.
  EXPECT_EQ(*outline_.hide(), false);
  ASSERT_TRUE(outline_.show("monitor:9", {0, 0, 0.5, 0.5}, monitors_));
  ASSERT_EQ(windows_.order.size(), 4u);
  // `order` holds the handles as they were created, so index 0 is the top line.
  EXPECT_EQ(windows_.lines[windows_.order[0]].x, 1920);
  EXPECT_EQ(windows_.lines[windows_.order[0]].width, 640u);
  for (auto h : windows_.order) EXPECT_TRUE(windows_.lines[h].shown);
  ASSERT_TRUE(outline_.show("monitor:5", {0.5, 0.5, 0.25, 0.25}, monitors_));
  EXPECT_EQ(windows_.creates, 4);  // reused
  EXPECT_EQ(windows_.registrations, 1);
  // Index 3 is the left line: 0.5 * 1920 = 960, less its 2 px thickness.
  EXPECT_EQ(windows_.lines[windows_.order[3]].x, 958);
  EXPECT_EQ(*outline_.hide(), true);
  for (auto h : windows_.order) EXPECT_FALSE(windows_.lines[h].shown);
}

TEST_F(RegionOutlineTest, Refusals) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(outline_.show("monitor:7", {0, 0, 1, 1}, monitors_).error(),
            "O monitor da área selecionada não foi encontrado.");
  for (CaptureCrop crop :
       {CaptureCrop{0, 0, 0, 1}, CaptureCrop{0, 0, 1, -1}, CaptureCrop{nan, 0, 1, 1},
        CaptureCrop{0, inf, 1, 1}, CaptureCrop{0, 0, nan, 1}, CaptureCrop{0, 0, 1, inf}}) {
    EXPECT_EQ(outline_.show("monitor:5", crop, monitors_).error(),
              "A área selecionada possui coordenadas inválidas.");
  }
  EXPECT_EQ(windows_.creates, 0);

  windows_.module_failure = 0x80070005;
  EXPECT_EQ(outline_.show("monitor:5", {0, 0, 1, 1}, monitors_).error(),
            "Não foi possível obter a instância do Trelvanix: Falha simulada (0x80070005)");
  windows_.module_failure = 0;  // reported without a code: goes on
  EXPECT_TRUE(outline_.show("monitor:5", {0, 0, 1, 1}, monitors_));
}

TEST_F(RegionOutlineTest, CreationAndPlacementFailures) {
  windows_.create_failure = 0x80004005;
  // Counted from zero: the third create fails.
  windows_.create_failure_at = 2;
  EXPECT_EQ(outline_.show("monitor:5", {0, 0, 1, 1}, monitors_).error(),
            "Não foi possível criar a linha da área: Falha simulada (0x80004005)");
  EXPECT_EQ(windows_.order.size(), 2u);  // the first two were made and shown
  EXPECT_TRUE(windows_.lines[windows_.order[1]].shown);
  windows_.create_failure.reset();
  // Showing again fills only the empty slots, hence four handles in total and not six.
  ASSERT_TRUE(outline_.show("monitor:5", {0, 0, 1, 1}, monitors_));
  EXPECT_EQ(windows_.order.size(), 4u);

  windows_.place_failure = 0x80070578;
  EXPECT_EQ(outline_.show("monitor:5", {0, 0, 1, 1}, monitors_).error(),
            "Não foi possível posicionar a linha da área: Falha simulada (0x80070578)");

  // A create failing without a code leaves the slot empty and goes on.
  fakes::FakeLineWindows quiet;
  quiet.create_failure = 0;
  RegionOutline outline(quiet);
  EXPECT_TRUE(outline.show("monitor:5", {0, 0, 1, 1}, monitors_));
  // The show reported success, but with no slot filled there is nothing to hide.
  EXPECT_EQ(*outline.hide(), false);
}

TEST_F(RegionOutlineTest, PoisonedTable) {
  outline_.poison_for_test();
  EXPECT_EQ(outline_.show("monitor:5", {0, 0, 1, 1}, monitors_).error(),
            "O contorno da área está indisponível.");
  EXPECT_EQ(outline_.hide().error(), "O contorno da área está indisponível.");
}

}  // namespace
}  // namespace trelvanix::windows_sources
