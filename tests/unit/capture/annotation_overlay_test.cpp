#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "graphics_capture/annotation_overlay.hpp"
#include "yuv_pictures.hpp"

namespace trelvanix::graphics_capture {
namespace {

AnnotationStroke stroke(std::vector<AnnotationPoint> points, double width, double opacity = 1,
                        uint8_t red = 200, uint8_t green = 100, uint8_t blue = 50) {
  AnnotationStroke s;
  s.points = std::move(points);
  s.width = width;
  s.opacity = opacity;
  s.red = red;
  s.green = green;
  s.blue = blue;
  return s;
}

uint64_t offset_of(uint32_t width, uint32_t height, uint32_t x, uint32_t y) {
  return (uint64_t(height - 1 - y) * width + x) * 4;
}

TEST(StrokeRadius, FractionOfTheShorterSideWithinLimits) {
  EXPECT_EQ(stroke_radius(1280, 720, 0.01), 7);
  EXPECT_EQ(stroke_radius(1280, 720, 0.5), 58);
  EXPECT_EQ(stroke_radius(1280, 720, 0), 1);
  EXPECT_EQ(stroke_radius(720, 1280, 0.01), 7);
  EXPECT_EQ(stroke_radius(2, 2, 0.08), 1);
}

TEST(RasterizeStroke, DiscsCoverThePixelsWithinTheRadius) {
  // Two equal points: a single disc at the point.
  for (auto [width, count] : {std::pair{1.0 / 100, 5u}, std::pair{2.0 / 100, 13u}}) {
    AnnotationOverlay overlay;
    rasterize_stroke(overlay, 100, 100, stroke({{0.5, 0.5}, {0.5, 0.5}}, width));
    EXPECT_EQ(overlay.size(), count);
    EXPECT_TRUE(overlay.find(offset_of(100, 100, 49, 49)));
  }
}

TEST(RasterizeStroke, FewerThanTwoPointsDrawNothing) {
  AnnotationOverlay overlay;
  rasterize_stroke(overlay, 100, 100, stroke({}, 0.05));
  rasterize_stroke(overlay, 100, 100, stroke({{0.5, 0.5}}, 0.05));
  EXPECT_TRUE(overlay.empty());
}

TEST(RasterizeStroke, CornerToCornerCoversTheWholeDiagonalWithoutGaps) {
  AnnotationOverlay overlay;
  rasterize_stroke(overlay, 1280, 720, stroke({{0, 0}, {1, 1}}, 0.01));
  // The top-left pixel is the start of the buffer's last row.
  const OverlayPixel* corner = overlay.find(uint64_t(719) * 1280 * 4);
  ASSERT_TRUE(corner);
  EXPECT_EQ(*corner, (OverlayPixel{1.0, 50, 100, 200}));
  EXPECT_TRUE(overlay.find(offset_of(1280, 720, 1279, 719)));
  // Every pixel of the line itself, and its neighbours across it.
  for (uint32_t x = 0; x < 1280; ++x) {
    const uint32_t y = uint32_t(uint64_t(x) * 719 / 1279);
    ASSERT_TRUE(overlay.find(offset_of(1280, 720, x, y))) << x;
    if (y >= 3) {
      ASSERT_TRUE(overlay.find(offset_of(1280, 720, x, y - 3))) << x;
    }
  }
  EXPECT_FALSE(overlay.find(offset_of(1280, 720, 1279, 0)));
}

TEST(RasterizeStroke, PointsOutsideTheFrameAreDrawnAtItsEdgeAndDiscsClipped) {
  AnnotationOverlay overlay;
  rasterize_stroke(overlay, 200, 100, stroke({{-0.2, 1.7}, {-0.2, 1.7}}, 0.05));
  // r = 5 at the bottom-left corner: only the quarter disc inside the frame.
  uint32_t quarter = 0;
  for (int i = 0; i <= 5; ++i) {
    for (int j = 0; j <= 5; ++j) quarter += i * i + j * j <= 25;
  }
  EXPECT_EQ(overlay.size(), quarter);
  EXPECT_TRUE(overlay.find(offset_of(200, 100, 0, 99)));
  for (const auto& run : overlay.runs()) EXPECT_LE(run.pixel + run.pixels, 200u * 100);
}

TEST(RasterizeStroke, OpacityIsLimitedAndTheLaterStrokeWins) {
  AnnotationOverlay overlay;
  rasterize_stroke(overlay, 100, 100, stroke({{0, 0.5}, {1, 0.5}}, 0.02, 0.0, 255, 0, 0));
  rasterize_stroke(overlay, 100, 100, stroke({{0.5, 0}, {0.5, 1}}, 0.02, 2.5, 0, 0, 255));
  const OverlayPixel* crossing = overlay.find(offset_of(100, 100, 49, 49));
  ASSERT_TRUE(crossing);
  EXPECT_EQ(*crossing, (OverlayPixel{1.0, 255, 0, 0}));
  const OverlayPixel* first = overlay.find(offset_of(100, 100, 10, 49));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (OverlayPixel{0.05, 0, 0, 255}));
}

// The map of covered pixels as first described: a disc of map entries every
// `radius` steps along each segment, the later entry over the earlier.
std::map<uint64_t, OverlayPixel> reference_map(uint32_t w, uint32_t h,
                                               const std::vector<AnnotationStroke>& strokes) {
  std::map<uint64_t, OverlayPixel> map;
  for (const auto& s : strokes) {
    if (s.points.size() < 2) continue;
    const int64_t r = stroke_radius(w, h, s.width);
    const OverlayPixel pixel{std::clamp(s.opacity, 0.05, 1.0), s.blue, s.green, s.red};
    auto to_pixel = [&](const AnnotationPoint& p) {
      return std::pair<int64_t, int64_t>{int64_t(std::clamp(p.x, 0.0, 1.0) * (w - 1.0)),
                                         int64_t(std::clamp(p.y, 0.0, 1.0) * (h - 1.0))};
    };
    for (size_t i = 0; i + 1 < s.points.size(); ++i) {
      auto [x, y] = to_pixel(s.points[i]);
      const auto [x1, y1] = to_pixel(s.points[i + 1]);
      const int64_t dx = std::llabs(x1 - x), dy = -std::llabs(y1 - y);
      const int64_t sx = x1 > x ? 1 : -1, sy = y1 > y ? 1 : -1;
      int64_t err = dx + dy;
      for (int64_t k = 0;; ++k) {
        const bool end = x == x1 && y == y1;
        if (k % r == 0 || end) {
          for (int64_t j = -r; j <= r; ++j) {
            for (int64_t c = -r; c <= r; ++c) {
              const int64_t px = x + c, py = y + j;
              if (c * c + j * j > r * r || px < 0 || py < 0 || px >= w || py >= h) continue;
              map[offset_of(w, h, uint32_t(px), uint32_t(py))] = pixel;
            }
          }
        }
        if (end) break;
        const int64_t e2 = 2 * err;
        if (e2 >= dy) err += dy, x += sx;
        if (e2 <= dx) err += dx, y += sy;
      }
    }
  }
  return map;
}

// Random strokes of every width, opacity and colour, over and off the frame,
// rasterised whole or in slices of any size: every pixel holds what the map
// holds, and a frame is blended to the same bytes as the formula over the map.
TEST(RasterizeStroke, TheLayerHoldsWhatTheMapOfDiscsHolds) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(-0.2, 1.2), width(0, 0.1), opacity(-0.5, 1.5);
  std::uniform_int_distribution<int> byte(0, 255), points(0, 12), colour(0, 2);
  const uint8_t palette[3][3] = {{255, 0, 0}, {10, 200, 30}, {0, 0, 255}};
  for (auto [w, h] : {std::pair{97u, 61u}, std::pair{160u, 90u}, std::pair{2u, 2u}}) {
    for (size_t slice : {size_t(0), size_t(1), size_t(57), size_t(5000)}) {
      std::vector<AnnotationStroke> strokes;
      for (int n = 0; n < 8; ++n) {
        std::vector<AnnotationPoint> at(size_t(points(random)));
        for (auto& p : at) p = {coordinate(random), coordinate(random)};
        const auto& c = palette[colour(random)];
        // Few opacities, so inks are shared between strokes.
        strokes.push_back(
            stroke(at, width(random), n % 3 == 0 ? 0.5 : opacity(random), c[0], c[1], c[2]));
      }
      AnnotationOverlay overlay;
      if (slice == 0) {
        for (const auto& s : strokes) rasterize_stroke(overlay, w, h, s);
      } else {
        for (const auto& s : strokes) overlay.add_stroke(w, h, s);
        size_t rounds = 0;
        while (overlay.advance(slice)) ASSERT_LT(++rounds, 10'000'000u);
      }
      const auto map = reference_map(w, h, strokes);
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " slices of " << slice);
      ASSERT_EQ(overlay.size(), map.size());
      for (uint64_t offset = 0; offset < uint64_t{w} * h * 4; offset += 4) {
        const OverlayPixel* got = overlay.find(offset);
        const auto want = map.find(offset);
        ASSERT_EQ(got != nullptr, want != map.end()) << offset;
        if (got) {
          ASSERT_EQ(*got, want->second) << offset;
        }
      }
      std::vector<uint8_t> frame(size_t{w} * h * 4), expected;
      for (auto& b : frame) b = uint8_t(byte(random));
      expected = frame;
      for (const auto& [offset, p] : map) {
        const uint8_t colour_bytes[3] = {p.blue, p.green, p.red};
        for (int c = 0; c < 3; ++c) {
          const double v = expected[offset + c] * (1.0 - p.alpha) + colour_bytes[c] * p.alpha;
          expected[offset + c] = uint8_t(std::clamp(v, 0.0, 255.0));
        }
      }
      composite_overlay(frame, overlay);
      ASSERT_TRUE(frame == expected);
    }
  }
}

