#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "fakes/capture/fake_capture.hpp"
#include "graphics_capture/frame_scaler.hpp"
#include "platform/capture/cpu_device.hpp"
#include "platform/capture/plane_scaler.hpp"

// The CPU device of the real back-end, with its libyuv video processor.
namespace trelvanix::graphics_capture {
namespace {

using pc::CpuDevice;
using pc::CpuTexture;

struct Colour {
  uint8_t b, g, r, a;
};

std::shared_ptr<CpuTexture> painted(CpuDevice& device, uint32_t width, uint32_t height, Colour left,
                                    Colour right) {
  pc::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  auto texture = std::dynamic_pointer_cast<CpuTexture>(*device.create_texture_2d(desc));
  pc::PixelStore& pixels = texture->writable();
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const Colour& c = x < width / 2 ? left : right;
      std::memcpy(pixels.data() + size_t(y) * pixels.row_pitch() + size_t(x) * 4, &c, 4);
    }
  }
  return texture;
}

Colour at(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height, uint32_t x,
          uint32_t y) {
  Colour c;
  std::memcpy(&c, frame.data() + (size_t(height - 1 - y) * width + x) * 4, 4);
  return c;
}

void expect_near(Colour actual, Colour expected, int tolerance, const char* where) {
  EXPECT_NEAR(actual.b, expected.b, tolerance) << where;
  EXPECT_NEAR(actual.g, expected.g, tolerance) << where;
  EXPECT_NEAR(actual.r, expected.r, tolerance) << where;
}

struct CpuDeviceScaling : ::testing::Test {
  std::shared_ptr<CpuDevice> device = CpuDevice::create();
  std::optional<FrameScaler> slot;
  TextureReadback readback;
  std::vector<uint8_t> frame;
  const Colour red{40, 30, 220, 255};
  const Colour blue{200, 40, 20, 255};

  Outcome<void> convert(const std::shared_ptr<CpuTexture>& texture, std::optional<CaptureCrop> crop,
                        uint32_t out_w, uint32_t out_h) {
    auto surface = fakes::capture::make_surface(texture);
    return convert_frame(*surface, *device, *device->immediate_context(), slot, crop, out_w, out_h,
                         readback, frame);
  }
};

TEST_F(CpuDeviceScaling, VideoProcessorShrinksBetweenOpaqueBlackBars) {
  auto scaler =
      create_frame_scaler(*device, *device->immediate_context(), 1920, 1200, 1280, 720, 30);
  ASSERT_TRUE(scaler) << scaler.error();
  slot = std::move(*scaler);
  auto texture = painted(*device, 1920, 1200, red, blue);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(convert(texture, std::nullopt, 1280, 720));
    ASSERT_TRUE(slot);
    ASSERT_EQ(frame.size(), 1280u * 720 * 4);
    for (uint32_t y : {0u, 360u, 719u}) {
      const Colour bar = at(frame, 1280, 720, 10, y);
      EXPECT_EQ(bar.b + bar.g + bar.r, 0);
      EXPECT_EQ(bar.a, 255);
      EXPECT_EQ(at(frame, 1280, 720, 63, y).r, 0);
      EXPECT_EQ(at(frame, 1280, 720, 1216, y).r, 0);
      // Area averaging keeps a solid colour exactly.
      expect_near(at(frame, 1280, 720, 70, y), red, 0, "left");
      expect_near(at(frame, 1280, 720, 1200, y), blue, 0, "right");
      EXPECT_EQ(at(frame, 1280, 720, 70, y).a, 255);
    }
  }
}

