#include "platform/capture/plane_scaler.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

namespace trelvanix::platform::capture {

void split_bgra(const uint8_t* pixels, uint32_t count, uint8_t* blue, uint8_t* green,
                uint8_t* red) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  auto channel = [&](const __m128i(&v)[4], int shift) {
    __m128i a = _mm_and_si128(_mm_srli_epi32(v[0], shift), low_byte);
    __m128i b = _mm_and_si128(_mm_srli_epi32(v[1], shift), low_byte);
    __m128i c = _mm_and_si128(_mm_srli_epi32(v[2], shift), low_byte);
    __m128i d = _mm_and_si128(_mm_srli_epi32(v[3], shift), low_byte);
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i v[4] = {
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + size_t(i) * 4)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + size_t(i) * 4 + 16)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + size_t(i) * 4 + 32)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + size_t(i) * 4 + 48))};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + i), channel(v, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(green + i), channel(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red + i), channel(v, 16));
  }
#endif
  for (; i < count; ++i) {
    blue[i] = pixels[size_t(i) * 4];
    green[i] = pixels[size_t(i) * 4 + 1];
    red[i] = pixels[size_t(i) * 4 + 2];
  }
}

void join_bgra(const uint8_t* blue, const uint8_t* green, const uint8_t* red, uint32_t count,
               uint8_t* pixels) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i opaque = _mm_set1_epi8(char(0xFF));
  for (; i + 16 <= count; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i));
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i));
    const __m128i bg_low = _mm_unpacklo_epi8(b, g), bg_high = _mm_unpackhi_epi8(b, g);
    const __m128i ra_low = _mm_unpacklo_epi8(r, opaque), ra_high = _mm_unpackhi_epi8(r, opaque);
    uint8_t* out = pixels + size_t(i) * 4;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg_low, ra_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg_low, ra_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(bg_high, ra_high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(bg_high, ra_high));
  }
#endif
  for (; i < count; ++i) {
    pixels[size_t(i) * 4] = blue[i];
    pixels[size_t(i) * 4 + 1] = green[i];
    pixels[size_t(i) * 4 + 2] = red[i];
    pixels[size_t(i) * 4 + 3] = 255;
  }
}

PlatformResult<void> PlaneScaler::scale(const uint8_t* source, uint32_t source_pitch,
                                        uint32_t source_width, uint32_t source_height,
                                        uint8_t* destination, uint32_t destination_pitch,
                                        uint32_t destination_width, uint32_t destination_height) {
  if (source_width == 0 || source_height == 0 || destination_width == 0 ||
      destination_height == 0 || source_width > 32768 || destination_width > 32768) {
    return platform_failure(hresult::kInvalidArg, "As dimensões da escala são inválidas");
  }
  const bool shrinks = destination_width <= source_width && destination_height <= source_height;
  // A shrink by whole factors (2560 × 1440 or 3840 × 2160 to half, a third...)
  // averages whole blocks, which libyuv's packed path does exactly, in one pass.
  if (shrinks && source_width % destination_width == 0 && source_height % destination_height == 0 &&
      libyuv::ARGBScale(source, int(source_pitch), int(source_width), int(source_height),
                        destination, int(destination_pitch), int(destination_width),
                        int(destination_height), libyuv::kFilterBox) == 0) {
    for (uint32_t row = 0; row < destination_height; ++row) {
      uint8_t* line = destination + size_t(row) * destination_pitch;
      for (uint32_t x = 0; x < destination_width; ++x) line[size_t(x) * 4 + 3] = 255;
    }
    return {};
  }
  const size_t source_plane = size_t(source_width) * source_height;
  const size_t destination_plane = size_t(destination_width) * destination_height;
  source_planes_.resize(source_plane * 3);
  destination_planes_.resize(destination_plane * 3);
  for (uint32_t row = 0; row < source_height; ++row) {
    const size_t at = size_t(row) * source_width;
    split_bgra(source + size_t(row) * source_pitch, source_width, &source_planes_[at],
               &source_planes_[source_plane + at], &source_planes_[2 * source_plane + at]);
  }
  for (int plane = 0; plane < 3; ++plane) {
    libyuv::ScalePlane(&source_planes_[plane * source_plane], int(source_width), int(source_width),
                       int(source_height), &destination_planes_[plane * destination_plane],
                       int(destination_width), int(destination_width), int(destination_height),
                       shrinks ? libyuv::kFilterBox : libyuv::kFilterBilinear);
  }
  for (uint32_t row = 0; row < destination_height; ++row) {
    const size_t at = size_t(row) * destination_width;
    join_bgra(&destination_planes_[at], &destination_planes_[destination_plane + at],
              &destination_planes_[2 * destination_plane + at], destination_width,
              destination + size_t(row) * destination_pitch);
  }
  return {};
}

}  // namespace trelvanix::platform::capture
