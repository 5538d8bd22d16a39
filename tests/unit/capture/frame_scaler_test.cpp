/*
 * Checks how a captured picture is cropped, fitted between bars and written out as a bottom-up
 * frame, with a fake device in place of the GPU. The rectangle, placement and offset helpers are
 * tested alone first, then convert_frame as a whole. There the slot picks the path: empty means
 * nearest-pixel sampling on the CPU, filled means the video processor, and a failure on the latter
 * empties the slot and lets the CPU path make the frame within the same call. Source pixels carry
 * their own position as colour, so one output pixel tells which source pixel it came from.
 */
#include <gtest/gtest.h>

#include "fakes/capture/fake_capture.hpp"
#include "graphics_capture/frame_scaler.hpp"

namespace trelvanix::graphics_capture {
namespace {

using fakes::capture::Bgra;
using fakes::capture::FakeDevice;
using fakes::capture::make_picture;
using fakes::capture::make_surface;

// Distinct pixels: blue and green from the column, red and alpha from the row.
Bgra coordinates(uint32_t x, uint32_t y) {
  // Alpha starts at 1, so no source pixel can equal the all-zero bars. Column 1918, row 1198 gives
  // 126, 7, 174, 5: 1918 is 7 × 256 + 126 and 1198 is 4 × 256 + 174.
  return Bgra{uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(1 + (y >> 8))};
}

// The pixel at column x, picture row y (from the top) of a bottom-up frame.
Bgra frame_pixel(const std::vector<uint8_t>& frame, uint32_t width, uint32_t height, uint32_t x,
                 uint32_t y) {
  // Picture row 0 is the last row in memory: at height 720 it starts 719 × width pixels in.
  const uint8_t* p = frame.data() + (size_t(height - 1 - y) * width + x) * 4;
  return Bgra{p[0], p[1], p[2], p[3]};
}

TEST(ComputeCropRect, PixelsOfTheCrop) {
  // Edges are clipped to the picture and sizes come out even. A crop from 0.9 with width 0.5 keeps
  // only 1920 − 1728 = 192 columns; 1365 × 767 becomes 1364 × 766. In the 1366 × 768 case the left
  // edge 454.878 becomes 455 and the top 76.8 becomes 77.
  const struct {
    CaptureCrop crop;
    uint32_t width, height;
    CropRect expected;
  } cases[] = {
      {{0.25, 0.25, 0.5, 0.5}, 1920, 1080, {480, 270, 960, 540}},
      {{0.9, 0, 0.5, 1}, 1920, 1080, {1728, 0, 192, 1080}},
      {{0.333, 0.1, 0.333, 0.5}, 1366, 768, {455, 77, 454, 384}},
      {{-0.5, 0, 2.0, 1}, 1920, 1080, {0, 0, 1920, 1080}},
      {{0, 0, 1, 1}, 1365, 767, {0, 0, 1364, 766}},
  };
  for (const auto& c : cases) {
    auto rect = compute_crop_rect(c.crop, c.width, c.height);
    // Two layers are checked: the outcome must be a success, and the optional inside it must hold
    // a rectangle.
    ASSERT_TRUE(rect && *rect) << c.crop.x;
    EXPECT_EQ(**rect, c.expected) << c.crop.x << " " << c.crop.width;
  }
  // No crop is a success with an empty optional, neither an error nor a rectangle of the full
  // size.
  auto none = compute_crop_rect(std::nullopt, 1920, 1080);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ComputeCropRect, RefusedCrops) {
  const std::string invalid = "A área do quadro de apresentação é inválida.";
  const std::string small = "A área do quadro ficou pequena demais para gravação.";
  // NaN compares false with every number, so a plain "not above zero" comparison and a "zero or
  // less" one treat it differently; the case pins that it is refused.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Sizes that are zero, negative or not finite are invalid. Well-formed crops that leave less
  // than a pixel are too small instead: 0.0001 × 1920 is 0.192 columns, and a top at 0.9995 × 1080
  // = 1079.46 leaves about half a row.
  const struct {
    CaptureCrop crop;
    std::string text;
  } cases[] = {
      {{0, 0, 0, 1}, invalid},      {{0, 0, 1, -0.5}, invalid}, {{nan, 0, 1, 1}, invalid},
      {{0, 0, 1, inf}, invalid},    {{1.0, 0, 0.5, 1}, small},  {{0, 0, 0.0001, 1}, small},
      {{0, 0.9995, 1, 0.5}, small},
  };
  for (const auto& c : cases) {
    auto rect = compute_crop_rect(c.crop, 1920, 1080);
    ASSERT_FALSE(rect) << c.crop.x << " " << c.crop.y << " " << c.crop.width;
    EXPECT_EQ(rect.error(), c.text);
  }
}

TEST(Placement, BothPathsFitAndCentreTheCrop) {
  // The smaller of the two ratios sets the scale and the spare space is halved. For 1920 × 1200
  // that is 720 / 1200 = 0.6, so 1152 × 720 with (1280 − 1152) / 2 = 64 on the left. For 1364 ×
  // 766 the height is 718.8, rounded to 719; half of the one spare row is 0, so it stays at the
  // bottom.
  const struct {
    uint32_t cw, ch, ow, oh;
    Placement gpu, cpu;
  } cases[] = {
      {1920, 1200, 1280, 720, {64, 0, 1152, 720}, {64, 0, 1152, 720}},
      {1366, 768, 1280, 720, {0, 0, 1280, 720}, {0, 0, 1280, 720}},
      {960, 540, 1280, 720, {0, 0, 1280, 720}, {0, 0, 1280, 720}},  // scaled up by 4/3
      {1364, 766, 1280, 720, {0, 0, 1280, 719}, {0, 0, 1280, 719}},
      {400, 1000, 1280, 720, {496, 0, 288, 720}, {496, 0, 288, 720}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_processor_placement(c.cw, c.ch, c.ow, c.oh), c.gpu) << c.cw << "x" << c.ch;
    EXPECT_EQ(cpu_placement(c.cw, c.ch, c.ow, c.oh), c.cpu) << c.cw << "x" << c.ch;
  }
}

TEST(BuildScaleOffsets, ByteOffsetsOfTheSampledColumns) {
  // Output column i reads source column 10 + i × 8 / 4, at four bytes a pixel: column 1 reads 12,
  // byte 48.
  EXPECT_EQ(build_scale_offsets(0, 4, 10, 8, 4), (std::vector<uint64_t>{40, 48, 56, 64}));
  // Growing repeats columns, as the division rounds down: i × 2 / 3 gives 0, 0, 1.
  EXPECT_EQ(build_scale_offsets(0, 3, 0, 2, 3), (std::vector<uint64_t>{0, 0, 4}));
}

// A test that never calls make_scaler leaves the slot empty and so runs the CPU path.
struct Convert : ::testing::Test {
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::optional<FrameScaler> slot;
  TextureReadback readback;
  // The filler is not zero, so bytes left over from it would show in the bar at the bottom left,
  // where the buffer begins.
  std::vector<uint8_t> frame = std::vector<uint8_t>(17, 0xAB);  // some other length