// Whole and broken factors take different paths; both keep solid colours
// exactly and the result opaque, whatever the source's alpha.
TEST_F(CpuDeviceScaling, ShrinkingKeepsSolidColoursAtWholeAndBrokenFactors) {
  const struct {
    uint32_t w, h, ow, oh;
  } cases[] = {{3840, 2160, 1920, 1080},
               {2560, 1440, 1280, 720},
               {1920, 1080, 640, 360},
               {1920, 1080, 1280, 720},
               {1366, 768, 1280, 720}};
  const Colour see_through_red{40, 30, 220, 0};
  for (const auto& c : cases) {
    auto scaler =
        create_frame_scaler(*device, *device->immediate_context(), c.w, c.h, c.ow, c.oh, 30);
    ASSERT_TRUE(scaler) << scaler.error();
    slot = std::move(*scaler);
    auto texture = painted(*device, c.w, c.h, see_through_red, blue);
    ASSERT_TRUE(convert(texture, std::nullopt, c.ow, c.oh));
    ASSERT_TRUE(slot);
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h);
    for (uint32_t y : {0u, c.oh / 2, c.oh - 1}) {
      const Colour left = at(frame, c.ow, c.oh, c.ow / 4, y);
      const Colour right = at(frame, c.ow, c.oh, c.ow * 3 / 4, y);
      expect_near(left, red, 0, where.c_str());
      expect_near(right, blue, 0, where.c_str());
      EXPECT_EQ(left.a, 255) << where;
      EXPECT_EQ(right.a, 255) << where;
    }
  }
}

TEST_F(CpuDeviceScaling, VideoProcessorGrowsACrop) {
  auto scaler =
      create_frame_scaler(*device, *device->immediate_context(), 1280, 720, 1280, 720, 30);
  ASSERT_TRUE(scaler) << scaler.error();
  slot = std::move(*scaler);
  auto texture = painted(*device, 1280, 720, red, blue);
  // The middle half: red on the left of the output, blue on the right.
  ASSERT_TRUE(convert(texture, CaptureCrop{0.25, 0.25, 0.5, 0.5}, 1280, 720));
  ASSERT_TRUE(slot);
  expect_near(at(frame, 1280, 720, 0, 0), red, 2, "top left");
  expect_near(at(frame, 1280, 720, 600, 400), red, 2, "left of the middle");
  expect_near(at(frame, 1280, 720, 700, 400), blue, 2, "right of the middle");
  expect_near(at(frame, 1280, 720, 1279, 719), blue, 2, "bottom right");
}

TEST_F(CpuDeviceScaling, ReadBackOfACapturedTextureLeavesItUnshared) {
  auto texture = painted(*device, 64, 32, red, blue);
  ASSERT_TRUE(read_back_texture(*texture, *device, *device->immediate_context(), readback, true));
  EXPECT_EQ(readback.bytes_read, 64u * 32 * 4);
  // The staging copy let go of the source's pixels when it was unmapped:
  // writing them now makes no private copy.
  const pc::PixelStore* before = texture->readable();
  EXPECT_EQ(&texture->writable(), before);
  Colour first;
  std::memcpy(&first, readback.buffer.data(), 4);
  EXPECT_EQ(first.r, red.r);
}

// A blit that neither crops nor scales, and a copy between two textures,
// hand the pixels on by reference; each side still sees its own picture
// after the other is written.
TEST_F(CpuDeviceScaling, SameSizeBlitAndCopyShareUntilAWrite) {
  auto scaler = create_frame_scaler(*device, *device->immediate_context(), 64, 32, 64, 32, 30);
  ASSERT_TRUE(scaler) << scaler.error();
  slot = std::move(*scaler);
  auto texture = painted(*device, 64, 32, red, blue);
  ASSERT_TRUE(convert(texture, std::nullopt, 64, 32));
  ASSERT_TRUE(slot);
  auto* output = dynamic_cast<CpuTexture*>(slot->output_texture.get());
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->readable(), texture->readable());
  expect_near(at(frame, 64, 32, 10, 5), red, 0, "blit");
  expect_near(at(frame, 64, 32, 50, 5), blue, 0, "blit");

  // The source is written (a capture buffer grabbed again): the output keeps the old picture.
  std::memset(texture->writable().data(), 0, 4);
  EXPECT_NE(output->readable(), texture->readable());
  EXPECT_EQ(output->readable()->data()[2], red.r);

  pc::TextureDesc desc;
  desc.width = 64;
  desc.height = 32;
  auto copy = std::dynamic_pointer_cast<CpuTexture>(*device->create_texture_2d(desc));
  device->immediate_context()->share_resource(*copy, *texture);
  EXPECT_EQ(copy->readable(), texture->readable());
  copy->writable().data()[0] = 77;  // the copy is written: the source keeps its pixels
  EXPECT_EQ(texture->readable()->data()[0], 0);
  EXPECT_EQ(copy->readable()->data()[0], 77);
  EXPECT_EQ(copy->readable()->data()[4 * 40 + 2], blue.r);
}

