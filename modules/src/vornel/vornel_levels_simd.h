// SPDX-License-Identifier: MIT
// The keep-levels step's vector body, written once for SSE2, AVX2 and WebAssembly SIMD. A
// kernel unit defines an Ops type for its instruction set and includes this header after
// enabling that instruction set. Ops works on groups of kWidth pixels as four vectors of 32-bit
// lanes, one lane per channel word (blue, green, red, the fourth), the pixels in order:
//   I, F                       integer and single-precision vectors
//   expand_x(p, I[4])          the bytes of kWidth pixel words, one a lane
//   expand_y(p, I[4])          kWidth pixels' history words, one a lane
//   pack_y(I[4], p)            the lanes (0..32767) back as history words
//   pack_x(I[4], p)            the lanes (0..255) back as pixel words
//   copy_x(src, dst)           kWidth pixel words as they are
//   set_i, set_f, add_i, sub_i, shl7, shr7, and_i, to_f, trunc (toward zero), add, sub, mul,
//   max(v, lo) = v > lo ? v : lo, min(v, hi) = v < hi ? v : hi
#ifndef VORNEL_LEVELS_SIMD_H
#define VORNEL_LEVELS_SIMD_H

#include "vornel/vornel_levels_kernel.h"

namespace {

template <class Ops>
size_t levels_groups(uint32_t* out, const VornelLevelsHistory* h, size_t count, const VornelLevelsCoefficients* k,
                     uint32_t* x_copy, uint16_t* y_out) {
  typedef typename Ops::I I;
  typedef typename Ops::F F;
  // The input terms (x2, x1, x0 with A1, A2, A3) and the output terms (Y3, Y2, Y1 with B1, B2, B3).
  const uint32_t* xs[3] = {h->x2, h->x1, h->x0};
  const uint16_t* ys[3] = {h->y3, h->y2, h->y1};
  F a[3], b[3];
  for (int j = 0; j < 3; ++j) {
    a[j] = Ops::set_f(k->a[j + 1]);
    b[j] = Ops::set_f(k->b[j + 1]);
  }
  const F g = Ops::set_f(k->g), r = Ops::set_f(k->r);
  const I zero = Ops::set_i(0), top = Ops::set_i(VORNEL_LEVELS_TOP), half = Ops::set_i(VORNEL_LEVELS_SCALE / 2);
  const I colour = Ops::colour_mask();
  const size_t W = Ops::kWidth;
  size_t p = 0;
  for (; p + W <= count; p += W) {
    I X[4], v[4];
    F t[4];
    Ops::expand_x(h->x3 + p, v);
    if (x_copy != nullptr) Ops::copy_x(h->x3 + p, x_copy + p);
    for (int c = 0; c < 4; ++c) {
      X[c] = Ops::shl7(v[c]);
      t[c] = Ops::mul(g, Ops::to_f(X[c]));
    }
    for (int j = 0; j < 3; ++j) {
      if (k->a[j + 1] == 0) continue;
      Ops::expand_x(xs[j] + p, v);
      for (int c = 0; c < 4; ++c) t[c] = Ops::add(t[c], Ops::mul(a[j], Ops::to_f(Ops::sub_i(Ops::shl7(v[c]), X[c]))));
    }
    for (int j = 0; j < 3; ++j) {
      if (k->b[j + 1] == 0) continue;
      Ops::expand_y(ys[j] + VORNEL_LEVELS_WORDS * p, v);
      for (int c = 0; c < 4; ++c) t[c] = Ops::sub(t[c], Ops::mul(b[j], Ops::to_f(Ops::sub_i(v[c], X[c]))));
    }
    for (int c = 0; c < 4; ++c) {
      F d = Ops::mul(t[c], r);
      d = Ops::max(d, Ops::to_f(Ops::sub_i(zero, X[c])));
      d = Ops::min(d, Ops::to_f(Ops::sub_i(top, X[c])));
      v[c] = Ops::and_i(Ops::add_i(X[c], Ops::trunc(d)), colour);
    }
    if (y_out != nullptr) Ops::pack_y(v, y_out + VORNEL_LEVELS_WORDS * p);
    for (int c = 0; c < 4; ++c) v[c] = Ops::shr7(Ops::add_i(v[c], half));
    Ops::pack_x(v, out + p);
  }
  return p;
}

}  // namespace

#endif