// A queued stroke shows only once all its slices are done, strokes show in
// the order they came, and a clear drops what was still queued.
TEST(RasterizeStroke, SlicedStrokesShowWholeInTheirOrder) {
  const AnnotationStroke red = stroke({{0, 0.5}, {1, 0.5}}, 0.05, 1, 255, 0, 0);
  const AnnotationStroke blue = stroke({{0.5, 0}, {0.5, 1}}, 0.05, 1, 0, 0, 255);
  AnnotationOverlay overlay;
  overlay.add_stroke(100, 100, red);
  overlay.add_stroke(100, 100, blue);
  const uint64_t before = overlay.version();
  std::vector<uint8_t> grey(100 * 100 * 4, 128);
  int shown = 0;
  uint64_t seen = before;
  while (overlay.advance(100)) {
    if (overlay.version() == seen) {
      ASSERT_TRUE(overlay.empty() || shown > 0) << "a stroke showed before it was done";
      continue;
    }
    seen = overlay.version();
    ++shown;
    // After the first stroke alone: red across, nothing blue yet.
    const OverlayPixel* centre = overlay.find(offset_of(100, 100, 50, 50));
    ASSERT_TRUE(centre);
    EXPECT_EQ(centre->red, 255);
    std::vector<uint8_t> frame = grey;
    composite_overlay(frame, overlay);
    EXPECT_EQ(frame[offset_of(100, 100, 50, 10)], 128) << "the blue stroke is not done yet";
    EXPECT_EQ(frame[offset_of(100, 100, 50, 50) + 2], 255);
  }
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(overlay.version(), before + 2);
  EXPECT_EQ(overlay.find(offset_of(100, 100, 50, 50))->blue, 255);  // the later wins

  overlay.add_stroke(100, 100, red);
  overlay.advance(10);
  overlay.clear();
  EXPECT_FALSE(overlay.pending());
  EXPECT_TRUE(overlay.empty());
  EXPECT_EQ(overlay.size(), 0u);
  std::vector<uint8_t> frame = grey;
  composite_overlay(frame, overlay);
  EXPECT_TRUE(frame == grey);
}

