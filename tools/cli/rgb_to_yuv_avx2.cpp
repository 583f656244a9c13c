// SPDX-License-Identifier: MIT
// The AVX2 rows of the RGB to YUV conversion: eight pixels a vector (the body is
// rgb_to_yuv_simd.h). Compiled for AVX2; the conversion takes them only on CPUs that have it.
#include <immintrin.h>

#include "rgb_to_yuv_rows.h"
// Everything below is compiled for AVX2.
#include "vornel/vornel_avx2_begin.h"
#include "rgb_to_yuv_simd.h"

namespace vornel::cli::media::yuv_rows {
namespace {

struct Avx2Ops {
  static constexpr int kWidth = 8;
  typedef __m256i V;
  static V set32(int v) { return _mm256_set1_epi32(v); }
  static V load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
  static V madd16(V a, V b) { return _mm256_madd_epi16(a, b); }
  static V sll32(V a, int n) { return _mm256_sll_epi32(a, _mm_cvtsi32_si128(n)); }
  static V srl32(V a, int n) { return _mm256_srl_epi32(a, _mm_cvtsi32_si128(n)); }
  static V sra32(V a, int n) { return _mm256_sra_epi32(a, _mm_cvtsi32_si128(n)); }
  static V srl64(V a, int n) { return _mm256_srl_epi64(a, _mm_cvtsi32_si128(n)); }
  // Lanes 0, 2, 4 and 6 of a, then of b (the shuffle works within each half; the permute puts
  // the halves in order).
  static V evens(V a, V b) {
    const __m256 s = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(s), _MM_SHUFFLE(3, 1, 2, 0));
  }
  // The lanes of a, b, c and d, in that order, as bytes clipped to 0..255 (the packs work
  // within each half, leaving four-byte groups in the order a0 b0 c0 d0 a1 b1 c1 d1).
  static void store_bytes(uint8_t* p, V a, V b, V c, V d) {
    const V packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    const V ordered = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), ordered);
  }
};

}  // namespace

void luma_avx2(const uint32_t* rgb, int w, uint8_t* y, const Weights& k) { luma_rows<Avx2Ops>(rgb, w, y, k); }

void chroma_avx2(const uint32_t* r0, const uint32_t* r1, int samples, int step, int shift, uint8_t* u, uint8_t* v,
                 const Weights& k) {
  chroma_rows<Avx2Ops>(r0, r1, samples, step, shift, u, v, k);
}

}  // namespace vornel::cli::media::yuv_rows

#include "vornel/vornel_avx2_end.h"
