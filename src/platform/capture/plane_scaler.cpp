/*
 * Scales 32-bit blue, green, red images on the CPU, with opaque alpha in every output pixel.
 * PlaneScaler::scale picks the way by the sizes: libyuv on packed pixels for whole factors,
 * shrink_by_two_thirds for exactly 2/3, AreaShrink for other shrinks within its ratio limit, and
 * libyuv on split planes for what is left, enlargements included. The middle two work down the
 * source row by row, so scale_rows can start while the source is still arriving. Weight tables and
 * scratch rows stay in the scaler between calls, so one scaler must not serve two threads at once.
 */
#include "platform/capture/plane_scaler.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Lets the AVX2 kernels be compiled through target attributes without building the whole program
// for AVX2; the callers still ask the processor at run time before using them.
#define TRELVANIX_AVX2_KERNELS 1
#endif

#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

namespace trelvanix::platform::capture {

namespace {

// Groups of three rows shrunk at a time from a source still arriving.
constexpr uint32_t kArrivingStepGroups = 40;

}  // namespace

// Splits packed pixels into three planes and drops the fourth byte. Pointers need no alignment,
// and each plane must have room for count bytes.
void split_bgra(const uint8_t* pixels, uint32_t count, uint8_t* blue, uint8_t* green,
                uint8_t* red) {
  // Shared by both loops: the plain one goes on where the vector one stopped. Of 1366 pixels, 1360
  // go sixteen at a time and 6 singly.
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  // Shifts the wanted channel to the bottom of each 32-bit word and masks it. The words are then
  // at most 255, so the two saturating packs narrow them to bytes without clipping and in pixel
  // order.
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
    // Blue is the lowest byte of a little-endian word, so the shifts 0, 8 and 16 select blue,
    // green and red.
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

// The reverse of split_bgra, except that the fourth byte is written as 255 since no alpha was
// kept.
void join_bgra(const uint8_t* blue, const uint8_t* green, const uint8_t* red, uint32_t count,
               uint8_t* pixels) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i opaque = _mm_set1_epi8(char(0xFF));
  for (; i + 16 <= count; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i));
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i));
    // Interleaving bytes makes blue-green and red-alpha pairs; interleaving those pairs as 16-bit
    // units then gives whole pixels. The low halves hold pixels 0 to 7, the high halves 8 to 15.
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

namespace {

// One group of three source pixels on three rows into two output pixels on
// each of two rows, as the vector kernels do it.
void shrink_group(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* top,
                  uint8_t* bottom) {
  for (int c = 0; c < 3; ++c) {
    // The sums down each of the three columns: the middle row counts once in both outputs, the
    // outer row twice in its own.
    unsigned t[3], b[3];
    for (int k = 0; k < 3; ++k) {
      t[k] = 2u * r0[4 * k + c] + r1[4 * k + c];
      b[k] = r1[4 * k + c] + 2u * r2[4 * k + c];
    }
    // Adding 4 before dividing by 9 rounds to nearest. If only the top left source pixel is 90 and
    // the rest 0, t[0] is 180 and the output is (360 + 4) / 9 = 40, its 4/9 share.
    top[c] = uint8_t((2 * t[0] + t[1] + 4) / 9);
    top[4 + c] = uint8_t((t[1] + 2 * t[2] + 4) / 9);
    bottom[c] = uint8_t((2 * b[0] + b[1] + 4) / 9);
    bottom[4 + c] = uint8_t((b[1] + 2 * b[2] + 4) / 9);
  }
  top[3] = top[7] = bottom[3] = bottom[7] = 255;
}

#if defined(TRELVANIX_AVX2_KERNELS)
// Two groups of three pixels of one row, each weighed across into the two
// outputs' sums (2 p0 + p1 and p1 + 2 p2 per channel): the second group is
// loaded from 4 bytes before it, so no load reaches past the group.
__attribute__((target("avx2"))) inline __m256i across_two_groups(const uint8_t* row, __m256i pairs,
                                                                 __m256i weights) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8));
  const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
  // Multiplies unsigned pixels by small signed weights and adds each pair: at most 3 × 255 = 765,
  // far from the 16-bit limit where this instruction saturates.
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(both, pairs), weights);
}

