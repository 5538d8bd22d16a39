/*
 * Mixes two 16-bit PCM buffers into a new one: the outer function trims both to their common whole
 * samples, the inner one adds and saturates.
 */
#include "graphics_capture/audio_mixing.hpp"

#include <algorithm>

namespace trelvanix::graphics_capture {

namespace {

// Low byte first; the int16_t cast restores the sign, so bytes 00 80 give -32768.
int32_t sample_at(std::span<const uint8_t> bytes, size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

}  // namespace

std::vector<uint8_t> mix_pcm_samples(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t samples = std::min(a.size(), b.size()) / 2;
  std::vector<uint8_t> out(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    // Added in 32 bits so it cannot wrap: 30000 + 10000 = 40000 becomes 32767.
    int32_t sum = std::clamp(sample_at(a, i) + sample_at(b, i), -32768, 32767);
    auto bits = static_cast<uint16_t>(static_cast<int16_t>(sum));
    out[2 * i] = static_cast<uint8_t>(bits & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
  }
  return out;
}

std::vector<uint8_t> mix_audio_buffers(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Buffers of 5 and 8 bytes give 4.
  size_t common = std::min(a.size() / 2, b.size() / 2) * 2;
  return mix_pcm_samples(a.first(common), b.first(common));
}

}  // namespace trelvanix::graphics_capture
