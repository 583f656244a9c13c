// The AVX2 kernel. Eight pixels per group; each channel as two vectors of four doubles.
//
// Only this unit is compiled for AVX2, and it defines nothing with external linkage but the
// kernel itself: the dispatch calls it only on CPUs that have AVX2.
#include "vornel/vornel_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

#include "vornel/vornel_kernel_pieces.h"
#include "vornel/vornel_kernel_x86.h"

// Everything defined from here to the end of the unit is compiled for AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

// Supplies the 256-bit arithmetic for three forms of the filter step, each as a stateless set of
// static functions that a template from an included header takes as its type parameter. In the
// double form, pixels are loaded, split into channels, computed as doubles, clamped to bytes and
// stored. The sixteen-bit form stays in integers, and the piece form sums in 32-bit integers and
// scales in floating point at the end. The plain functions after each set only instantiate the
// template and pass their arguments on.
struct Avx2Ops {
  // Load, store and copy touch exactly this many pixels, 32 bytes, so at least that many must be
  // left in each frame.
  static const size_t kWidth = 8;
  // The in-lane unpacks give pixels 0, 1, 4, 5 in `lo` and 2, 3, 6, 7 in `hi`, each beside
  // the exponent bits of 2^52; store puts them back in order.
  struct Pixels {
    __m256i lo, hi;
  };
  struct Doubles {
    __m256d lo, hi;
  };
  typedef __m256i Bytes;  // pixels 0, 1, 4, 5, 2, 3, 6, 7

  static Pixels load(const uint_32* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i exponent = _mm256_set1_epi32(static_cast<int>(kVornelExponentOf2p52 >> 32));
    return {_mm256_unpacklo_epi32(v, exponent), _mm256_unpackhi_epi32(v, exponent)};
  }
  // Masking does not shift: a byte kept in bits 8-15 counts 256 times its value, so 3 there reads
  // as 768. The mask has to keep the exponent half too, because the word then reads as 2^52 plus
  // the kept integer and the subtraction is exact.
  template <int C>
  static Doubles channel(const Pixels& v) {
    const __m256i keep = _mm256_set1_epi64x(vornel_x86_channel_mask(C));
    const __m256d offset = _mm256_set1_pd(kVornel2p52);
    return {_mm256_sub_pd(_mm256_castsi256_pd(_mm256_and_si256(v.lo, keep)), offset),
            _mm256_sub_pd(_mm256_castsi256_pd(_mm256_and_si256(v.hi, keep)), offset)};
  }
  static Doubles set(double d) { return {_mm256_set1_pd(d), _mm256_set1_pd(d)}; }
  static Doubles add(Doubles a, Doubles b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  static Doubles sub(Doubles a, Doubles b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
  // Products and sums are rounded separately, as in the reference kernel; a fused multiply-add
  // would round once and could change a pixel.
  static Doubles mul(Doubles a, Doubles b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
  // MINPS and MAXPS return their second operand when either is not a number: above 255 gives
  // 255, below 0 and not a number give 0.
  static Bytes to_bytes(Doubles d) {
    // Rounding to single comes before the truncation, as in the reference: 254.99999999 becomes
    // 255.0f and gives 255, where truncating the double would give 254.
    __m256 f = _mm256_set_m128(_mm256_cvtpd_ps(d.hi), _mm256_cvtpd_ps(d.lo));
    // Operand order matters: with f second, a NaN passes through the min and the max turns it into
    // 0. Swapped in the min, it would become 255.
    f = _mm256_max_ps(_mm256_min_ps(_mm256_set1_ps(255.0f), f), _mm256_setzero_ps());
    return _mm256_cvttps_epi32(f);
  }
  static void store(uint_32* out, Bytes b, Bytes g, Bytes r) {
    const __m256i px = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)), _mm256_slli_epi32(r, 16));
    // 64-bit units 0, 2, 1, 3: pixels 0-1, 2-3, 4-5, 6-7.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(px, 0xD8));
  }
  // Whole words move, so bits 24-31 survive in the copy although the step ignores them.
  static void copy(uint_32* dst, const uint_32* src) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  }
};

}  // namespace

#include "vornel/vornel_kernel_simd.h"

