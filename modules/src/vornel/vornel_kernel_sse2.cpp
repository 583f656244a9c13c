// The SSE2 kernel: every x86-64 CPU runs it. Four pixels per group, each channel as two
// vectors of two doubles.
#include "vornel/vornel_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>

#include "vornel/vornel_kernel_pieces.h"
#include "vornel/vornel_kernel_x86.h"

namespace {

// Runs the filter step on groups of four pixels with SSE2, through three interchangeable sets of
// operations. Sse2Ops serves the double-precision body: load widens pixel words, channel extracts
// numbers from them, the arithmetic works on both halves, and to_bytes and store turn the sums
// back into pixel words. vornel_kernel_sse2 and its fused form enter there, and that body hands
// leftover pixels to the reference kernel. Sse2IntegerOps and Sse2PieceOps serve the integer and
// piece bodies instead, whose results their entry points return unchanged.
struct Sse2Ops {
  static const size_t kWidth = 4;
  // Pixels 0 and 1, and 2 and 3, each beside the exponent bits of 2^52.
  struct Pixels {
    __m128i lo, hi;
  };
  // The halves hold the same pixels as in Pixels, so lane order survives the arithmetic and
  // to_bytes can join them directly.
  struct Doubles {
    __m128d lo, hi;
  };
  typedef __m128i Bytes;