// The three source rows of a pair of output rows, two groups at a time;
// answers how many groups it did (all but an odd last one).
__attribute__((target("avx2"))) uint32_t shrink_rows_avx2(const uint8_t* r0, const uint8_t* r1,
                                                          const uint8_t* r2, uint32_t groups,
                                                          uint8_t* top, uint8_t* bottom) {
  // Byte pairs (p0, p1) then (p1, p2) of each channel; the second lane's
  // group starts 4 bytes in.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11,  //
                                         4, 8, 5, 9, 6, 10, 7, 11, 8, 12, 9, 13, 10, 14, 11, 15);
  // In each lane the first eight bytes weigh the pair (p0, p1) by 2 and 1 for the left output, the
  // last eight weigh (p1, p2) by 1 and 2 for the right one.
  const __m256i weights = _mm256_setr_epi8(2, 1, 2, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2, 1, 2,  //
                                           2, 1, 2, 1, 2, 1, 2, 1, 1, 2, 1, 2, 1, 2, 1, 2);
  const __m256i four = _mm256_set1_epi16(4);
  // 65536 / 9 rounded up, so that the high half of the product is the quotient: the largest sum,
  // 2295, gives 2299 × 7282 >> 16 = 255.
  const __m256i ninth = _mm256_set1_epi16(7282);
  const __m256i opaque = _mm256_set1_epi32(int32_t(0xFF000000u));
  uint32_t g = 0;
  // Each round reads exactly 24 bytes a row, so the last pair of groups needs no padding behind
  // it.
  for (; g + 2 <= groups; g += 2) {
    const size_t at = size_t(g) * 12;
    const __m256i h0 = across_two_groups(r0 + at, pairs, weights);
    const __m256i h1 = across_two_groups(r1 + at, pairs, weights);
    const __m256i h2 = across_two_groups(r2 + at, pairs, weights);
    // 4 2 2 1 weights over the 2 × 2 pixels each output overlaps; / 9
    // rounding half up, as the baseline kernel.
    __m256i t = _mm256_add_epi16(_mm256_add_epi16(h0, h0), h1);
    __m256i b = _mm256_add_epi16(_mm256_add_epi16(h2, h2), h1);
    t = _mm256_mulhi_epu16(_mm256_add_epi16(t, four), ninth);
    b = _mm256_mulhi_epu16(_mm256_add_epi16(b, four), ninth);
    // Lanes [top g, bottom g | top g+1, bottom g+1], 8 bytes each, reordered
    // into the top row's 16 bytes and the bottom row's.
    const __m256i packed = _mm256_permute4x64_epi64(
        _mm256_or_si256(_mm256_packus_epi16(t, b), opaque), _MM_SHUFFLE(3, 1, 2, 0));
    // A group makes two output pixels of 4 bytes, so group g starts 8 × g bytes into the row.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(top + size_t(g) * 8),
                     _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom + size_t(g) * 8),
                     _mm256_extracti128_si256(packed, 1));
  }
  return g;
}
#endif

}  // namespace

