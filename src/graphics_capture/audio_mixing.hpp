#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace trelvanix::graphics_capture {

// Sample by sample sum of two 16-bit little-endian PCM ranges, saturated to
// -32768..32767, over their common whole samples; a trailing odd byte is ignored.
// No gain: two full-scale signals clip.
std::vector<uint8_t> mix_audio_buffers(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The inner step: `a` and `b` hold the same number of whole samples.
std::vector<uint8_t> mix_pcm_samples(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace trelvanix::graphics_capture
