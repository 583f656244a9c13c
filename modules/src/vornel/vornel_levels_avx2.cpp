// SPDX-License-Identifier: MIT
// The AVX2 groups of the keep-levels step: eight pixels a vector (the body is
// vornel_levels_simd.h). Compiled for AVX2; the dispatch takes it only on CPUs that have AVX2.
#include "vornel/vornel_levels_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

#include "vornel/vornel_avx2_begin.h"

namespace {

struct Avx2LevelsOps {
  static const size_t kLanes = 8;
  typedef __m256i I;
  typedef __m256 F;
  static I set_i(int v) { return _mm256_set1_epi32(v); }
  static F set_f(float v) { return _mm256_set1_ps(v); }
  static I load_x(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store_x(I v, uint32_t* p) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  // One byte shuffle moves byte c of each word to the bottom of its lane and clears the rest.
  static I channel(I w, int c) {
    const char z = -1;
    const I pick = _mm256_setr_epi8((char)c, z, z, z, (char)(4 + c), z, z, z, (char)(8 + c), z, z, z, (char)(12 + c),
                                    z, z, z, (char)c, z, z, z, (char)(4 + c), z, z, z, (char)(8 + c), z, z, z,
                                    (char)(12 + c), z, z, z);
    return _mm256_shuffle_epi8(w, pick);
  }
  static I load_y(const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // The in-lane pack leaves u's first four, v's first four, u's last four, v's last four: the
  // permute puts them in order.
  static void store_y(I u, I v, uint16_t* p) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute4x64_epi64(_mm256_packs_epi32(u, v), 0xD8));
  }
  static void store_y1(I v, uint16_t* p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
  static I level(I v) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(VORNEL_LEVELS_TOP));
  }
  static I add_i(I a, I b) { return _mm256_add_epi32(a, b); }
  static I sub_i(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I or_i(I a, I b) { return _mm256_or_si256(a, b); }
  static I shl(I a, int n) { return _mm256_slli_epi32(a, n); }
  static I shr(I a, int n) { return _mm256_srli_epi32(a, n); }
  static F to_f(I a) { return _mm256_cvtepi32_ps(a); }
  static I trunc(F a) { return _mm256_cvttps_epi32(a); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
};

}  // namespace

#include "vornel/vornel_levels_simd.h"

size_t vornel_levels_groups_avx2(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out) {
  return levels_groups<Avx2LevelsOps>(out, h, count, k, x_copy, y_out);
}

#include "vornel/vornel_avx2_end.h"

#endif
