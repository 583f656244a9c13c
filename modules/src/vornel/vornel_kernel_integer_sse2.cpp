// SPDX-License-Identifier: MIT
// The SSE2 groups of the sixteen-bit integer step: four pixels a group (the body is
// vornel_kernel_integer_simd.h).
#include "vornel/vornel_kernel_integer.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>

namespace {

// Passed as Ops to integer_groups, which calls these members by name, so a rename here must match
// the shared body.
struct Sse2IntegerOps {
  static const size_t kWidth = 4;
  typedef __m128i V;
  static V zero() { return _mm_setzero_si128(); }
  static V set16(int16_t v) { return _mm_set1_epi16(v); }
  static V set32(int v) { return _mm_set1_epi32(v); }
  // Unaligned load, so the frame pointers need no 16-byte alignment.
  static V load(const uint_32* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint_32* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V unpacklo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  // Keeps the low 16 bits of each product; partial sums may wrap, provided the final total fits a
  // signed lane.
  static V mul16(V a, V b) { return _mm_mullo_epi16(a, b); }
  static V add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  // One count serves every lane; the body passes 0 for the unused direction, leaving lanes
  // unchanged.
  static V sll16(V a, __m128i n) { return _mm_sll_epi16(a, n); }
  static V sra16(V a, __m128i n) { return _mm_sra_epi16(a, n); }
  // Signed words saturate to bytes: -3 gives 0, 300 gives 255.
  static V packus16(V a, V b) { return _mm_packus_epi16(a, b); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
};

}  // namespace

#include "vornel/vornel_kernel_integer_simd.h"

// For count 10 this returns 8, leaving two pixels to the caller.
size_t vornel_integer_groups_sse2(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                                  uint_32* x_copy, uint_32* y_copy) {
  return integer_groups<Sse2IntegerOps>(out, f, count, w, x_copy, y_copy);
}

#endif