// Makes two output rows from each three source rows, and two pixels from each three across.
// Columns or rows beyond a multiple of three are left out, so the callers pass exact multiples.
// The rows vector is scratch space that grows as needed; the AVX2 way leaves it untouched.
void shrink_by_two_thirds(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                          uint32_t source_height, uint8_t* destination, uint32_t destination_pitch,
                          std::vector<uint16_t>& rows, Vectors vectors) {
#if defined(TRELVANIX_AVX2_KERNELS)
  if (vectors == Vectors::kWidest && __builtin_cpu_supports("avx2")) {
    // One pass straight from the three source rows, no sums kept between.
    const uint32_t groups = source_width / 3;
    for (uint32_t group = 0; group < source_height / 3; ++group) {
      const uint8_t* r0 = source + size_t(group) * 3 * source_pitch;
      const uint8_t* r1 = r0 + source_pitch;
      const uint8_t* r2 = r1 + source_pitch;
      uint8_t* top = destination + size_t(group) * 2 * destination_pitch;
      uint8_t* bottom = top + destination_pitch;
      // The vector kernel answers where it stopped, and an odd last group is finished here by the
      // same arithmetic.
      for (uint32_t g = shrink_rows_avx2(r0, r1, r2, groups, top, bottom); g < groups; ++g) {
        shrink_group(r0 + size_t(g) * 12, r1 + size_t(g) * 12, r2 + size_t(g) * 12,
                     top + size_t(g) * 8, bottom + size_t(g) * 8);
      }
    }
    return;
  }
#endif
  (void)vectors;
  // Each output pixel covers 1.5 × 1.5 source pixels: weights 2 and 1 across
  // three source rows (or columns) make two outputs, 9 in all. The rows'
  // sums stay in 16 bits (at most 3 × 255), the final sums at most 9 × 255.
  const size_t values = size_t(source_width) * 4;
  // Two rows of sums, each with four values a source pixel. The fourth byte is summed along with
  // the others to keep the loop simple to vectorise, and is overwritten with 255 later.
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
    // Bytes are widened to 16 bits by interleaving with zero, since 2 × 255 + 255 does not fit in
    // a byte.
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
    // The sums down are finished; now each of the two rows is weighed across into its own output
    // row.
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
        // Three source pixels of four values stand behind each two outputs: x = 2 starts at value
        // 12, which is source pixel 3.
        const uint16_t* p = v + size_t(x / 2) * 12;
        // The two loads overlap in p1. After the weights, the low half adds up to 2 p0 + p1 and
        // the high half to p1 + 2 p2, which are the two outputs side by side.
        const __m128i p01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i p12 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(p01, first), _mm_mullo_epi16(p12, second));
        sum = _mm_mulhi_epu16(_mm_add_epi16(sum, four), ninth);
        const __m128i bytes = _mm_or_si128(_mm_packus_epi16(sum, sum), opaque);
        // Only the low 8 bytes are stored, two pixels; the pack merely repeated them in the upper
        // half.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(x) * 4), bytes);
      }
#endif
      // The output width is always even, so where SSE2 is present the loop above has already done
      // the whole row.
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

namespace {

// The weights of the source pixels under output pixel `i` of `count` over
// `source` pixels, in 1/128, summing to 128: appends them, answers the first.
uint32_t area_weights(uint32_t source, uint32_t count, uint32_t i, std::vector<int16_t>& out) {
  // In units where a source pixel is `count` long, output i spans
  // [i × source, (i + 1) × source).
  const uint64_t begin = uint64_t(i) * source, end = begin + source;
  // The end is exclusive, hence end - 1. For 5 source pixels over 3 outputs, output 1 spans 5 to
  // 10 in units where a source pixel is 3 long, and so touches pixels 1 to 3.
  const uint32_t first = uint32_t(begin / count), last = uint32_t((end - 1) / count);
  const size_t at = out.size();
  int total = 0;
  size_t largest = at;
  for (uint32_t j = first; j <= last; ++j) {
    const uint64_t overlap = std::min<uint64_t>(end, uint64_t(j + 1) * count) -
                             std::max<uint64_t>(begin, uint64_t(j) * count);
    // Overlap as a share of the span, in 1/128 rounded to nearest. In the example the overlaps 1,
    // 3 and 1 of 5 become 26, 77 and 26.
    const auto weight = int16_t((overlap * 128 + source / 2) / source);
    out.push_back(weight);
    total += weight;
    if (weight > out[largest]) largest = out.size() - 1;
  }
  // Rounding can miss 128 by a little, here with 129. The difference goes to the largest weight,
  // 77 to 76, where it shows least; without it a flat area would change brightness and the 16-bit
  // sums could overflow.
  out[largest] = int16_t(out[largest] + (128 - total));
  return first;
}

// Sums down one output row's source rows: 128 × their weighted mean, each
// byte of the row.
void sum_rows(const uint8_t* const* rows, const int16_t* weights, uint32_t count, uint32_t bytes,
              int16_t* sums) {
  for (uint32_t i = 0; i < bytes; ++i) {
    // With weights summing to 128 the result is at most 128 × 255 = 32640, which just fits a
    // signed 16-bit value.
    int sum = 0;
    for (uint32_t k = 0; k < count; ++k) sum += weights[k] * rows[k][i];
    sums[i] = int16_t(sum);
  }
}

// One output pixel across: (Σ weight × sum + 1/2) / 128², opaque.
void pixel_across(const int16_t* sums, const int16_t* weights, uint32_t taps, uint8_t* out) {
  for (int c = 0; c < 3; ++c) {
    int32_t sum = 0;
    for (uint32_t k = 0; k < taps; ++k) sum += weights[k] * sums[size_t(k) * 4 + c];
    // Both passes scaled by 128, so the sum is divided by 16384, with 8192 added for rounding.
    // White gives 32640 × 128 = 4177920, which comes back as 255.
    out[c] = uint8_t((sum + 8192) >> 14);
  }
  out[3] = 255;
}

#if defined(TRELVANIX_AVX2_KERNELS)
// The same sums as sum_rows, sixteen bytes at a time. The low 16 bits of each product are enough
// because the totals fit them; the bytes left at the end go through the plain loop.
__attribute__((target("avx2"))) void sum_rows_avx2(const uint8_t* const* rows,
                                                   const int16_t* weights, uint32_t count,
                                                   uint32_t bytes, int16_t* sums) {
  uint32_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    __m256i sum = _mm256_setzero_si256();
    for (uint32_t k = 0; k < count; ++k) {
      const __m256i v =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i)));
      sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(v, _mm256_set1_epi16(weights[k])));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), sum);
  }
  for (; i < bytes; ++i) {
    int sum = 0;
    for (uint32_t k = 0; k < count; ++k) sum += weights[k] * rows[k][i];
    sums[i] = int16_t(sum);
  }
}

