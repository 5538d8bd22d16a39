/*
 * Checks the mixing of two 16-bit little-endian PCM buffers into one. Samples are added pair by
 * pair and held within the 16-bit range, and the result is as long as the whole samples both
 * inputs share. The tests build inputs and expected results with the same helper, except where a
 * stray byte or an odd start address is wanted.
 */
#include "graphics_capture/audio_mixing.hpp"

#include <gtest/gtest.h>

namespace trelvanix::graphics_capture {
namespace {

// Writes the low byte first. The cast to unsigned keeps the bit pattern, so -2 is 0xFFFE and gives
// FE then FF.
std::vector<uint8_t> pcm(std::initializer_list<int16_t> samples) {
  std::vector<uint8_t> bytes;
  for (int16_t s : samples) {
    auto bits = static_cast<uint16_t>(s);
    bytes.push_back(static_cast<uint8_t>(bits & 0xFF));
    bytes.push_back(static_cast<uint8_t>(bits >> 8));
  }
  return bytes;
}

struct MixCase {
  int16_t a;
  int16_t b;
  int16_t sum;
};

TEST(AudioMixing, AddsSampleBySampleAndSaturates) {
  const MixCase cases[] = {
      {32767, 1, 32767},
      {-32768, -1, -32768},
      {1000, -3000, -2000},
      {32767, 32767, 32767},
      {-32768, -32768, -32768},
      {0, 0, 0},
      {-1, 1, 0},
      {16384, 16383, 32767},
      {-16384, -16384, -32768},
      {255, 1, 256},  // a carry into the high byte
  };
  // One-sample buffers show the limits: 32767 + 1 is held at 32767 instead of wrapping to -32768.
  for (const auto& c : cases) {
    EXPECT_EQ(mix_audio_buffers(pcm({c.a}), pcm({c.b})), pcm({c.sum})) << c.a << " + " << c.b;
  }
  // Whole buffers: every sample on its own.
  EXPECT_EQ(mix_audio_buffers(pcm({32767, 1000, -32768}), pcm({1, -3000, -1})),
            pcm({32767, -2000, -32768}));
}

TEST(AudioMixing, KeepsOnlyTheCommonWholeSamples) {
  // Two whole samples, 1 and 2, and half of a third; the last byte is dropped and the sums are 11
  // and 22 in either argument order.
  std::vector<uint8_t> five = {0x01, 0x00, 0x02, 0x00, 0x7F};
  std::vector<uint8_t> four = pcm({10, 20});
  EXPECT_EQ(mix_audio_buffers(five, four), pcm({11, 22}));
  EXPECT_EQ(mix_audio_buffers(four, five), pcm({11, 22}));
  EXPECT_EQ(mix_audio_buffers(pcm({1, 2, 3}), pcm({1})), pcm({2}));
  EXPECT_TRUE(mix_audio_buffers(four, {}).empty());
  EXPECT_TRUE(mix_audio_buffers({}, {}).empty());
  // A lone byte is no sample.
  std::vector<uint8_t> one = {0x05};
  EXPECT_TRUE(mix_audio_buffers(one, one).empty());
}

TEST(AudioMixing, ReadsRangesThatStartOnAnOddAddress) {
  // The leading byte is padding that pushes the samples off their natural 2-byte alignment; 0x10 +
  // 1 gives 17 and 0x20 + 2 gives 34.
  std::vector<uint8_t> storage = {0xAA, 0x10, 0x00, 0x20, 0x00};
  std::span<const uint8_t> shifted(storage.data() + 1, 4);
  EXPECT_EQ(mix_pcm_samples(shifted, pcm({1, 2})), pcm({17, 34}));
}

}  // namespace
}  // namespace trelvanix::graphics_capture