// The picture handed on in place holds the same bytes as the copied,
// bottom-up one, on both paths, cropped or not; where neither crops nor
// scales it is the source's own pixels.
TEST_F(CpuDeviceScaling, PictureHandedOnInPlaceMatchesTheCopiedPicture) {
  const struct {
    bool video_processor;
    uint32_t w, h, ow, oh;
    std::optional<CaptureCrop> crop;
    bool in_place;       // the rows are handed on, not sampled into the buffer
    bool source_pixels;  // ...and are the source texture's own, at (left, top)
    uint32_t left = 0, top = 0;
  } cases[] = {
      {true, 640, 360, 640, 360, std::nullopt, true, true},
      {true, 960, 540, 640, 360, std::nullopt, true, false},
      {true, 640, 360, 640, 360, CaptureCrop{0.25, 0.25, 0.5, 0.5}, true, false},
      {true, 1280, 720, 640, 360, CaptureCrop{0.25, 0.5, 0.5, 0.5}, true, true, 320, 360},
      {false, 640, 360, 640, 360, std::nullopt, true, true},
      {false, 960, 540, 640, 360, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " +
                              std::to_string(c.ow) + (c.video_processor ? " vp" : " cpu") +
                              (c.crop ? " crop" : "");
    auto texture = painted(*device, c.w, c.h, red, blue);
    // A gradient, so a row or column out of place shows.
    pc::PixelStore& pixels = texture->writable();
    for (uint32_t y = 0; y < c.h; ++y)
      pixels.data()[size_t(y) * pixels.row_pitch() + 4] = uint8_t(y);
    auto fresh_slot = [&] {
      slot.reset();
      if (!c.video_processor) return;
      auto made =
          create_frame_scaler(*device, *device->immediate_context(), c.w, c.h, c.ow, c.oh, 30);
      ASSERT_TRUE(made) << made.error();
      slot = std::move(*made);
    };
    fresh_slot();
    readback = TextureReadback{};
    ASSERT_TRUE(convert(texture, c.crop, c.ow, c.oh)) << where;
    const std::vector<uint8_t> copied = frame;

    fresh_slot();
    readback = TextureReadback{};
    FramePicture picture;
    auto surface = fakes::capture::make_surface(texture);
    ASSERT_TRUE(convert_frame(*surface, *device, *device->immediate_context(), slot, c.crop, c.ow,
                              c.oh, readback, picture))
        << where;
    EXPECT_EQ(picture.handed_on(), c.in_place) << where;
    if (c.source_pixels) {
      const pc::PixelStore* source = texture->readable();
      EXPECT_EQ(picture.in_place.scanline0,
                source->data() + size_t(c.top) * source->row_pitch() + size_t(c.left) * 4)
          << where;
    }
    picture.take_own(c.ow, c.oh);
    EXPECT_FALSE(picture.handed_on());
    EXPECT_TRUE(picture.buffer == copied) << where;
  }
}

// Pixels whose rows arrive only when waited for, as a grab's that the server
// answers band by band; until then they hold a byte the picture never has.
class RowsOnRequest final : public pc::PixelStore {
 public:
  explicit RowsOnRequest(const pc::PixelStore& picture)
      : PixelStore(nullptr, picture.row_pitch(), picture.width(), picture.height()),
        picture_(picture.data(), picture.data() + size_t(picture.row_pitch()) * picture.height()),
        shown_(picture_.size(), 0xEE) {
    set_data(shown_.data());
    set_arriving(true);
  }
  void wait_rows(uint32_t rows) const override {
    const size_t end = std::min(shown_.size(), size_t{rows} * row_pitch());
    std::copy(picture_.begin() + std::min(in_, end), picture_.begin() + end,
              shown_.begin() + std::min(in_, end));
    in_ = std::max(in_, end);
    if (in_ == shown_.size()) set_arriving(false);
  }

 private:
  std::vector<uint8_t> picture_;
  mutable std::vector<uint8_t> shown_;
  mutable size_t in_ = 0;
};

// Every path from a picture whose rows are still arriving gives the picture
// of the rows all in place: those handed on in place pass the rows on with
// what to wait on, the shrinks that go down the source as it arrives and the
// paths that wait for all of it first.
TEST_F(CpuDeviceScaling, RowsStillArrivingGiveThePictureOfTheWholeRows) {
  const struct {
    bool video_processor;
    uint32_t w, h, ow, oh;
    std::optional<CaptureCrop> crop;
    bool arriving_handed_on;  // the rows go on still arriving
  } cases[] = {
      {true, 384, 216, 384, 216, std::nullopt, true},   // by reference
      {true, 384, 216, 256, 144, std::nullopt, true},   // two thirds, shrunk as read
      {true, 366, 208, 320, 180, std::nullopt, true},   // area, shrunk as read
      {true, 384, 216, 192, 108, std::nullopt, false},  // whole factor
      {true, 320, 180, 320, 240, std::nullopt, false},  // same size between bars
      {true, 320, 240, 640, 480, std::nullopt, false},  // grown
      {true, 640, 360, 320, 180, CaptureCrop{0.25, 0.25, 0.5, 0.5}, false},  // crop by reference
      {true, 384, 216, 256, 144, CaptureCrop{0.1, 0.2, 0.7, 0.6}, true},
      {false, 384, 216, 384, 216, std::nullopt, true},
      {false, 384, 216, 256, 144, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " +
                              std::to_string(c.ow) + "x" + std::to_string(c.oh) +
                              (c.video_processor ? " vp" : " cpu") + (c.crop ? " crop" : "");
    auto whole = painted(*device, c.w, c.h, red, blue);
    pc::PixelStore& pixels = whole->writable();
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x)
        pixels.data()[size_t(y) * pixels.row_pitch() + x * 4] = uint8_t(x * 3 + y * 5);
    }
    auto arriving_pixels = std::make_shared<RowsOnRequest>(pixels);
    auto arriving = std::make_shared<CpuTexture>(whole->desc(), arriving_pixels);
    auto run = [&](const std::shared_ptr<CpuTexture>& texture, FramePicture& picture) {
      slot.reset();
      if (c.video_processor) {
        auto made =
            create_frame_scaler(*device, *device->immediate_context(), c.w, c.h, c.ow, c.oh, 30);
        ASSERT_TRUE(made) << made.error();
        slot = std::move(*made);
      }
      readback = TextureReadback{};
      auto surface = fakes::capture::make_surface(texture);
      ASSERT_TRUE(convert_frame(*surface, *device, *device->immediate_context(), slot, c.crop, c.ow,
                                c.oh, readback, picture))
          << where;
    };
    FramePicture expected, actual;
    run(whole, expected);
    expected.take_own(c.ow, c.oh);
    run(arriving, actual);
    EXPECT_EQ(actual.in_place.arriving != nullptr, c.arriving_handed_on) << where;
    actual.take_own(c.ow, c.oh);
    EXPECT_TRUE(actual.buffer == expected.buffer) << where;
  }
}