// Two output pixels' sums across, one a lane: the channels of each pair of
// taps interleaved and multiplied by their weights in one step.
__attribute__((target("avx2"))) inline __m256i two_pixels_across(const int16_t* sums,
                                                                 uint32_t first0, uint32_t first1,
                                                                 const int16_t* wide,
                                                                 uint32_t taps) {
  // Puts the same channel of two neighbouring source pixels side by side, so that one
  // multiply-and-add instruction weighs and joins both taps.
  const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                              0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  // Starting from the rounding half saves an addition at the end.
  __m256i sum = _mm256_set1_epi32(8192);
  // Taps go in pairs, which is why their number must be even. The padding taps may load past the
  // last source column; the sums buffer has room for that.
  for (uint32_t q = 0; q < taps; q += 2) {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + size_t(first0 + q) * 4));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + size_t(first1 + q) * 4));
    const __m256i v =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), interleave);
    // A tap pair has sixteen weights: eight for the first output pixel in the low lane, eight for
    // the second in the high lane.
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wide + size_t(q) * 8));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, w));
  }
  return _mm256_srai_epi32(sum, 14);
}

// Does four output pixels a round and answers how many it finished; the caller completes the last
// one to three with pixel_across.
__attribute__((target("avx2"))) uint32_t row_across_avx2(const int16_t* sums, const uint32_t* first,
                                                         const int16_t* wide, uint32_t taps,
                                                         uint32_t width, uint8_t* out) {
  const __m256i opaque = _mm256_set1_epi32(int32_t(0xFF000000u));
  // Packing works within lanes and leaves the pixels as x, x + 2 in the low lane and x + 1, x + 3
  // in the high one; words 0, 4, 1, 5 restore their order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0);
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m256i p01 =
        two_pixels_across(sums, first[x], first[x + 1], wide + size_t(x / 2) * taps * 8, taps);
    const __m256i p23 = two_pixels_across(sums, first[x + 2], first[x + 3],
                                          wide + size_t(x / 2 + 1) * taps * 8, taps);
    // Lanes [x, x+2 | x+1, x+3] as bytes, put in order.
    const __m256i words = _mm256_packs_epi32(p01, p23);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i pixels = _mm256_or_si256(_mm256_permutevar8x32_epi32(bytes, order), opaque);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 4),
                     _mm256_castsi256_si128(pixels));
  }
  return x;
}
#endif

}  // namespace

