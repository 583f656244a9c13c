// SPDX-License-Identifier: MIT
// The sixteen-bit integer step's vector body, written once for SSE2 and AVX2. A kernel unit
// defines an Ops type for its instruction set (kWidth pixels a group; V; zero, set16, set32,
// load, store, unpacklo8, unpackhi8, mul16, add16, sub16, sll16, sra16, packus16, and_) and
// includes this header after enabling that instruction set.
#ifndef VORNEL_KERNEL_INTEGER_SIMD_H
#define VORNEL_KERNEL_INTEGER_SIMD_H

#include <emmintrin.h>

#include "vornel/vornel_kernel_integer.h"

namespace {

// The groups of Ops::kWidth pixels; returns how many pixels they covered. The in-lane unpacks
// and packs of both instruction sets put the pixels back where they were.
template <class Ops>
size_t integer_groups(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                      uint_32* x_copy, uint_32* y_copy) {
  typedef typename Ops::V V;
  const V zero = Ops::zero();
  const V colour = Ops::set32(0x00FFFFFF);
  V m[7];
  for (int j = 0; j < 7; ++j) m[j] = Ops::set16(w->m[j]);
  const __m128i count_left = _mm_cvtsi32_si128(w->shift > 0 ? w->shift : 0);
  const __m128i count_right = _mm_cvtsi32_si128(w->shift < 0 ? -w->shift : 0);
  size_t p = 0;
  for (; p + Ops::kWidth <= count; p += Ops::kWidth) {
    V lo = zero, hi = zero;
    V x3 = zero;
    for (int j = 0; j < 7; ++j) {
      if (w->m[j] == 0) continue;  // an exact zero term, and a frame not read
      const V v = Ops::load(f[j] + p);
      if (j == 3) x3 = v;
      lo = Ops::add16(lo, Ops::mul16(Ops::unpacklo8(v, zero), m[j]));
      hi = Ops::add16(hi, Ops::mul16(Ops::unpackhi8(v, zero), m[j]));
    }
    if (x_copy != nullptr) Ops::store(x_copy + p, w->m[3] == 0 ? Ops::load(f[3] + p) : x3);
    if (w->negate) {
      lo = Ops::sub16(zero, lo);
      hi = Ops::sub16(zero, hi);
    }
    lo = Ops::sra16(Ops::sll16(lo, count_left), count_right);
    hi = Ops::sra16(Ops::sll16(hi, count_left), count_right);
    const V px = Ops::and_(Ops::packus16(lo, hi), colour);
    Ops::store(out + p, px);
    if (y_copy != nullptr) Ops::store(y_copy + p, px);
  }
  return p;
}

}  // namespace

#endif
