#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "graphics_capture/annotation_overlay.hpp"
#include "yuv_pictures.hpp"

namespace trelvanix::graphics_capture {
namespace {

using platform::media::PicturePatch;
using platform::media::Scanlines;

// 150 × 86: the last column and row of tiles are 6 pixels, not 16.
constexpr uint32_t kWidth = 150;
constexpr uint32_t kHeight = 86;

AnnotationStroke stroke(std::vector<AnnotationPoint> points, double width, double opacity,
                        uint8_t red, uint8_t green, uint8_t blue) {
  AnnotationStroke s;
  s.points = std::move(points);
  s.width = width;
  s.opacity = opacity;
  s.red = red;
  s.green = green;
  s.blue = blue;
  return s;
}

// The point that lands on pixel (x, y).
AnnotationPoint at(uint32_t x, uint32_t y) {
  return {(x + 0.5) / (kWidth - 1), (y + 0.5) / (kHeight - 1)};
}

// A dot of radius 1 (five pixels: the centre and its four neighbours).
AnnotationStroke dot(uint32_t x, uint32_t y) {
  return stroke({at(x, y), at(x, y)}, 0.001, 1, 255, 0, 0);
}

struct Place {
  uint32_t x, y, width, height;
  bool operator==(const Place&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Place& p) {
  return out << p.width << "x" << p.height << "@" << p.x << "," << p.y;
}

// Only tiles holding a stroke pixel are patched, clipped at the picture's
// edges, the touched tiles side by side in a row of tiles joined into one.
TEST(StrokePatches, CoverTheTouchedTilesJoinedAlongTheirRow) {
  struct Case {
    const char* what;
    std::vector<AnnotationStroke> strokes;
    std::vector<Place> places;
  };
  const Case cases[] = {
      {"no strokes", {}, {}},
      {"inside one tile", {dot(24, 24)}, {{16, 16, 16, 16}}},
      // (15, 15) and its neighbours touch three of the four tiles at that corner.
      {"on a tile corner", {dot(15, 15)}, {{0, 0, 32, 16}, {0, 16, 16, 16}}},
      {"in the picture's corner", {dot(149, 85)}, {{144, 80, 6, 6}}},
      {"apart in a row", {dot(8, 40), dot(56, 40)}, {{0, 32, 16, 16}, {48, 32, 16, 16}}},
      {"side by side", {dot(8, 40), dot(24, 40), dot(40, 40)}, {{0, 32, 48, 16}}},
      {"along the top edge", {stroke({{0, 0}, {1, 0}}, 0.001, 1, 0, 0, 255)}, {{0, 0, 150, 16}}},
  };
  for (const auto& c : cases) {
    AnnotationOverlay overlay;
    for (const auto& s : c.strokes) rasterize_stroke(overlay, kWidth, kHeight, s);
    StrokePatches patches;
    patches.lay_out(overlay, kWidth, kHeight);
    std::vector<Place> places;
    uint64_t pixels = 0;
    for (const PicturePatch& p : patches.patches()) {
      places.push_back({p.x, p.y, p.width, p.height});
      pixels += uint64_t{p.width} * p.height;
    }
    EXPECT_EQ(places, c.places) << c.what;
    EXPECT_EQ(patches.pixels(), pixels) << c.what;
  }
}

// The point of the patches: the picture converted where it lies with its
// patches over it is, byte for byte, the picture blended whole in a copy of
// its own and converted. Strokes cross tile edges, run along and off the
// picture's edges, in widths of 3, 5 and 7 pixels, half and fully opaque
// and over each other; the rows lie top first at a pitch or bottom first.
TEST(StrokePatches, ConvertToTheBytesOfThePictureBlendedWhole) {
  AnnotationOverlay overlay;
  const AnnotationStroke strokes[] = {
      stroke({{0, 0}, {1, 1}}, 0.001, 1, 250, 10, 10),
      stroke({{0.05, 0.9}, {0.5, 0.2}, {1.2, 0.6}}, 0.02, 0.5, 10, 250, 10),
      stroke({{-0.1, 0.5}, {0.4, 1.1}}, 0.03, 0.7, 10, 10, 250),
      stroke({at(15, 15), at(16, 16), at(47, 15)}, 0.02, 0.35, 200, 200, 0),
      stroke({{1, 0}, {1, 1}}, 0.001, 1, 0, 200, 200),
      stroke({{0.3, 0.3}, {0.6, 0.3}}, 0.03, 0.5, 255, 255, 255),
  };
  for (const auto& s : strokes) rasterize_stroke(overlay, kWidth, kHeight, s);
  StrokePatches patches;
  patches.lay_out(overlay, kWidth, kHeight);
  ASSERT_FALSE(patches.patches().empty());
  ASSERT_LT(patches.pixels(), uint64_t{kWidth} * kHeight);

  constexpr size_t kRow = kWidth * 4, kPitch = kRow + 40;
  std::vector<uint8_t> top_first(kPitch * kHeight, 0x77);
  std::vector<uint8_t> bottom_first(kRow * kHeight);  // the bottom-up frame
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (size_t x = 0; x < kRow; ++x) {
      const auto value = static_cast<uint8_t>(x * 7 + y * 13 + (x / 4) * (y % 5));
      top_first[y * kPitch + x] = value;
      bottom_first[(kHeight - 1 - y) * kRow + x] = value;
    }
  }
  testing::YuvConverter converter(kWidth, kHeight);
  ASSERT_TRUE(converter);
  std::vector<uint8_t> blended = bottom_first;
  composite_overlay(blended, overlay);
  auto whole = converter.picture();
  ASSERT_TRUE(converter.encoder().convert(std::as_bytes(std::span(blended)), *whole));
  const std::vector<uint8_t> expected = testing::yuv_planes(*whole);

  const Scanlines orientations[] = {
      {reinterpret_cast<const std::byte*>(top_first.data()), ptrdiff_t(kPitch)},
      {reinterpret_cast<const std::byte*>(bottom_first.data() + (kHeight - 1) * kRow),
       -ptrdiff_t(kRow)},
  };
  for (const Scanlines& rows : orientations) {
    SCOPED_TRACE(rows.pitch > 0 ? "top first" : "bottom first");
    patches.blend(rows);
    auto patched = converter.picture();
    ASSERT_TRUE(converter.encoder().convert(rows, *patched));
    for (const PicturePatch& patch : patches.patches()) {
      ASSERT_TRUE(converter.encoder().convert(patch, *patched));
    }
    EXPECT_TRUE(testing::yuv_planes(*patched) == expected);
  }
}

}  // namespace
}  // namespace trelvanix::graphics_capture