  void make_scaler(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h) {
    auto scaler =
        create_frame_scaler(*device, *device->immediate_context(), in_w, in_h, out_w, out_h, 30);
    // A failed assertion here returns from this helper only; the slot then stays empty.
    ASSERT_TRUE(scaler) << scaler.error();
    slot = std::move(*scaler);
  }

  Outcome<void> convert(const std::shared_ptr<pc::Texture2D>& picture,
                        std::optional<CaptureCrop> crop, uint32_t out_w, uint32_t out_h) {
    auto surface = make_surface(picture);
    return convert_frame(*surface, *device, *device->immediate_context(), slot, crop, out_w, out_h,
                         readback, frame);
  }
};

TEST_F(Convert, CpuPathSamplesNearestPixelsBetweenZeroBars) {
  auto picture = make_picture(1920, 1200, coordinates);
  ASSERT_TRUE(convert(picture, std::nullopt, 1280, 720));
  ASSERT_EQ(frame.size(), 1280u * 720 * 4);
  for (uint32_t y : {0u, 359u, 719u}) {
    // The picture covers columns 64 to 1215, so 63 and 1216 are the bar columns touching it. CPU
    // bars are zero in alpha too.
    EXPECT_EQ(frame_pixel(frame, 1280, 720, 0, y), (Bgra{0, 0, 0, 0}));
    EXPECT_EQ(frame_pixel(frame, 1280, 720, 63, y), (Bgra{0, 0, 0, 0}));
    EXPECT_EQ(frame_pixel(frame, 1280, 720, 1216, y), (Bgra{0, 0, 0, 0}));
  }
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 64, 0), coordinates(0, 0));
  // Column 64 + 1151 samples source column 1151 × 1920 / 1152 = 1918, row 719 → 1198.
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 1215, 719), coordinates(1918, 1198));
}