TEST(CompositeOverlay, BlendsColourBytesAndKeepsAlpha) {
  AnnotationOverlay overlay;
  overlay.set(0, OverlayPixel{0.5, 200, 200, 200});
  overlay.set(4, OverlayPixel{0.05, 255, 255, 255});
  overlay.set(8, OverlayPixel{1.0, 1, 2, 3});
  std::vector<uint8_t> frame = {100, 100, 100, 77, 0, 0, 0, 66, 9, 9, 9, 9};
  composite_overlay(frame, overlay);
  EXPECT_EQ(frame, (std::vector<uint8_t>{150, 150, 150, 77, 12, 12, 12, 66, 1, 2, 3, 9}));
}

// The blend tables give every byte value what the double-precision formula
// gives, for opacities whose products round near a whole number, and a pixel
// set again with another colour or opacity takes the new one.
TEST(CompositeOverlay, EveryByteValueBlendsAsTheFormula) {
  const double alphas[] = {0.05, 0.1, 0.3, 1.0 / 3, 0.5, 0.7, 0.99, 1.0};
  const OverlayPixel colours[] = {{0, 0, 0, 0}, {0, 255, 128, 7}, {0, 33, 200, 255}};
  for (double alpha : alphas) {
    for (OverlayPixel pixel : colours) {
      pixel.alpha = alpha;
      AnnotationOverlay overlay;
      std::vector<uint8_t> frame(256 * 4);
      for (uint32_t v = 0; v < 256; ++v) {
        overlay.set(uint64_t(v) * 4, pixel);
        frame[v * 4] = frame[v * 4 + 1] = frame[v * 4 + 2] = uint8_t(v);
        frame[v * 4 + 3] = 200;
      }
      composite_overlay(frame, overlay);
      const uint8_t colour[3] = {pixel.blue, pixel.green, pixel.red};
      for (uint32_t v = 0; v < 256; ++v) {
        for (int c = 0; c < 3; ++c) {
          const double expected = double(v) * (1.0 - alpha) + double(colour[c]) * alpha;
          ASSERT_EQ(frame[v * 4 + c], uint8_t(std::clamp(expected, 0.0, 255.0)))
              << "alpha " << alpha << " byte " << v << " channel " << c;
        }
        ASSERT_EQ(frame[v * 4 + 3], 200);
      }
    }
  }
  AnnotationOverlay overlay;
  overlay.set(0, OverlayPixel{0.5, 200, 200, 200});
  std::vector<uint8_t> frame = {100, 100, 100, 0};
  composite_overlay(frame, overlay);
  overlay.set(0, OverlayPixel{1.0, 9, 8, 7});  // a later stroke over the same pixel
  frame = {100, 100, 100, 0};
  composite_overlay(frame, overlay);
  EXPECT_EQ(frame, (std::vector<uint8_t>{9, 8, 7, 0}));
}