// A picture still referenced keeps its rows while the next one is made:
// the scaler's output is copied before it is written over, and written in
// place once nothing else holds it.
TEST_F(CpuDeviceScaling, HeldPictureOutlivesTheNextConversion) {
  auto scaler = create_frame_scaler(*device, *device->immediate_context(), 960, 540, 640, 360, 30);
  ASSERT_TRUE(scaler) << scaler.error();
  slot = std::move(*scaler);
  auto first = painted(*device, 960, 540, red, red);
  auto second = painted(*device, 960, 540, blue, blue);
  FramePicture picture;
  auto convert_into = [&](const std::shared_ptr<CpuTexture>& texture) {
    auto surface = fakes::capture::make_surface(texture);
    return convert_frame(*surface, *device, *device->immediate_context(), slot, std::nullopt, 640,
                         360, readback, picture);
  };
  ASSERT_TRUE(convert_into(first));
  ASSERT_TRUE(picture.handed_on());
  const PictureRows held = picture.in_place;
  ASSERT_TRUE(convert_into(second));
  ASSERT_TRUE(picture.handed_on());
  EXPECT_NE(picture.in_place.scanline0, held.scanline0);
  Colour old_pixel, new_pixel;
  std::memcpy(&old_pixel, held.scanline0 + 100 * held.pitch + 400, 4);
  std::memcpy(&new_pixel, picture.in_place.scanline0 + 100 * picture.in_place.pitch + 400, 4);
  expect_near(old_pixel, red, 0, "held");
  expect_near(new_pixel, blue, 0, "new");

  // Nothing else holds the rows now: the next picture lands in the same place.
  const uint8_t* place = picture.in_place.scanline0;
  ASSERT_TRUE(convert_into(first));
  EXPECT_EQ(picture.in_place.scanline0, place);
}

