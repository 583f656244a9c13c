// SPDX-License-Identifier: MIT
// The AVX2 groups of the keep-levels step: eight pixels a group, two a vector (the body is
// vornel_levels_simd.h). Compiled for AVX2; the dispatch takes it only on CPUs that have AVX2.
#include "vornel/vornel_levels_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

#include "vornel/vornel_avx2_begin.h"

namespace {

struct Avx2LevelsOps {
  static const size_t kWidth = 8;
  typedef __m256i I;
  typedef __m256 F;
  static I set_i(int v) { return _mm256_set1_epi32(v); }
  static F set_f(float v) { return _mm256_set1_ps(v); }
  static I colour_mask() { return _mm256_set_epi32(0, -1, -1, -1, 0, -1, -1, -1); }
  static void expand_x(const uint32_t* p, I v[4]) {
    for (int i = 0; i < 4; ++i)
      v[i] = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * i)));
  }
  static void expand_y(const uint16_t* p, I v[4]) {
    for (int i = 0; i < 4; ++i)
      v[i] = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * i)));
  }
  // The in-lane packs leave the pixels as 0 2 1 3 (of each half): the permutes put them back.
  static void pack_y(const I v[4], uint16_t* p) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute4x64_epi64(_mm256_packs_epi32(v[0], v[1]), 0xD8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 16),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(v[2], v[3]), 0xD8));
  }
  static void pack_x(const I v[4], uint32_t* p) {
    const I w = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  }
  static void copy_x(const uint32_t* src, uint32_t* dst) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  }
  static I add_i(I a, I b) { return _mm256_add_epi32(a, b); }
  static I sub_i(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I shl7(I a) { return _mm256_slli_epi32(a, VORNEL_LEVELS_SHIFT); }
  static I shr7(I a) { return _mm256_srli_epi32(a, VORNEL_LEVELS_SHIFT); }
  static I and_i(I a, I b) { return _mm256_and_si256(a, b); }
  static F to_f(I a) { return _mm256_cvtepi32_ps(a); }
  static I trunc(F a) { return _mm256_cvttps_epi32(a); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  // vmaxps and vminps give their second operand when either is not a number.
  static F max(F v, F lo) { return _mm256_max_ps(v, lo); }
  static F min(F v, F hi) { return _mm256_min_ps(v, hi); }
};

}  // namespace

#include "vornel/vornel_levels_simd.h"

size_t vornel_levels_groups_avx2(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out) {
  return levels_groups<Avx2LevelsOps>(out, h, count, k, x_copy, y_out);
}

#include "vornel/vornel_avx2_end.h"

#endif