TEST(CompositeOverlay, SkipsEntriesBeyondTheFrameAndNothingAfterClear) {
  AnnotationOverlay overlay;
  rasterize_stroke(overlay, 100, 100, stroke({{0, 0}, {1, 1}}, 0.05));
  // A frame that has become smaller than the strokes' size.
  std::vector<uint8_t> small(50 * 50 * 4, 10);
  composite_overlay(small, overlay);
  EXPECT_EQ(small.size(), 50u * 50 * 4);
  EXPECT_NE(small, std::vector<uint8_t>(50 * 50 * 4, 10));  // the entries inside it blended
  std::vector<uint8_t> tail = {0, 0, 0, 0, 0, 0};
  AnnotationOverlay edge;
  edge.set(4, OverlayPixel{1.0, 1, 1, 1});  // offset + 2 == length: skipped
  composite_overlay(tail, edge);
  EXPECT_EQ(tail, (std::vector<uint8_t>(6, 0)));

  std::vector<uint8_t> frame(100 * 100 * 4, 10);
  overlay.clear();
  EXPECT_TRUE(overlay.empty());
  composite_overlay(frame, overlay);
  EXPECT_EQ(frame, std::vector<uint8_t>(100 * 100 * 4, 10));
}

using platform::media::PicturePatch;
using platform::media::Scanlines;

// 150 × 86: the last column and row of stroke tiles are 6 pixels, not 16.
constexpr uint32_t kWidth = 150;
constexpr uint32_t kHeight = 86;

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