TEST(ColourPlanes, SplitAndJoinKeepEveryPixelIncludingTheTail) {
  for (uint32_t count : {1u, 15u, 16u, 17u, 45u}) {
    std::vector<uint8_t> pixels(count * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> blue(count), green(count), red(count), joined(count * 4);
    pc::split_bgra(pixels.data(), count, blue.data(), green.data(), red.data());
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(blue[i], pixels[i * 4]) << count;
      ASSERT_EQ(green[i], pixels[i * 4 + 1]) << count;
      ASSERT_EQ(red[i], pixels[i * 4 + 2]) << count;
    }
    pc::join_bgra(blue.data(), green.data(), red.data(), count, joined.data());
    for (uint32_t i = 0; i < count; ++i) pixels[i * 4 + 3] = 255;
    EXPECT_EQ(joined, pixels) << count;
  }
}

// The two-thirds shrink against the box average it stands for: each output
// pixel the 4-2-2-1 weighted mean of the 2 × 2 source pixels it overlaps,
// rounded half up; opaque; at the vector bodies' and the tails' columns, on
// the widest kernel and the baseline one, rows packed or with a gap.
TEST(TwoThirdsShrink, MatchesTheWeightedBoxAverage) {
  const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {
      {12, 6, 0}, {30, 9, 0}, {96, 3, 0}, {3, 3, 0}, {9, 6, 0}, {15, 3, 16}, {1920, 6, 64}};
  for (const auto vectors : {pc::Vectors::kWidest, pc::Vectors::kBaseline}) {
    for (const auto& [w, h, gap] : cases) {
      const uint32_t ow = w / 3 * 2, oh = h / 3 * 2;
      const uint32_t pitch = w * 4 + gap, out_pitch = ow * 4 + gap;
      // Exactly as long as the rows reach, so a read past the last one shows
      // under the sanitizers.
      std::vector<uint8_t> source(size_t(pitch) * (h - 1) + size_t(w) * 4);
      for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t((i * 131 + i / 7) % 256);
      std::vector<uint8_t> out(size_t(out_pitch) * (oh - 1) + size_t(ow) * 4);
      std::vector<uint16_t> rows;
      pc::shrink_by_two_thirds(source.data(), pitch, w, h, out.data(), out_pitch, rows, vectors);
      for (uint32_t y = 0; y < oh; ++y) {
        for (uint32_t x = 0; x < ow; ++x) {
          // Source rows and columns of the output's 1.5-pixel square, nearer one weighing 2.
          const uint32_t sy = y / 2 * 3 + (y % 2), sx = x / 2 * 3 + (x % 2);
          const uint32_t wy0 = y % 2 ? 1 : 2, wx0 = x % 2 ? 1 : 2;
          for (int c = 0; c < 3; ++c) {
            auto px = [&](uint32_t xx, uint32_t yy) {
              return source[size_t(yy) * pitch + size_t(xx) * 4 + c];
            };
            const uint32_t sum = wy0 * wx0 * px(sx, sy) + wy0 * (3 - wx0) * px(sx + 1, sy) +
                                 (3 - wy0) * wx0 * px(sx, sy + 1) +
                                 (3 - wy0) * (3 - wx0) * px(sx + 1, sy + 1);
            ASSERT_EQ(out[size_t(y) * out_pitch + size_t(x) * 4 + c], (sum + 4) / 9)
                << w << "x" << h << " gap " << gap << " at " << x << "," << y << " channel " << c
                << (vectors == pc::Vectors::kWidest ? " (widest)" : " (baseline)");
          }
          ASSERT_EQ(out[size_t(y) * out_pitch + size_t(x) * 4 + 3], 255);
        }
      }
    }
  }
}

