// SPDX-License-Identifier: MIT
// The SSE2 rows of the RGB to YUV conversion: four pixels a vector (the body is
// rgb_to_yuv_simd.h).
#include <emmintrin.h>

#include "rgb_to_yuv_simd.h"

namespace vornel::cli::media::yuv_rows {
namespace {

struct Sse2Ops {
  static constexpr int kWidth = 4;
  typedef __m128i V;
  static V set32(int v) { return _mm_set1_epi32(v); }
  static V load(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
  static V or_(V a, V b) { return _mm_or_si128(a, b); }
  static V add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V madd16(V a, V b) { return _mm_madd_epi16(a, b); }
  static V sll32(V a, int n) { return _mm_sll_epi32(a, _mm_cvtsi32_si128(n)); }
  static V srl32(V a, int n) { return _mm_srl_epi32(a, _mm_cvtsi32_si128(n)); }
  static V sra32(V a, int n) { return _mm_sra_epi32(a, _mm_cvtsi32_si128(n)); }
  static V srl64(V a, int n) { return _mm_srl_epi64(a, _mm_cvtsi32_si128(n)); }
  // Lanes 0 and 2 of a, then of b.
  static V evens(V a, V b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
  }
  // The lanes of a, b, c and d, in that order, as bytes clipped to 0..255.
  static void store_bytes(uint8_t* p, V a, V b, V c, V d) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
};

}  // namespace

void luma_sse2(const uint32_t* rgb, int w, uint8_t* y, const Weights& k) { luma_rows<Sse2Ops>(rgb, w, y, k); }

void chroma_sse2(const uint32_t* r0, const uint32_t* r1, int samples, int step, int shift, uint8_t* u, uint8_t* v,
                 const Weights& k) {
  chroma_rows<Sse2Ops>(r0, r1, samples, step, shift, u, v, k);
}

}  // namespace vornel::cli::media::yuv_rows
