// SPDX-License-Identifier: MIT
// The SSE2 groups of the motion guard: four pixels a vector (the body is vornel_guard_simd.h).
// SSE2 is part of x86-64.
#include "vornel/vornel_guard_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>

namespace {

struct Sse2GuardOps {
  static const size_t kWidth = 4;
  typedef __m128i V;
  static V load(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V splat(uint8_t b) { return _mm_set1_epi8((char)b); }
  static V colour() { return _mm_set1_epi32(0x00ffffff); }
  static V subs(V a, V b) { return _mm_subs_epu8(a, b); }
  static V or_(V a, V b) { return _mm_or_si128(a, b); }
  static V and_not(V a, V b) { return _mm_andnot_si128(a, b); }
  static V eq(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  static V select(V m, V a, V b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
};

}  // namespace

#include "vornel/vornel_guard_simd.h"

size_t vornel_guard_groups_sse2(const uint32_t* in, uint32_t* out, size_t count, int threshold) {
  return guard_groups<Sse2GuardOps>(in, out, count, threshold);
}

#endif