// The area shrink against the area mean it stands for, worked out in double
// precision: within the weights' rounding (1/128 of a pixel a side), the
// same bytes on the widest kernel and the baseline one, opaque, and a solid
// colour exact; at sizes whose rows end inside the vector bodies, rows packed
// or with a gap, the source exactly as long as its rows reach.
TEST(AreaShrink, AveragesTheAreaEachOutputPixelCovers) {
  const struct {
    uint32_t w, h, ow, oh, gap;
  } cases[] = {{1366, 6, 1280, 5, 0}, {41, 23, 17, 11, 8},   {7, 5, 3, 2, 0},
               {1600, 9, 1280, 7, 4}, {33, 3, 9, 1, 0},      {10, 10, 10, 9, 0},
               {13, 4, 12, 4, 0},     {1440, 12, 1152, 9, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pc::AreaShrink::fits(c.w, c.h, c.ow, c.oh)) << c.w << "x" << c.h;
    const uint32_t pitch = c.w * 4 + c.gap, out_pitch = c.ow * 4 + c.gap;
    std::vector<uint8_t> source(size_t(pitch) * (c.h - 1) + size_t(c.w) * 4);
    for (size_t i = 0; i < source.size(); ++i) {
      source[i] = uint8_t((i % pitch) / 4 * 3 + i / pitch * 5 + (i * 2654435761u >> 28));
    }
    const size_t out_size = size_t(out_pitch) * (c.oh - 1) + size_t(c.ow) * 4;
    std::vector<uint8_t> widest(out_size), baseline(out_size);
    pc::AreaShrink shrink;
    shrink.run(source.data(), pitch, c.w, c.h, widest.data(), out_pitch, c.ow, c.oh,
               pc::Vectors::kWidest);
    shrink.run(source.data(), pitch, c.w, c.h, baseline.data(), out_pitch, c.ow, c.oh,
               pc::Vectors::kBaseline);
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + " → " +
                              std::to_string(c.ow) + "x" + std::to_string(c.oh);
    ASSERT_EQ(widest, baseline) << where;
    const double rx = double(c.w) / c.ow, ry = double(c.h) / c.oh;
    auto cover = [](double begin, double end, uint32_t j) {
      return std::max(0.0, std::min(end, j + 1.0) - std::max(begin, double(j)));
    };
    for (uint32_t y = 0; y < c.oh; ++y) {
      for (uint32_t x = 0; x < c.ow; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          double sum = 0;
          for (uint32_t sy = uint32_t(y * ry); sy < c.h && sy < (y + 1) * ry; ++sy) {
            for (uint32_t sx = uint32_t(x * rx); sx < c.w && sx < (x + 1) * rx; ++sx) {
              sum += cover(x * rx, (x + 1) * rx, sx) * cover(y * ry, (y + 1) * ry, sy) *
                     source[size_t(sy) * pitch + size_t(sx) * 4 + ch];
            }
          }
          const double mean = sum / (rx * ry);
          ASSERT_NEAR(widest[size_t(y) * out_pitch + size_t(x) * 4 + ch], mean, 2.5)
              << where << " at " << x << "," << y << " channel " << ch;
        }
        ASSERT_EQ(widest[size_t(y) * out_pitch + size_t(x) * 4 + 3], 255) << where;
      }
    }
    // A solid colour, see-through in the source, comes out exact and opaque.
    for (size_t i = 0; i < source.size(); i += 4) {
      if (i % pitch + 4 > size_t(c.w) * 4) continue;
      source[i] = 40, source[i + 1] = 30, source[i + 2] = 220, source[i + 3] = 0;
    }
    shrink.run(source.data(), pitch, c.w, c.h, widest.data(), out_pitch, c.ow, c.oh);
    for (uint32_t y = 0; y < c.oh; ++y) {
      for (uint32_t x = 0; x < c.ow; ++x) {
        const uint8_t* px = &widest[size_t(y) * out_pitch + size_t(x) * 4];
        ASSERT_EQ(px[0], 40) << where;
        ASSERT_EQ(px[1], 30) << where;
        ASSERT_EQ(px[2], 220) << where;
        ASSERT_EQ(px[3], 255) << where;
      }
    }
  }
  EXPECT_FALSE(pc::AreaShrink::fits(1280, 720, 1366, 768));
  EXPECT_FALSE(pc::AreaShrink::fits(4000, 100, 1000, 100));
}