  static Pixels load(const uint_32* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i exponent = _mm_set1_epi32(static_cast<int>(kVornelExponentOf2p52 >> 32));
    // The pixel lands in the low half of each 64-bit lane and the exponent in the high half:
    // 0x00102030 becomes 0x4330000000102030.
    return {_mm_unpacklo_epi32(v, exponent), _mm_unpackhi_epi32(v, exponent)};
  }
  template <int C>
  static Doubles channel(const Pixels& v) {
    // For C = 1 that lane is masked to 0x4330000000002000, which reads as 2^52 + 8192. Subtracting
    // 2^52 leaves 8192, or 0x20 * 256, and the factor 256 cancels against coefficients scaled by 1
    // / 256. The top byte of the pixel is dropped for C from 0 to 2.
    const __m128i keep = _mm_set1_epi64x(vornel_x86_channel_mask(C));
    const __m128d offset = _mm_set1_pd(kVornel2p52);
    return {_mm_sub_pd(_mm_castsi128_pd(_mm_and_si128(v.lo, keep)), offset),
            _mm_sub_pd(_mm_castsi128_pd(_mm_and_si128(v.hi, keep)), offset)};
  }
  static Doubles set(double d) { return {_mm_set1_pd(d), _mm_set1_pd(d)}; }
  static Doubles add(Doubles a, Doubles b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
  static Doubles sub(Doubles a, Doubles b) { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
  static Doubles mul(Doubles a, Doubles b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
  // MINPS and MAXPS return their second operand when either is not a number: above 255 gives
  // 255, below 0 and not a number give 0.
  static Bytes to_bytes(Doubles d) {
    // Rounding to single precision comes before truncation and can change the result: 254.99999999
    // rounds to 255.0 and gives 255, not 254.
    __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(d.lo), _mm_cvtpd_ps(d.hi));
    // The operand order matters: with f first in the minimum, a value that is not a number would
    // become 255. The clamp must also precede the conversion, which returns 0x80000000 for values
    // outside the 32-bit range.
    f = _mm_max_ps(_mm_min_ps(_mm_set1_ps(255.0f), f), _mm_setzero_ps());
    return _mm_cvttps_epi32(f);
  }
  static void store(uint_32* out, Bytes b, Bytes g, Bytes r) {
    // Each lane is already within 0..255, so the shifted channels cannot overlap: b = 1, g = 2, r
    // = 3 give 0x00030201. The top byte is written as zero.
    const __m128i px = _mm_or_si128(_mm_or_si128(b, _mm_slli_epi32(g, 8)), _mm_slli_epi32(r, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
  }
  // Copies whole words, so the input's top byte survives in x_copy although store clears it in the
  // output. Neither pointer needs 16-byte alignment.
  static void copy(uint_32* dst, const uint_32* src) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  }
};

}  // namespace

#include "vornel/vornel_kernel_simd.h"

namespace {

// Products, sums and differences keep only their low 16 bits. A sum may therefore overflow on the
// way as long as its final value fits: 30000 + 10000 wraps to -25536, and subtracting 20000 wraps
// back to 20000.
struct Sse2IntegerOps {
  static const size_t kWidth = 4;
  typedef __m128i V;
  static V zero() { return _mm_setzero_si128(); }
  static V set16(int16_t v) { return _mm_set1_epi16(v); }
  static V set32(int v) { return _mm_set1_epi32(v); }
  static V load(const uint_32* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint_32* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V unpacklo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V mul16(V a, V b) { return _mm_mullo_epi16(a, b); }
  static V add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  // The count is the low 64 bits of n and applies to all eight lanes. A count above 15 gives zero
  // here, and copies of the sign bit in sra16.
  static V sll16(V a, __m128i n) { return _mm_sll_epi16(a, n); }
  static V sra16(V a, __m128i n) { return _mm_sra_epi16(a, n); }
  // Reads its lanes as signed and saturates to bytes, so -3 becomes 0 and 300 becomes 255.
  static V packus16(V a, V b) { return _mm_packus_epi16(a, b); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
};

}  // namespace

#include "vornel/vornel_kernel_integer_simd.h"

size_t vornel_integer_groups_sse2(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                                  uint_32* x_copy, uint_32* y_copy) {
  return integer_groups<Sse2IntegerOps>(out, f, count, w, x_copy, y_copy);
}

namespace {

struct Sse2PieceOps {
  static const size_t kWidth = 4;
  typedef __m128i V;
  static V zero() { return _mm_setzero_si128(); }
  static V load(const uint_32* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint_32* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V set32(int v) { return _mm_set1_epi32(v); }
  static V unpacklo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V unpacklo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V unpackhi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  // Multiplies signed 16-bit lanes and adds neighbouring products into one 32-bit lane. Values
  // interleaved by unpacklo16 or unpackhi16 thus give x * a + y * b: 200 * 3 + 100 * -2 is 400.
  static V madd16(V a, V b) { return _mm_madd_epi16(a, b); }
  static V add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
  static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
  static V packus16(V a, V b) { return _mm_packus_epi16(a, b); }
  // MINPS and MAXPS return their second operand when either is not a number.
  static V truncate(__m128 f) { return _mm_cvttps_epi32(_mm_max_ps(_mm_min_ps(_mm_set1_ps(255.0f), f), _mm_setzero_ps())); }
  // Two of one pixel's sums as doubles: S = S2 2^30 + (S1 2^15 + S0), times R.
  template <int Pieces>
  static __m128 scaled(const V* s, int shuffle, const VornelPieceWeights* w) {
    auto half = [shuffle](V v) { return _mm_cvtepi32_pd(shuffle ? _mm_shuffle_epi32(v, 0xEE) : v); };
    __m128d sum = half(s[0]);
    if constexpr (Pieces >= 2) sum = _mm_add_pd(_mm_mul_pd(half(s[1]), _mm_set1_pd(32768.0)), sum);
    if constexpr (Pieces >= 3) sum = _mm_add_pd(_mm_mul_pd(half(s[2]), _mm_set1_pd(1073741824.0)), sum);
    // The scale is applied in double precision, so the result is rounded to single only once. The
    // two floats land in the low half, where channels picks them up to join both pairs.
    return _mm_cvtpd_ps(_mm_mul_pd(sum, _mm_set1_pd(w->scale)));
  }
  template <int Pieces>
  static V channels(const V* acc, const VornelPieceWeights* w) {
    return truncate(_mm_movelh_ps(scaled<Pieces>(acc, 0, w), scaled<Pieces>(acc, 1, w)));
  }
  template <int Pieces>
  static V channels_single(const V* acc, const VornelPieceWeights* w) {
    V t = _mm_srai_epi32(acc[0], 15);
    if constexpr (Pieces >= 2) t = _mm_add_epi32(t, acc[1]);
    if constexpr (Pieces >= 3) t = _mm_add_epi32(t, _mm_slli_epi32(acc[2], 15));
    const V l = _mm_and_si128(acc[0], _mm_set1_epi32(0x7FFF));
    // l is at most 32767 and converts exactly, while t is exact only up to 2^24 in magnitude and
    // is rounded beyond that. This is the precision given up against channels.
    return truncate(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(t), _mm_set1_ps(w->high)),
                               _mm_mul_ps(_mm_cvtepi32_ps(l), _mm_set1_ps(w->low))));
  }
};

}  // namespace

#include "vornel/vornel_kernel_pieces_simd.h"

size_t vornel_pieces_groups_sse2(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy) {
  return pieces_body<Sse2PieceOps>(out, f, count, w, x_copy, y_copy);
}

// Passes no copy buffers, and the unfused body does not touch them. With count = 10, two groups
// cover eight pixels and the reference kernel does the last two.
void vornel_kernel_sse2(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k) {
  vornel_kernel_simd<Sse2Ops>(out, h, count, k);
}

// x_copy and y_copy each need room for count words. Each group fills x_copy before it stores to
// out, so filtering in place still records the unfiltered input.
void vornel_kernel_sse2_fused(uint_32* out, const VornelHistory* h, size_t count,
                              const VornelKernelCoefficients* k, uint_32* x_copy, uint_32* y_copy) {
  vornel_kernel_simd_fused<Sse2Ops>(out, h, count, k, x_copy, y_copy);
}

#endif