TEST_F(Convert, CpuPathOfAnOddSourceLeavesTheLastRowBlack) {
  auto picture = make_picture(1365, 767, coordinates);
  ASSERT_TRUE(convert(picture, std::nullopt, 1280, 720));
  ASSERT_EQ(frame.size(), 1280u * 720 * 4);
  // The picture's bottom row is the buffer's first.
  EXPECT_TRUE(
      std::all_of(frame.begin(), frame.begin() + 1280 * 4, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 0, 0), coordinates(0, 0));
  // The odd source is trimmed to 1364 × 766 before sampling: 1279 × 1364 / 1280 rounds down to
  // 1362, where the full 1365 columns would give 1363.
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 1279, 718), coordinates(1362, 764));
}

TEST_F(Convert, CpuPathCopiesAnUnscaledPictureAndScalesUpACrop) {
  auto picture = make_picture(640, 360, coordinates);
  ASSERT_TRUE(convert(picture, std::nullopt, 640, 360));
  for (uint32_t y = 0; y < 360; y += 37) {
    for (uint32_t x = 0; x < 640; x += 53) {
      ASSERT_EQ(frame_pixel(frame, 640, 360, x, y), coordinates(x, y));
    }
  }
  auto big = make_picture(1920, 1080, coordinates);
  ASSERT_TRUE(convert(big, CaptureCrop{0.25, 0.25, 0.5, 0.5}, 1280, 720));
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 0, 0), coordinates(480, 270));
  // The last output pixel stays inside the 960 × 540 crop: 1279 × 960 / 1280 rounds down to 959
  // and 719 × 540 / 720 to 539.
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 1279, 719), coordinates(480 + 959, 270 + 539));
}

TEST_F(Convert, VideoProcessorGetsTheCropAndTheLetterbox) {
  // An opaque colour that is not black tells the video processor's bars from the zero bars of the
  // CPU path.
  device->background = Bgra{9, 8, 7, 255};
  make_scaler(1920, 1200, 1280, 720);
  ASSERT_EQ(device->video.enumerators.size(), 1u);
  const pc::VideoProcessorContentDesc& content = device->video.enumerators[0];
  EXPECT_EQ(content.input_frame_rate, (pc::Rational{30, 1}));
  EXPECT_EQ(content.output_frame_rate, (pc::Rational{30, 1}));
  EXPECT_EQ(content.input_width, 1920u);
  EXPECT_EQ(content.input_height, 1200u);
  EXPECT_EQ(content.output_width, 1280u);
  EXPECT_EQ(content.output_height, 720u);
  EXPECT_EQ(content.usage, pc::VideoUsage::kOptimalSpeed);
  EXPECT_EQ(device->video.rate_conversion_indexes, (std::vector<uint32_t>{0}));
  // The scaler's output is the first texture made. It is a render target without CPU access, so
  // its pixels cannot be mapped directly.
  const pc::TextureDesc& output = device->textures_created.at(0);
  EXPECT_EQ(output.usage, pc::Usage::kDefault);
  EXPECT_EQ(output.bind_flags, pc::kBindRenderTarget);
  EXPECT_EQ(output.cpu_access_flags, 0u);
  EXPECT_EQ(output.width, 1280u);

  auto picture = make_picture(1920, 1200, coordinates);
  ASSERT_TRUE(convert(picture, std::nullopt, 1280, 720));
  EXPECT_EQ(device->video.target, (pc::Rect{0, 0, 1280, 720}));
  EXPECT_EQ(device->video.source, (pc::Rect{0, 0, 1920, 1200}));
  // Rectangles hold edges, not sizes: the right edge 1216 is 64 + 1152.
  EXPECT_EQ(device->video.destination, (pc::Rect{64, 0, 1216, 720}));
  ASSERT_EQ(frame.size(), 1280u * 720 * 4);
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 0, 0), device->background);
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 64, 0), coordinates(0, 0));
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 1216, 719), device->background);
  // Only the output size was read back.
  EXPECT_EQ(readback.width, 1280u);
  // A slot still filled shows that the frame did not come from the CPU fallback.
  EXPECT_TRUE(slot);

  auto square = make_picture(1920, 1200, coordinates);
  // The same scaler serves a different crop, since it was made for the input and output sizes
  // alone.
  ASSERT_TRUE(convert(square, CaptureCrop{0.25, 0.25, 0.5, 0.5}, 1280, 720));
  EXPECT_EQ(device->video.source, (pc::Rect{480, 300, 1440, 900}));
  // 960 × 600 grows by 1.2 to 1152 × 720.
  EXPECT_EQ(device->video.destination, (pc::Rect{64, 0, 1216, 720}));
  EXPECT_EQ(frame_pixel(frame, 1280, 720, 64, 0), coordinates(480, 300));
}

