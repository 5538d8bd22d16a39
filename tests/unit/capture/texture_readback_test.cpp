/*
 * Reads small generated pictures back through a fake device and checks the bottom-up buffer, the
 * sizes, the checksum and the error texts. The tests go through the fixture's read(), which passes
 * the picture, the device and one readback to the function under test. That readback carries the
 * staging texture, the buffer and the last read's numbers from call to call, so the order of reads
 * within a test matters. Faults are set on the device between reads, and what the last good read
 * left is then compared.
 */
#include <gtest/gtest.h>

#include "fakes/capture/fake_capture.hpp"
#include "graphics_capture/texture_readback.hpp"

namespace trelvanix::graphics_capture {
namespace {

using fakes::capture::Bgra;
using fakes::capture::FakeDevice;
using fakes::capture::make_picture;

// Every pixel different: blue = x, green = y, red = x + y.
Bgra numbered(uint32_t x, uint32_t y) {
  // The casts wrap at 256, so pixels repeat in pictures wider or taller than that; the 1920 × 1080
  // test checks sizes and not bytes for this reason.
  return Bgra{uint8_t(x), uint8_t(y), uint8_t(x + y), 255};
}

// The checksum written out from its definition, over a list of sampled bytes.
uint64_t fnv(const std::vector<uint8_t>& bytes) {
  // XOR comes before the multiply, so the order of the bytes counts, and the unsigned product
  // wraps at 64 bits.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ULL;
  return hash;
}

struct ReadBack : ::testing::Test {
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  TextureReadback readback;