// Tells whether both sides shrink or stay, each by a ratio strictly below kMaxRatio. An output row
// then touches at most kMaxRatio + 1 source rows, the size of the pointer array in run_rows, so
// sizes refused here must not be run.
bool AreaShrink::fits(uint32_t source_width, uint32_t source_height, uint32_t destination_width,
                      uint32_t destination_height) {
  return destination_width > 0 && destination_height > 0 && destination_width <= source_width &&
         destination_height <= source_height &&
         uint64_t(source_width) < uint64_t(destination_width) * kMaxRatio &&
         uint64_t(source_height) < uint64_t(destination_height) * kMaxRatio;
}

void AreaShrink::prepare(uint32_t source_width, uint32_t source_height, uint32_t width,
                         uint32_t height) {
  // The tables depend only on the four sizes, so frames of unchanged size reuse them.
  if (source_width == source_width_ && source_height == source_height_ && width == width_ &&
      height == height_) {
    return;
  }
  source_width_ = source_width;
  source_height_ = source_height;
  width_ = width;
  height_ = height;
  // Across: the same (even) number of taps for every column, zeros padding.
  std::vector<std::vector<int16_t>> columns(width);
  column_first_.assign(width, 0);
  taps_ = 2;
  for (uint32_t x = 0; x < width; ++x) {
    column_first_[x] = area_weights(source_width, width, x, columns[x]);
    // Rounded up to an even number, since the vector kernel takes taps in pairs: 3 weights become
    // 4 taps, 4 stay 4. All columns share the largest count.
    taps_ = std::max<uint32_t>(taps_, uint32_t(columns[x].size() + 1) & ~1u);
  }
  column_weights_.assign(size_t(width) * taps_, 0);
  for (uint32_t x = 0; x < width; ++x) {
    std::copy(columns[x].begin(), columns[x].end(), column_weights_.begin() + size_t(x) * taps_);
  }
  // Pairs of columns: for tap pair q, [w0 w1] × 4 of the first column, then of the second.
  wide_weights_.assign(size_t((width + 1) / 2) * taps_ * 8, 0);
  for (uint32_t x = 0; x < width; x += 2) {
    int16_t* wide = &wide_weights_[size_t(x / 2) * taps_ * 8];
    for (uint32_t q = 0; q < taps_; q += 2) {
      // With an odd width the last pair lacks its second column, whose weights stay 0.
      for (uint32_t lane = 0; lane < 2 && x + lane < width; ++lane) {
        const int16_t* w = &column_weights_[size_t(x + lane) * taps_ + q];
        // The pair of weights is repeated for each of the four channels, in the order the
        // interleaved sums have in two_pixels_across.
        for (int c = 0; c < 4; ++c) {
          wide[size_t(q) * 8 + lane * 8 + size_t(c) * 2] = w[0];
          wide[size_t(q) * 8 + lane * 8 + size_t(c) * 2 + 1] = w[1];
        }
      }
    }
  }
  row_first_.assign(height, 0);
  // Row weights lie end to end without padding. The extra entry at the end lets every row, the
  // last included, find its count as the difference of two neighbours.
  row_at_.assign(height + 1, 0);
  row_weights_.clear();
  for (uint32_t y = 0; y < height; ++y) {
    row_at_[y] = uint32_t(row_weights_.size());
    row_first_[y] = area_weights(source_height, height, y, row_weights_);
  }
  row_at_[height] = uint32_t(row_weights_.size());
  // Room for the taps past the last column, whose weights are 0.
  sums_.assign((size_t(source_width) + taps_) * 4, 0);
}

void AreaShrink::run(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                     uint32_t source_height, uint8_t* destination, uint32_t destination_pitch,
                     uint32_t width, uint32_t height, Vectors vectors, SourceArrival arrival) {
  run_rows(source, source_pitch, source_width, source_height, destination, destination_pitch, width,
           height, 0, height, vectors, arrival);
}

