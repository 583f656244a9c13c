// SPDX-License-Identifier: MIT
// The SSE2 groups of the keep-levels step: four pixels a group (the body is
// vornel_levels_simd.h). SSE2 is part of x86-64.
#include "vornel/vornel_levels_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>

namespace {

struct Sse2LevelsOps {
  static const size_t kWidth = 4;
  typedef __m128i I;
  typedef __m128 F;
  static I set_i(int v) { return _mm_set1_epi32(v); }
  static F set_f(float v) { return _mm_set1_ps(v); }
  static I colour_mask() { return _mm_set_epi32(0, -1, -1, -1); }
  static void expand_x(const uint32_t* p, I v[4]) {
    const I w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), z = _mm_setzero_si128();
    const I lo = _mm_unpacklo_epi8(w, z), hi = _mm_unpackhi_epi8(w, z);
    v[0] = _mm_unpacklo_epi16(lo, z);
    v[1] = _mm_unpackhi_epi16(lo, z);
    v[2] = _mm_unpacklo_epi16(hi, z);
    v[3] = _mm_unpackhi_epi16(hi, z);
  }
  static void expand_y(const uint16_t* p, I v[4]) {
    const I a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const I b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), z = _mm_setzero_si128();
    v[0] = _mm_unpacklo_epi16(a, z);
    v[1] = _mm_unpackhi_epi16(a, z);
    v[2] = _mm_unpacklo_epi16(b, z);
    v[3] = _mm_unpackhi_epi16(b, z);
  }
  static void pack_y(const I v[4], uint16_t* p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v[0], v[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_packs_epi32(v[2], v[3]));
  }
  static void pack_x(const I v[4], uint32_t* p) {
    const I w = _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
  }
  static void copy_x(const uint32_t* src, uint32_t* dst) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  }
  static I add_i(I a, I b) { return _mm_add_epi32(a, b); }
  static I sub_i(I a, I b) { return _mm_sub_epi32(a, b); }
  static I shl7(I a) { return _mm_slli_epi32(a, VORNEL_LEVELS_SHIFT); }
  static I shr7(I a) { return _mm_srli_epi32(a, VORNEL_LEVELS_SHIFT); }
  static I and_i(I a, I b) { return _mm_and_si128(a, b); }
  static F to_f(I a) { return _mm_cvtepi32_ps(a); }
  static I trunc(F a) { return _mm_cvttps_epi32(a); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  // maxps and minps give their second operand when either is not a number.
  static F max(F v, F lo) { return _mm_max_ps(v, lo); }
  static F min(F v, F hi) { return _mm_min_ps(v, hi); }
};

}  // namespace

#include "vornel/vornel_levels_simd.h"

size_t vornel_levels_groups_sse2(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out) {
  return levels_groups<Sse2LevelsOps>(out, h, count, k, x_copy, y_out);
}

#endif
