// SPDX-License-Identifier: MIT
// The SSE2 groups of the keep-levels step: four pixels a vector (the body is
// vornel_levels_simd.h). SSE2 is part of x86-64.
#include "vornel/vornel_levels_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>

namespace {

struct Sse2LevelsOps {
  static const size_t kLanes = 4;
  typedef __m128i I;
  typedef __m128 F;
  static I set_i(int v) { return _mm_set1_epi32(v); }
  static F set_f(float v) { return _mm_set1_ps(v); }
  static I load_x(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store_x(I v, uint32_t* p) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static I channel(I w, int c) { return _mm_and_si128(_mm_srli_epi32(w, 8 * c), _mm_set1_epi32(255)); }
  static I load_y(const uint16_t* p) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  static void store_y(I u, I v, uint16_t* p) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(u, v)); }
  static void store_y1(I v, uint16_t* p) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v)); }
  // SSE2 has no 32-bit minimum or maximum: the lanes are packed to 16 bits with saturation, which
  // keeps every lane's place in 0..TOP, clamped there, and widened again.
  static I level(I v) {
    const I w = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128()),
                              _mm_set1_epi16(VORNEL_LEVELS_TOP));
    return _mm_unpacklo_epi16(w, _mm_setzero_si128());
  }
  static I add_i(I a, I b) { return _mm_add_epi32(a, b); }
  static I sub_i(I a, I b) { return _mm_sub_epi32(a, b); }
  static I or_i(I a, I b) { return _mm_or_si128(a, b); }
  static I shl(I a, int n) { return _mm_slli_epi32(a, n); }
  static I shr(I a, int n) { return _mm_srli_epi32(a, n); }
  static F to_f(I a) { return _mm_cvtepi32_ps(a); }
  static I trunc(F a) { return _mm_cvttps_epi32(a); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
};

}  // namespace

#include "vornel/vornel_levels_simd.h"

size_t vornel_levels_groups_sse2(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out) {
  return levels_groups<Sse2LevelsOps>(out, h, count, k, x_copy, y_out);
}

#endif