  Outcome<void> read(pc::Texture2D& texture, bool checksum = false) {
    return read_back_texture(texture, *device, *device->immediate_context(), readback, checksum);
  }
};

TEST_F(ReadBack, WritesTheTopRowLastInBgraOrder) {
  auto picture = make_picture(3, 2, numbered);
  ASSERT_TRUE(read(*picture));
  ASSERT_EQ(readback.buffer.size(), 3u * 2 * 4);
  EXPECT_EQ(readback.width, 3u);
  EXPECT_EQ(readback.height, 2u);
  EXPECT_EQ(readback.bytes_read, 24u);
  // Buffer row 0 is the picture's bottom row (y = 1).
  const std::vector<uint8_t> expected = {0, 1, 1, 255, 1, 1, 2, 255, 2, 1, 3, 255,
                                         0, 0, 0, 255, 1, 0, 1, 255, 2, 0, 2, 255};
  EXPECT_EQ(readback.buffer, expected);
}

// One sample is taken at x = 0, 16, 32 and so on: a row of 16 pixels gives one, a row of 17 gives
// two. In the 17 × 3 picture row y therefore adds y and 160 + y, the top row first.
TEST_F(ReadBack, ChecksumSamplesEverySixteenthPixelsBlueByteRowsTopFirst) {
  auto one = make_picture(1, 1, [](uint32_t, uint32_t) { return Bgra{7, 8, 9, 10}; });
  ASSERT_TRUE(read(*one, true));
  EXPECT_EQ(readback.checksum, fnv({7}));

  auto sixteen = make_picture(16, 2, numbered);
  ASSERT_TRUE(read(*sixteen, true));
  EXPECT_EQ(readback.checksum, fnv({0, 0}));

  auto seventeen = make_picture(17, 3, [](uint32_t x, uint32_t y) {
    return Bgra{uint8_t(x * 10 + y), 0, 0, 0};
  });
  ASSERT_TRUE(read(*seventeen, true));
  EXPECT_EQ(readback.checksum, fnv({0, 160, 1, 161, 2, 162}));

  // Without the flag the checksum is 0 again.
  ASSERT_TRUE(read(*seventeen, false));
  EXPECT_EQ(readback.checksum, 0u);
}

TEST_F(ReadBack, RowPaddingReachesNeitherBufferNorChecksum) {
  device->staging_padding = 12;  // filled with 0xEE
  auto picture = make_picture(17, 4, numbered);
  ASSERT_TRUE(read(*picture, true));
  EXPECT_EQ(readback.buffer.size(), 17u * 4 * 4);
  // The picture's own bytes are at most 16 + 3 = 19, or 255 for alpha, so a 0xEE in the buffer
  // could come from the padding alone.
  EXPECT_EQ(std::count(readback.buffer.begin(), readback.buffer.end(), 0xEE), 0);
  EXPECT_EQ(readback.checksum, fnv({0, 16, 0, 16, 0, 16, 0, 16}));
  // Picture row 0 is buffer row 3 of 4, and byte 2 of a pixel is red: (51 + 16) * 4 + 2 = 270
  // holds 16 + 0.
  EXPECT_EQ(readback.buffer[(3 * 17 + 16) * 4 + 2], 16);  // top row, last pixel's red
}

TEST_F(ReadBack, StagingTextureFollowsTheSize) {
  auto big = make_picture(1920, 1080, numbered);
  auto small = make_picture(1280, 720, numbered);
  ASSERT_TRUE(read(*big));
  EXPECT_EQ(readback.buffer.size(), 8294400u);
  ASSERT_TRUE(read(*small));
  EXPECT_EQ(readback.buffer.size(), 3686400u);
  ASSERT_TRUE(read(*small));
  EXPECT_EQ(readback.buffer.size(), 3686400u);
  // Three reads make two textures: the change of size needs a new one, the second read at 1280 ×
  // 720 reuses it. Each read still copies and unmaps once.
  ASSERT_EQ(device->textures_created.size(), 2u);
  const pc::TextureDesc& staging = device->textures_created.back();
  EXPECT_EQ(staging.width, 1280u);
  EXPECT_EQ(staging.height, 720u);
  EXPECT_EQ(staging.usage, pc::Usage::kStaging);
  EXPECT_EQ(staging.bind_flags, 0u);
  EXPECT_EQ(staging.cpu_access_flags, pc::kCpuAccessRead);
  EXPECT_EQ(staging.misc_flags, 0u);
  EXPECT_EQ(staging.format, pc::DxgiFormat::kB8G8R8A8Unorm);
  EXPECT_EQ(device->copies, 3);
  EXPECT_EQ(device->unmaps, 3);
}

TEST_F(ReadBack, FailuresKeepTheLastReadsNumbers) {
  auto picture = make_picture(4, 4, numbered);
  ASSERT_TRUE(read(*picture, true));
  const uint64_t checksum = readback.checksum;
  const std::vector<uint8_t> before = readback.buffer;

  device->map.fail(0x887A0005);
  EXPECT_EQ(read(*picture, true).error(),
            "O sistema recusou a operação de captura: Falha simulada (0x887A0005)");
  // A row of 4 pixels takes 16 bytes, so a pitch of 15 cannot hold it.
  device->reported_pitch = 15;
  EXPECT_EQ(read(*picture, true).error(), "A textura mapeada retornou stride inválido.");
  device->reported_pitch.reset();
  device->map_null = true;
  const int unmaps = device->unmaps;
  EXPECT_EQ(read(*picture, true).error(), "A textura mapeada retornou stride inválido.");
  // The mapping itself succeeded and only its data pointer is null, so it still has to be
  // unmapped.
  EXPECT_EQ(device->unmaps, unmaps + 1);
  device->map_null = false;

  EXPECT_EQ(readback.checksum, checksum);
  EXPECT_EQ(readback.bytes_read, 64u);
  EXPECT_EQ(readback.buffer, before);
  EXPECT_EQ(device->textures_created.size(), 1u);  // the staging texture stayed
}

TEST_F(ReadBack, StagingCreationFailuresLeaveThePreviousOne) {
  auto picture = make_picture(4, 4, numbered);
  ASSERT_TRUE(read(*picture));
  auto staging = readback.staging;
  auto other = make_picture(8, 2, numbered);
  device->create_staging.fail(0x8007000E);
  EXPECT_EQ(read(*other).error(),
            "O sistema recusou a operação de captura: Falha simulada (0x8007000E)");
  // Creation now reports success but hands over no texture, which has an error text of its own.
  device->create_staging.null();
  EXPECT_EQ(read(*other).error(), "O sistema não retornou a textura de leitura.");
  // The new texture takes the old one's place after it was created, so a failure leaves the 4 × 4
  // one and its width standing.
  EXPECT_EQ(readback.staging, staging);
  EXPECT_EQ(readback.width, 4u);
  ASSERT_TRUE(read(*other));
  EXPECT_EQ(readback.width, 8u);
}

TEST_F(ReadBack, EmptyTexturesAndFailingSurfaces) {
  pc::TextureDesc desc;
  desc.width = 0;
  desc.height = 5;
  fakes::capture::FakeTexture empty(desc, 0);
  EXPECT_EQ(read(empty).error(), "A textura capturada possui dimensões vazias.");

  class FailingSurface : public pc::Direct3DSurface {
   public:
    platform::PlatformResult<std::shared_ptr<pc::Texture2D>> texture() override {
      return std::unexpected(platform::PlatformError{0x80004002, "Interface não suportada"});
    }
  } surface;
  EXPECT_EQ(
      read_frame_texture(surface, *device, *device->immediate_context(), readback, false).error(),
      "O sistema recusou a operação de captura: Interface não suportada (0x80004002)");
}

TEST_F(ReadBack, ResetStartsOverButKeepsStorage) {
  auto picture = make_picture(64, 64, numbered);
  ASSERT_TRUE(read(*picture, true));
  const size_t capacity = readback.buffer.capacity();
  readback.reset();
  // A reset empties the buffer but keeps its allocation for the next read; drop_texture_readback
  // below gives the memory back too.
  EXPECT_FALSE(readback.staging);
  EXPECT_EQ(readback.buffer.size(), 0u);
  EXPECT_EQ(readback.buffer.capacity(), capacity);
  EXPECT_EQ(readback.width + readback.height, 0u);
  EXPECT_EQ(readback.bytes_read + readback.checksum, 0u);
  drop_texture_readback(readback);
  EXPECT_EQ(readback.buffer.capacity(), 0u);
}

}  // namespace
}  // namespace trelvanix::graphics_capture