// The shrinks made some rows at a time, in ranges that start and end
// anywhere, give the bytes of the whole shrink; whole factors and growing
// are not made so.
TEST(ShrinkByRows, AnyRangesOfRowsGiveTheBytesOfTheWholeShrink) {
  const struct {
    uint32_t w, h, ow, oh;
  } cases[] = {{384, 216, 256, 144}, {366, 208, 320, 180}, {99, 30, 66, 20}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pc::PlaneScaler::by_rows(c.w, c.h, c.ow, c.oh)) << c.w;
    std::vector<uint8_t> source(size_t(c.w) * 4 * c.h);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 2654435761u >> 24);
    std::vector<uint8_t> whole(size_t(c.ow) * 4 * c.oh), pieces(whole.size(), 0xEE);
    pc::PlaneScaler scaler;
    ASSERT_TRUE(scaler.scale(source.data(), c.w * 4, c.w, c.h, whole.data(), c.ow * 4, c.ow, c.oh));
    for (uint32_t first = 0; uint32_t end : {7u, 8u, 61u, 62u, c.oh}) {
      scaler.scale_rows(source.data(), c.w * 4, c.w, c.h, pieces.data(), c.ow * 4, c.ow, c.oh,
                        first, end);
      first = std::min(end, c.oh);
    }
    EXPECT_TRUE(pieces == whole) << c.w << "x" << c.h;
  }
  EXPECT_FALSE(pc::PlaneScaler::by_rows(384, 216, 192, 108));  // whole factors
  EXPECT_FALSE(pc::PlaneScaler::by_rows(320, 240, 640, 480));  // growing
}

TEST(CpuDevice, RefusesTexturesItCannotMake) {
  auto device = CpuDevice::create();
  pc::TextureDesc desc;
  desc.width = 0;
  desc.height = 10;
  EXPECT_EQ(device->create_texture_2d(desc).error().code, platform::hresult::kInvalidArg);
  desc.width = 20000;
  EXPECT_EQ(device->create_texture_2d(desc).error().code, platform::hresult::kInvalidArg);
  desc.width = 10;
  desc.format = pc::DxgiFormat::kUnknown;
  EXPECT_EQ(device->create_texture_2d(desc).error().code, platform::hresult::kInvalidArg);
}

}  // namespace
}  // namespace trelvanix::graphics_capture