TEST_F(Convert, AVideoProcessorFailureMovesThisSizeToTheCpuPath) {
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> script;
  } cases[] = {
      {"blit", [](FakeDevice& d) { d.blt.fail(0x887A0005); }},
      {"input view", [](FakeDevice& d) { d.input_view.fail(0x80070057); }},
      {"no input view", [](FakeDevice& d) { d.input_view.null(); }},
      {"map of the output", [](FakeDevice& d) { d.map.fail(0x887A0005); }},
  };
  for (const Case& c : cases) {
    // A new device for each case keeps scripted failures and the blit count from carrying over.
    device = std::make_shared<FakeDevice>();
    device->background = Bgra{9, 8, 7, 255};
    make_scaler(1920, 1200, 1280, 720);
    // Scripted after the scaler exists, so that creation succeeds and only the conversion meets
    // the failure. In the map case the CPU path's own map must still succeed for the frame to be
    // made.
    c.script(*device);
    auto picture = make_picture(1920, 1200, coordinates);
    ASSERT_TRUE(convert(picture, std::nullopt, 1280, 720)) << c.name;
    EXPECT_FALSE(slot) << c.name;
    // The CPU path's picture: zero bars, the whole capture read back.
    EXPECT_EQ(frame_pixel(frame, 1280, 720, 0, 0), (Bgra{0, 0, 0, 0})) << c.name;
    EXPECT_EQ(frame_pixel(frame, 1280, 720, 64, 0), coordinates(0, 0)) << c.name;
    EXPECT_EQ(readback.width, 1920u) << c.name;
    // The count is taken after the failed attempt, so an unchanged value proves that the second
    // conversion did not try the video processor again.
    const int blits = device->video.blits;
    ASSERT_TRUE(convert(picture, std::nullopt, 1280, 720));
    EXPECT_EQ(device->video.blits, blits) << c.name;
  }
}

TEST_F(Convert, CropRefusedOnTheVideoProcessorPathIsTheCpuPathsError) {
  make_scaler(1920, 1080, 1280, 720);
  auto picture = make_picture(1920, 1080, coordinates);
  auto converted = convert(picture, CaptureCrop{1.0, 0, 0.5, 1}, 1280, 720);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), "A área do quadro ficou pequena demais para gravação.");
  // The slot is emptied even though the crop, not the device, was at fault; the caller sees the
  // error from the CPU path's own check of the crop.
  EXPECT_FALSE(slot);
}

TEST_F(Convert, CpuPathReadFailureEndsTheConversion) {
  // With an empty slot there is no other path left to try, so the read failure reaches the caller.
  device->map.fail(0x887A0005);
  auto picture = make_picture(64, 64, coordinates);
  auto converted = convert(picture, std::nullopt, 32, 32);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(),
            "O sistema recusou a operação de captura: Falha simulada (0x887A0005)");
}

TEST(CreateFrameScaler, EachStepFailsWithItsTextAndLeavesNothing) {
  const std::string refused =
      "O sistema recusou a operação de captura: Falha simulada (0x80004005)";
  const std::string missing =
      "O sistema recusou a operação de captura: Ponteiro inválido (0x80004003)";
  // A call that succeeds but yields null is a failure too. A null video device is reported as an
  // invalid pointer, while a null texture or output view has a text of its own.
  const struct {
    std::function<void(FakeDevice&)> script;
    std::string text;
  } cases[] = {
      {[](FakeDevice& d) { d.video_device.fail(0x80004005); }, refused},
      {[](FakeDevice& d) { d.video_device.null(); }, missing},
      {[](FakeDevice& d) { d.video_context.fail(0x80004005); }, refused},
      {[](FakeDevice& d) { d.enumerator.fail(0x80004005); }, refused},
      {[](FakeDevice& d) { d.processor.fail(0x80004005); }, refused},
      {[](FakeDevice& d) { d.create_texture.fail(0x80004005); }, refused},
      {[](FakeDevice& d) { d.create_texture.null(); }, "A GPU não criou a textura reduzida."},
      {[](FakeDevice& d) { d.output_view.fail(0x80004005); }, refused},
      {[](FakeDevice& d) { d.output_view.null(); }, "A GPU não criou a saída do redimensionador."},
  };
  for (const auto& c : cases) {
    FakeDevice device;
    // The script comes before creation here, so the failure strikes while the scaler is being
    // built.
    c.script(device);
    auto scaler =
        create_frame_scaler(device, *device.immediate_context(), 1920, 1080, 1280, 720, 60);
    ASSERT_FALSE(scaler);
    EXPECT_EQ(scaler.error(), c.text);
  }
}

}  // namespace
}  // namespace trelvanix::graphics_capture
