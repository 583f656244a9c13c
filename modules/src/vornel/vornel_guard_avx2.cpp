// SPDX-License-Identifier: MIT
// The AVX2 groups of the motion guard: eight pixels a vector (the body is vornel_guard_simd.h).
// Compiled for AVX2; the dispatch takes it only on CPUs that have AVX2.
#include "vornel/vornel_guard_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

#include "vornel/vornel_avx2_begin.h"

namespace {

struct Avx2GuardOps {
  static const size_t kWidth = 8;
  typedef __m256i V;
  static V load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V splat(uint8_t b) { return _mm256_set1_epi8((char)b); }
  static V colour() { return _mm256_set1_epi32(0x00ffffff); }
  static V subs(V a, V b) { return _mm256_subs_epu8(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V and_not(V a, V b) { return _mm256_andnot_si256(a, b); }
  static V eq(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  // The mask's bytes are 0 or 0xff, so the byte blend is the bitwise select.
  static V select(V m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
};

}  // namespace

#include "vornel/vornel_guard_simd.h"

size_t vornel_guard_groups_avx2(const uint32_t* in, uint32_t* out, size_t count, int threshold) {
  return guard_groups<Avx2GuardOps>(in, out, count, threshold);
}

#include "vornel/vornel_avx2_end.h"

#endif
