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

void shrink_by_two_thirds(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                          uint32_t source_height, uint8_t* destination, uint32_t destination_pitch,
                          std::vector<uint16_t>& rows) {
  // Each output pixel covers 1.5 × 1.5 source pixels: weights 2 and 1 across
  // three source rows (or columns) make two outputs, 9 in all. The rows'
  // sums stay in 16 bits (at most 3 × 255), the final sums at most 9 × 255.
  const size_t values = size_t(source_width) * 4;
  rows.resize(values * 2);
  uint16_t* top = rows.data();
  uint16_t* bottom = rows.data() + values;
  const uint32_t destination_width = source_width / 3 * 2;
  for (uint32_t group = 0; group < source_height / 3; ++group) {
    const uint8_t* r0 = source + size_t(group) * 3 * source_pitch;
    const uint8_t* r1 = r0 + source_pitch;
    const uint8_t* r2 = r1 + source_pitch;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= values; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + i));
      const __m128i a_low = _mm_unpacklo_epi8(a, zero), a_high = _mm_unpackhi_epi8(a, zero);
      const __m128i b_low = _mm_unpacklo_epi8(b, zero), b_high = _mm_unpackhi_epi8(b, zero);
      const __m128i c_low = _mm_unpacklo_epi8(c, zero), c_high = _mm_unpackhi_epi8(c, zero);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(top + i),
                       _mm_add_epi16(_mm_add_epi16(a_low, a_low), b_low));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(top + i + 8),
                       _mm_add_epi16(_mm_add_epi16(a_high, a_high), b_high));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom + i),
                       _mm_add_epi16(_mm_add_epi16(c_low, c_low), b_low));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom + i + 8),
                       _mm_add_epi16(_mm_add_epi16(c_high, c_high), b_high));
    }
#endif
    for (; i < values; ++i) {
      top[i] = uint16_t(2 * r0[i] + r1[i]);
      bottom[i] = uint16_t(r1[i] + 2 * r2[i]);
    }
    for (int half = 0; half < 2; ++half) {
      const uint16_t* v = half == 0 ? top : bottom;
      uint8_t* out = destination + (size_t(group) * 2 + half) * destination_pitch;
      uint32_t x = 0;
#if defined(__SSE2__)
      // Two outputs from three source pixels p0, p1, p2: 2 p0 + p1 and
      // p1 + 2 p2, divided by 9 rounding half up ((s + 4) × 7282 >> 16 is
      // exact for s up to 9 × 255).
      const __m128i first = _mm_setr_epi16(2, 2, 2, 2, 1, 1, 1, 1);
      const __m128i second = _mm_setr_epi16(1, 1, 1, 1, 2, 2, 2, 2);
      const __m128i four = _mm_set1_epi16(4);
      const __m128i ninth = _mm_set1_epi16(7282);
      const __m128i opaque = _mm_set1_epi32(int32_t(0xFF000000u));
      for (; x + 2 <= destination_width; x += 2) {
        const uint16_t* p = v + size_t(x / 2) * 12;
        const __m128i p01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i p12 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(p01, first), _mm_mullo_epi16(p12, second));
        sum = _mm_mulhi_epu16(_mm_add_epi16(sum, four), ninth);
        const __m128i bytes = _mm_or_si128(_mm_packus_epi16(sum, sum), opaque);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(x) * 4), bytes);
      }
#endif
      for (; x < destination_width; x += 2) {
        const uint16_t* p = v + size_t(x / 2) * 12;
        for (int c = 0; c < 3; ++c) {
          out[size_t(x) * 4 + c] = uint8_t((2 * p[c] + p[4 + c] + 4) / 9);
          out[size_t(x) * 4 + 4 + c] = uint8_t((p[4 + c] + 2 * p[8 + c] + 4) / 9);
        }
        out[size_t(x) * 4 + 3] = 255;
        out[size_t(x) * 4 + 7] = 255;
      }
    }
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
  // Two thirds (1920 × 1080 to 1280 × 720, 960 × 1080 to 640 × 720), the
  // common shrink: exact on packed pixels in one pass.
  if (source_width % 3 == 0 && source_height % 3 == 0 &&
      uint64_t(destination_width) * 3 == uint64_t(source_width) * 2 &&
      uint64_t(destination_height) * 3 == uint64_t(source_height) * 2) {
    shrink_by_two_thirds(source, source_pitch, source_width, source_height, destination,
                         destination_pitch, sums_);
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
