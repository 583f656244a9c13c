// SPDX-License-Identifier: MIT
// The AVX2 groups of the sixteen-bit integer step: eight pixels a group (the body is
// vornel_kernel_integer_simd.h). Compiled for AVX2; the dispatch takes it only on CPUs that
// have AVX2.
#include "vornel/vornel_kernel_integer.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

#include "vornel/vornel_avx2_begin.h"

namespace {

struct Avx2IntegerOps {
  static const size_t kWidth = 8;
  typedef __m256i V;
  static V zero() { return _mm256_setzero_si256(); }
  static V set16(int16_t v) { return _mm256_set1_epi16(v); }
  static V set32(int v) { return _mm256_set1_epi32(v); }
  static V load(const uint_32* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint_32* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V unpacklo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V unpackhi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V mul16(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V sll16(V a, __m128i n) { return _mm256_sll_epi16(a, n); }
  static V sra16(V a, __m128i n) { return _mm256_sra_epi16(a, n); }
  static V packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
};

}  // namespace

#include "vornel/vornel_kernel_integer_simd.h"

size_t vornel_integer_groups_avx2(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                                  uint_32* x_copy, uint_32* y_copy) {
  return integer_groups<Avx2IntegerOps>(out, f, count, w, x_copy, y_copy);
}

#include "vornel/vornel_avx2_end.h"

#endif