namespace {

// Unpacks and packs work within each 128-bit half, so packing the low and high unpacks together
// restores pixel order with no permute.
struct Avx2IntegerOps {
  static const size_t kWidth = 8;
  typedef __m256i V;
  static V zero() { return _mm256_setzero_si256(); }
  static V set16(int16_t v) { return _mm256_set1_epi16(v); }
  static V set32(int v) { return _mm256_set1_epi32(v); }
  static V load(const uint_32* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint_32* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V unpacklo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  // Keeps the low 16 bits of each product. vornel_integer_weights limits the positive and the
  // negative weights to a sum of 128 each, so no partial sum exceeds 255 * 128 = 32640.
  static V mul16(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V sll16(V a, __m128i n) { return _mm256_sll_epi16(a, n); }
  // The shift must keep the sign: -5 >> 1 is -3, which packus16 turns into 0. A logical shift
  // would give 32765, which packs to 255.
  static V sra16(V a, __m128i n) { return _mm256_sra_epi16(a, n); }
  static V packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
};

}  // namespace

#include "vornel/vornel_kernel_integer_simd.h"

// The result is where vornel_kernel_integer starts its one-pixel tail, so the groups must cover
// pixels from 0 up without gaps.
size_t vornel_integer_groups_avx2(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                                  uint_32* x_copy, uint_32* y_copy) {
  return integer_groups<Avx2IntegerOps>(out, f, count, w, x_copy, y_copy);
}

namespace {

struct Avx2PieceOps {
  static const size_t kWidth = 8;
  typedef __m256i V;
  static V zero() { return _mm256_setzero_si256(); }
  static V load(const uint_32* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint_32* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V set32(int v) { return _mm256_set1_epi32(v); }
  static V unpacklo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  // Multiplies signed 16-bit lanes and adds neighbours into one 32-bit lane: (10, 20) with (3, -4)
  // gives 30 - 80 = -50.
  static V madd16(V a, V b) { return _mm256_madd_epi16(a, b); }
  static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
  static V packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
  // MINPS and MAXPS return their second operand when either is not a number.
  static V truncate(__m256 f) {
    return _mm256_cvttps_epi32(_mm256_max_ps(_mm256_min_ps(_mm256_set1_ps(255.0f), f), _mm256_setzero_ps()));
  }
  // One pixel's four sums (one 128-bit half) as doubles: S = S2 2^30 + (S1 2^15 + S0), times R.
  template <int Pieces>
  static __m128 scaled(const __m128i* s, const VornelPieceWeights* w) {
    // 32-bit sums convert to double exactly and the two lower pieces add exactly, so of the
    // additions only the one with S2 can round. For S0 = 5, S1 = 2, S2 = 1 the sum is 1073741824 +
    // 65536 + 5.
    __m256d sum = _mm256_cvtepi32_pd(s[0]);
    if constexpr (Pieces >= 2) sum = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(s[1]), _mm256_set1_pd(32768.0)), sum);
    if constexpr (Pieces >= 3)
      sum = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(s[2]), _mm256_set1_pd(1073741824.0)), sum);
    return _mm256_cvtpd_ps(_mm256_mul_pd(sum, _mm256_set1_pd(w->scale)));
  }
  template <int Pieces>
  static V channels(const V* acc, const VornelPieceWeights* w) {
    // Four 32-bit sums fill a whole vector once widened to doubles, so each half is scaled alone.
    // Entries from Pieces on stay unset, and scaled does not read them.
    __m128i lo[3], hi[3];
    for (int k = 0; k < Pieces; ++k) {
      lo[k] = _mm256_castsi256_si128(acc[k]);
      hi[k] = _mm256_extracti128_si256(acc[k], 1);
    }
    return truncate(_mm256_set_m128(scaled<Pieces>(hi, w), scaled<Pieces>(lo, w)));
  }
  template <int Pieces>
  static V channels_single(const V* acc, const VornelPieceWeights* w) {
    // Regroups S as t 2^15 + l with l in 0..32767. S0 = 40000 and S1 = 2 give t = 1 + 2 = 3 and l
    // = 7232, and 3 * 32768 + 7232 = 105536. The arithmetic shift keeps this true below zero: S0 =
    // -1 gives t = -1 and l = 32767.
    V t = _mm256_srai_epi32(acc[0], 15);
    if constexpr (Pieces >= 2) t = _mm256_add_epi32(t, acc[1]);
    // This shift and the adds wrap, so t has to fit 32 signed bits.
    if constexpr (Pieces >= 3) t = _mm256_add_epi32(t, _mm256_slli_epi32(acc[2], 15));
    const V l = _mm256_and_si256(acc[0], _mm256_set1_epi32(0x7FFF));
    // l is always exact in single precision; t is sure to be only up to 2^24 in magnitude.
    return truncate(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(t), _mm256_set1_ps(w->high)),
                                  _mm256_mul_ps(_mm256_cvtepi32_ps(l), _mm256_set1_ps(w->low))));
  }
};

}  // namespace

#include "vornel/vornel_kernel_pieces_simd.h"

size_t vornel_pieces_groups_avx2(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy) {
  return pieces_body<Avx2PieceOps>(out, f, count, w, x_copy, y_copy);
}

__attribute__((target("avx2"))) void vornel_kernel_avx2(uint_32* out, const VornelHistory* h, size_t count,
                                                        const VornelKernelCoefficients* k) {
  vornel_kernel_simd<Avx2Ops>(out, h, count, k);
}

// When out is the input frame, a group's input must be loaded before its output is stored, or
// x_copy would receive filtered pixels.
__attribute__((target("avx2"))) void vornel_kernel_avx2_fused(uint_32* out, const VornelHistory* h, size_t count,
                                                              const VornelKernelCoefficients* k, uint_32* x_copy, uint_32* y_copy) {
  vornel_kernel_simd_fused<Avx2Ops>(out, h, count, k, x_copy, y_copy);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
