// SPDX-License-Identifier: MIT
// The SSE2 groups of the piece step: four pixels a group (the body is
// vornel_kernel_pieces_simd.h).
#include "vornel/vornel_kernel_pieces.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>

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
    return truncate(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(t), _mm_set1_ps(w->high)),
                               _mm_mul_ps(_mm_cvtepi32_ps(l), _mm_set1_ps(w->low))));
  }
  // Float sums: (S1 2^15 R) + (S0 R).
  template <int Pieces>
  static V channels_float(const V* acc, const VornelPieceWeights* w) {
    __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(acc[0]), _mm_set1_ps(w->low));
    if constexpr (Pieces >= 2) v = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(acc[1]), _mm_set1_ps(w->high)), v);
    return truncate(v);
  }
  // q = nearest(fl32(e) H); D = S 2^k - q A modulo 2^32 (q A in 16-bit halves, A = a0 + a1
  // 2^16 with a0 signed: only q in 0..256 needs the right product, and there q a0 is the word
  // multiply-add's and q a1 modulo 2^16 the low word multiply's); q - 1 + [fl32(D) + u K >= q F].
  template <int Pieces, bool Fine, bool Whole>
  static V channels_threshold(const V* acc, const VornelPieceWeights* w) {
    const V e = Pieces < 2 ? acc[0] : Fine ? _mm_add_epi32(acc[1], _mm_srai_epi32(acc[0], 15)) : acc[1];
    const V sum = Pieces >= 2 ? _mm_add_epi32(_mm_slli_epi32(acc[1], 15), acc[0])
                              : _mm_sll_epi32(acc[0], _mm_cvtsi32_si128(w->sum_shift));
    const V q = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(e), _mm_set1_ps(w->estimate)));
    const int32_t low = static_cast<int16_t>(w->step & 0xFFFF);
    const uint32_t high = (w->step - static_cast<uint32_t>(low)) >> 16;
    const V product =
        _mm_add_epi32(_mm_madd_epi16(q, _mm_set1_epi32(low & 0xFFFF)),
                      _mm_slli_epi32(_mm_mullo_epi16(q, _mm_set1_epi32(static_cast<int>(high & 0xFFFF))), 16));
    const V d = _mm_sub_epi32(sum, product);
    const __m128 qf = _mm_cvtepi32_ps(q);
    const __m128 below = _mm_castsi128_ps(_mm_sub_epi32(_mm_castps_si128(qf), _mm_set1_epi32(1)));
    const __m128 left = _mm_add_ps(_mm_cvtepi32_ps(d), _mm_mul_ps(_mm_sub_ps(qf, below), _mm_set1_ps(w->half_step)));
    const __m128 fails = _mm_cmplt_ps(left, Whole ? _mm_setzero_ps() : _mm_mul_ps(qf, _mm_set1_ps(w->fraction)));
    return _mm_add_epi32(q, _mm_castps_si128(fails));
  }
};

}  // namespace

#include "vornel/vornel_kernel_pieces_simd.h"

size_t vornel_pieces_groups_sse2(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy) {
  return pieces_body<Sse2PieceOps>(out, f, count, w, x_copy, y_copy);
}

#endif
