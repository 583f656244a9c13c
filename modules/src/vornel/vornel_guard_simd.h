// SPDX-License-Identifier: MIT
// The motion guard's vector body, written once for SSE2, AVX2 and WebAssembly SIMD. A kernel
// unit defines an Ops type for its instruction set and includes this header after enabling that
// instruction set. Ops works on kWidth pixel words a vector, as bytes:
//   V                         the vector
//   load(p), store(p, v)      kWidth pixel words, unaligned
//   splat(b)                  the byte b in every byte
//   colour()                  0xff in each pixel's bytes 0-2 (blue, green, red), 0 in byte 3
//   subs(a, b)                a - b per byte, unsigned, saturated at 0
//   or_(a, b), and_not(a, b)  a | b, ~a & b
//   eq(a, b)                  0xff where the bytes are equal, 0 elsewhere
//   select(m, a, b)           a where m's bits are set, b elsewhere
//
// Per byte, with x the input and r the step's output: |x - r| is subs(x, r) | subs(r, x) (one
// of the two is 0), and |x - r| > T exactly where subs(|x - r|, T) is not 0: the integers of
// the definition, without widening.
#ifndef VORNEL_GUARD_SIMD_H
#define VORNEL_GUARD_SIMD_H

#include "vornel/vornel_guard_kernel.h"

namespace {

template <class Ops>
size_t guard_groups(const uint32_t* in, uint32_t* out, size_t count, int threshold) {
  typedef typename Ops::V V;
  const V t = Ops::splat((uint8_t)threshold), colour = Ops::colour(), zero = Ops::splat(0);
  const size_t W = Ops::kWidth;
  size_t p = 0;
  // Two vectors an iteration, so that one's loads overlap the other's arithmetic.
  for (; p + 2 * W <= count; p += 2 * W) {
    const V x0 = Ops::load(in + p), r0 = Ops::load(out + p);
    const V x1 = Ops::load(in + p + W), r1 = Ops::load(out + p + W);
    const V d0 = Ops::or_(Ops::subs(x0, r0), Ops::subs(r0, x0));
    const V d1 = Ops::or_(Ops::subs(x1, r1), Ops::subs(r1, x1));
    const V far0 = Ops::and_not(Ops::eq(Ops::subs(d0, t), zero), colour);
    const V far1 = Ops::and_not(Ops::eq(Ops::subs(d1, t), zero), colour);
    Ops::store(out + p, Ops::select(far0, x0, r0));
    Ops::store(out + p + W, Ops::select(far1, x1, r1));
  }
  for (; p + W <= count; p += W) {
    const V x = Ops::load(in + p), r = Ops::load(out + p);
    const V d = Ops::or_(Ops::subs(x, r), Ops::subs(r, x));
    const V far = Ops::and_not(Ops::eq(Ops::subs(d, t), zero), colour);
    Ops::store(out + p, Ops::select(far, x, r));
  }
  return p;
}

}  // namespace

#endif