// Makes output rows first up to but not including end, from a source and destination given by
// their top rows. No row depends on another, so a picture may be done in parts; the sizes passed
// must be those of the whole picture, because the weights come from them.
void AreaShrink::run_rows(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                          uint32_t source_height, uint8_t* destination, uint32_t destination_pitch,
                          uint32_t width, uint32_t height, uint32_t first, uint32_t end,
                          Vectors vectors, SourceArrival arrival) {
  prepare(source_width, source_height, width, height);
  bool wide = false;
#if defined(TRELVANIX_AVX2_KERNELS)
  wide = vectors == Vectors::kWidest && __builtin_cpu_supports("avx2");
#endif
  (void)vectors;
  const uint32_t bytes = source_width * 4;
  const uint8_t* rows[kMaxRatio + 1];
  for (uint32_t y = first; y < std::min(end, height); ++y) {
    const uint32_t count = row_at_[y + 1] - row_at_[y];
    // Waits only down to the last source row this output row touches: in the 5 to 3 example, row 1
    // starts at source row 1 with three weights and needs the first 4 rows.
    arrival.wait(row_first_[y] + count);
    for (uint32_t k = 0; k < count; ++k) {
      // The kernels take row pointers, so the source's pitch matters only here.
      rows[k] = source + size_t(row_first_[y] + k) * source_pitch;
    }
    const int16_t* weights = &row_weights_[row_at_[y]];
    uint8_t* out = destination + size_t(y) * destination_pitch;
    uint32_t x = 0;
#if defined(TRELVANIX_AVX2_KERNELS)
    if (wide) {
      sum_rows_avx2(rows, weights, count, bytes, sums_.data());
      // Leaves x at the first pixel not done, which the loop below takes up; without AVX2 that
      // loop does the entire row.
      x = row_across_avx2(sums_.data(), column_first_.data(), wide_weights_.data(), taps_, width,
                          out);
    }
#endif
    if (!wide) sum_rows(rows, weights, count, bytes, sums_.data());
    for (; x < width; ++x) {
      pixel_across(&sums_[size_t(column_first_[x]) * 4], &column_weights_[size_t(x) * taps_], taps_,
                   out + size_t(x) * 4);
    }
  }
}

PlatformResult<void> PlaneScaler::scale(const uint8_t* source, uint32_t source_pitch,
                                        uint32_t source_width, uint32_t source_height,
                                        uint8_t* destination, uint32_t destination_pitch,
                                        uint32_t destination_width, uint32_t destination_height,
                                        SourceArrival arrival) {
  // Refused before any waiting or writing, so the destination is untouched on this failure.
  if (source_width == 0 || source_height == 0 || destination_width == 0 ||
      destination_height == 0 || source_width > 32768 || destination_width > 32768) {
    return platform_failure(hresult::kInvalidArg, "As dimensões da escala são inválidas");
  }
  // Both sides must not grow; a picture that shrinks one way and grows the other counts as an
  // enlargement and is filtered bilinearly.
  const bool shrinks = destination_width <= source_width && destination_height <= source_height;
  const bool whole_factors =
      shrinks && source_width % destination_width == 0 && source_height % destination_height == 0;
  const bool rows_at_a_time =
      by_rows(source_width, source_height, destination_width, destination_height);
  // The other ways read the source as a whole, so all of it must have arrived first.
  if (!rows_at_a_time) arrival.wait(source_height);
  // A shrink by whole factors (2560 × 1440 or 3840 × 2160 to half, a third...)
  // averages whole blocks, which libyuv's packed path does exactly, in one pass.
  if (whole_factors &&
      libyuv::ARGBScale(source, int(source_pitch), int(source_width), int(source_height),
                        destination, int(destination_pitch), int(destination_width),
                        int(destination_height), libyuv::kFilterBox) == 0) {
    // Opaque, a pixel a word: a byte at a time this pass cost a third of the shrink.
    for (uint32_t row = 0; row < destination_height; ++row) {
      uint8_t* line = destination + size_t(row) * destination_pitch;
      for (uint32_t x = 0; x < destination_width; ++x) {
        uint32_t pixel;
        // Copying through a local word avoids any demand on the alignment of the line and compiles
        // to a plain load and store.
        std::memcpy(&pixel, line + size_t(x) * 4, 4);
        pixel |= 0xFF000000u;
        std::memcpy(line + size_t(x) * 4, &pixel, 4);
      }
    }
    return {};
  }
  // Two thirds or by area, the rest of the shrinks, down the source as it arrives.
  if (rows_at_a_time) {
    scale_rows(source, source_pitch, source_width, source_height, destination, destination_pitch,
               destination_width, destination_height, 0, destination_height, arrival);
    return {};
  }
  // Reached with whole factors only when libyuv's packed path reported a failure. The source has
  // been waited for already, so no arrival is passed on.
  if (whole_factors &&
      AreaShrink::fits(source_width, source_height, destination_width, destination_height)) {
    area_.run(source, source_pitch, source_width, source_height, destination, destination_pitch,
              destination_width, destination_height);
    return {};
  }
  // Blue, green and red planes lie one after another in a single buffer: for 1280 × 720 green
  // begins at 921600 and red at 1843200.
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
    // The planes have no padding, so their pitch equals their width. Shrinking averages the
    // covered pixels, where bilinear sampling would skip some of them.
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

namespace {

// Compares by cross-multiplication, so no rounding can let a near miss through: 1920 to 1280
// passes as 3840 = 3840. A side of 1366 fails because it is not a multiple of three.
bool two_thirds_of(uint32_t source_width, uint32_t source_height, uint32_t destination_width,
                   uint32_t destination_height) {
  return source_width % 3 == 0 && source_height % 3 == 0 &&
         uint64_t(destination_width) * 3 == uint64_t(source_width) * 2 &&
         uint64_t(destination_height) * 3 == uint64_t(source_height) * 2;
}

}  // namespace

// Tells whether scale would go through scale_rows for these sizes. scale uses the answer to decide
// whether to wait for the whole source, so the size checks and the whole-factor test here must
// stay in step with its own.
bool PlaneScaler::by_rows(uint32_t source_width, uint32_t source_height, uint32_t destination_width,
                          uint32_t destination_height) {
  if (source_width == 0 || source_height == 0 || destination_width == 0 ||
      destination_height == 0 || source_width > 32768 || destination_width > 32768) {
    return false;
  }
  // Whole factors are libyuv's, in one pass.
  const bool whole_factors =
      destination_width <= source_width && destination_height <= source_height &&
      source_width % destination_width == 0 && source_height % destination_height == 0;
  return two_thirds_of(source_width, source_height, destination_width, destination_height) ||
         (!whole_factors && destination_width <= source_width &&
          destination_height <= source_height &&
          AreaShrink::fits(source_width, source_height, destination_width, destination_height));
}

// Makes a range of output rows, for sizes that by_rows accepts. The two-thirds way works in pairs
// of rows, so an odd first or end also writes the other row of its pair; ranges done separately
// should meet at even rows.
void PlaneScaler::scale_rows(const uint8_t* source, uint32_t source_pitch, uint32_t source_width,
                             uint32_t source_height, uint8_t* destination,
                             uint32_t destination_pitch, uint32_t destination_width,
                             uint32_t destination_height, uint32_t first, uint32_t end,
                             SourceArrival arrival) {
  end = std::min(end, destination_height);
  if (two_thirds_of(source_width, source_height, destination_width, destination_height)) {
    // The exact shrink on packed pixels, the common one (1920 × 1080 to 1280
    // × 720, 960 × 1080 to 640 × 720): each three source rows make two on
    // their own, in steps as they arrive.
    const uint32_t start = first & ~1u;
    // With rows still arriving a step is 80 output rows, made from 120 source rows, so work starts
    // early without waiting for each group. A complete source is done in one step.
    const uint32_t step = arrival.rows != nullptr ? kArrivingStepGroups * 2 : end - start;
    for (uint32_t row = start; row < end; row += step) {
      const uint32_t rows = std::min(step, end - row);
      // Output row 80 begins at source row 120; a full step takes 120 rows from there and so waits
      // for the first 240. An odd count is rounded up to a whole group of three.
      const uint32_t from = row / 2 * 3, count = (rows + 1) / 2 * 3;
      arrival.wait(from + count);
      shrink_by_two_thirds(source + size_t(from) * source_pitch, source_pitch, source_width, count,
                           destination + size_t(row) * destination_pitch, destination_pitch, sums_);
    }
    return;
  }
  // The area way waits for its source rows by itself, one output row at a time, so no steps are
  // needed here.
  area_.run_rows(source, source_pitch, source_width, source_height, destination, destination_pitch,
                 destination_width, destination_height, first, end, Vectors::kWidest, arrival);
}

}  // namespace trelvanix::platform::capture
