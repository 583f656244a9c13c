// SPDX-License-Identifier: MIT
// The keep-levels step's vector body, written once for SSE2, AVX2 and WebAssembly SIMD. A
// kernel unit defines an Ops type for its instruction set and includes this header after
// enabling that instruction set. The body works through whole blocks of the history, one or two
// vectors of kLanes 32-bit lanes (one lane a pixel) a step, one channel at a time:
//   I, F                       integer and single-precision vectors
//   load_x(p), store_x(v, p)   kLanes pixel words
//   channel(w, c)              byte c of each pixel word of w
//   load_y(p)                  kLanes history words
//   store_y(u, v, p)           the lanes of u, then those of v (0..32767), as history words at p
//   store_y1(v, p)             the lanes of v alone
//   level(v)                   the lanes brought into 0..VORNEL_LEVELS_TOP
//   set_i, set_f, add_i, sub_i, or_i, shl(v, n), shr(v, n), to_f, trunc (toward zero), add, mul
//
// It computes what vornel_levels_reference defines, in the same order of operations, with
// rewritings that change no result:
// - a term whose weight is 0 is left out, and so is G X when G is 0, and the product by R when
//   R is 1 (a zero term changes no sum other than the sign of a zero, and no zero's sign reaches
//   the history; v 1 is v);
// - sets of one output term and G alone (first order: trails) with 0 <= -B R <= 1 and
//   |G R| TOP < 1/2 need no clamp: the term's share of v, -B (Y - X) R, has the sign of Y - X;
//   where v's sign is not that, |v| is at most |G X R| and a few roundings, below 1, so D is 0,
//   and otherwise |v| <= (1/2 + |Y - X|)(1 + 2^-22) < |Y - X| + 1: X + D lies between X and Y;
// - t - B (Y - X) is t + (-B) (Y - X), and A (128 x - X) is (128 A) (x - x[n]): the same real
//   products, so the same roundings;
// - the clamp of v to -X .. TOP - X, and its truncation, become the truncation and a clamp of
//   X + D to 0 .. TOP: truncation is monotone and keeps integers, so both give the same D. The
//   body takes only coefficient sets whose v is always a number below 2^30 in magnitude (a
//   bound from the weights, levels_bounded), where the truncation is exact; the reference
//   computes the others.
#ifndef VORNEL_LEVELS_SIMD_H
#define VORNEL_LEVELS_SIMD_H

#include "vornel/vornel_levels_kernel.h"

namespace {

// The terms of a step as the body takes them: the input terms and output terms whose weight is
// not 0, in the definition's order, with their weights rewritten as above.
struct LevelsTerms {
  const uint32_t* x[3];
  const uint16_t* y[3];
  float a[3], b[3];
  int nx, ny;
};

template <class Ops, int NX, int NY, bool WithG, bool WithR, bool Clamp>
size_t levels_blocks(uint32_t* out, const VornelLevelsHistory* h, size_t count, const VornelLevelsCoefficients* k,
                     const LevelsTerms* terms, uint32_t* x_copy, uint16_t* y_out) {
  typedef typename Ops::I I;
  typedef typename Ops::F F;
  const size_t L = Ops::kLanes;
  F a[3], b[3];
  for (int j = 0; j < 3; ++j) {
    a[j] = Ops::set_f(terms->a[j]);
    b[j] = Ops::set_f(terms->b[j]);
  }
  const F g = Ops::set_f(k->g), r = Ops::set_f(k->r);
  const I half = Ops::set_i(VORNEL_LEVELS_SCALE / 2);
  // The frames in locals: the stores through vector types may alias anything, *terms included.
  const uint32_t* const x3 = h->x3;
  const uint32_t* xs[NX > 0 ? NX : 1];
  const uint16_t* ys[NY > 0 ? NY : 1];
  for (int j = 0; j < NX; ++j) xs[j] = terms->x[j];
  for (int j = 0; j < NY; ++j) ys[j] = terms->y[j];
  // Vectors a step: two where few terms leave registers for both.
  const int U = NX + NY <= 3 ? 2 : 1;
  // Pixels ahead of the step that the prefetches ask for: 16 blocks.
  const size_t kAhead = 16 * VORNEL_LEVELS_BLOCK;
  const size_t end = count - count % VORNEL_LEVELS_BLOCK;
  for (size_t q = 0; q < end; q += U * L) {
    // The block's first word, and the place of pixel q in its runs.
    const size_t s = q % VORNEL_LEVELS_BLOCK, block = VORNEL_LEVELS_BLOCK_WORDS / VORNEL_LEVELS_BLOCK * (q - s);
    // With few terms the step is bound by memory, and asking for the frames' lines a few
    // blocks ahead makes it faster; with more, the requests slowed it down.
    if (U == 2 && s == 0 && q + kAhead < end) {
      const size_t y = VORNEL_LEVELS_BLOCK_WORDS / VORNEL_LEVELS_BLOCK * (q + kAhead);
      for (int j = 0; j < NY; ++j)
        for (int c = 0; c < 3; ++c) __builtin_prefetch(ys[j] + y + VORNEL_LEVELS_BLOCK * c);
      for (int j = 0; j < NX; ++j)
        __builtin_prefetch(xs[j] + q + kAhead), __builtin_prefetch(xs[j] + q + kAhead + 16);
      __builtin_prefetch(x3 + q + kAhead), __builtin_prefetch(x3 + q + kAhead + 16);
    }
    I w3[2];
    for (int u = 0; u < U; ++u) {
      w3[u] = Ops::load_x(x3 + q + L * u);
      if (x_copy != nullptr) Ops::store_x(w3[u], x_copy + q + L * u);
    }
    I word[2];
    // Unrolled, so that each channel's shuffles and shifts are constants.
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      const size_t at = block + VORNEL_LEVELS_BLOCK * (size_t)c + s;
      I H[2];
#pragma GCC unroll 2
      for (int u = 0; u < U; ++u) {
        const I x3c = Ops::channel(w3[u], c);
        const I X = Ops::shl(x3c, VORNEL_LEVELS_SHIFT);
        F t = Ops::set_f(0.0f);
        if (WithG) t = Ops::mul(g, Ops::to_f(X));
        for (int j = 0; j < NX; ++j) {
          const I x = Ops::channel(Ops::load_x(xs[j] + q + L * u), c);
          const F term = Ops::mul(a[j], Ops::to_f(Ops::sub_i(x, x3c)));
          t = WithG || j > 0 ? Ops::add(t, term) : term;
        }
        for (int j = 0; j < NY; ++j) {
          const F term = Ops::mul(b[j], Ops::to_f(Ops::sub_i(Ops::load_y(ys[j] + at + L * u), X)));
          t = WithG || NX > 0 || j > 0 ? Ops::add(t, term) : term;
        }
        if (WithR) t = Ops::mul(t, r);
        H[u] = Ops::add_i(X, Ops::trunc(t));
        if (Clamp) H[u] = Ops::level(H[u]);
        const I o = Ops::shr(Ops::add_i(H[u], half), VORNEL_LEVELS_SHIFT);
        word[u] = c == 0 ? o : Ops::or_i(word[u], Ops::shl(o, 8 * c));
      }
      if (y_out != nullptr) {
        if (U == 2) {
          Ops::store_y(H[0], H[1], y_out + at);
        } else {
          Ops::store_y1(H[0], y_out + at);
        }
      }
    }
    for (int u = 0; u < U; ++u) Ops::store_x(word[u], out + q + L * u);
  }
  return end;
}

// Whether a set of one output term and G alone needs no clamp (above).
inline bool levels_one_term_in_range(const VornelLevelsCoefficients* k, const LevelsTerms* terms) {
  const double b = (double)terms->b[0] * (double)k->r, g = (double)k->g * (double)k->r * VORNEL_LEVELS_TOP;
  return b <= 1 && b >= 0 && g < 0.5 && g > -0.5;
}

template <class Ops, int NX, int NY, bool WithG, bool WithR>
size_t levels_blocks_c(uint32_t* out, const VornelLevelsHistory* h, size_t count, const VornelLevelsCoefficients* k,
                       const LevelsTerms* terms, uint32_t* x_copy, uint16_t* y_out) {
  if (NX == 0 && NY == 1 && levels_one_term_in_range(k, terms))
    return levels_blocks<Ops, NX, NY, WithG, WithR, false>(out, h, count, k, terms, x_copy, y_out);
  return levels_blocks<Ops, NX, NY, WithG, WithR, true>(out, h, count, k, terms, x_copy, y_out);
}

template <class Ops, int NX, int NY>
size_t levels_blocks_g(uint32_t* out, const VornelLevelsHistory* h, size_t count, const VornelLevelsCoefficients* k,
                       const LevelsTerms* terms, uint32_t* x_copy, uint16_t* y_out) {
  if (k->g != 0)
    return k->r != 1 ? levels_blocks_c<Ops, NX, NY, true, true>(out, h, count, k, terms, x_copy, y_out)
                     : levels_blocks_c<Ops, NX, NY, true, false>(out, h, count, k, terms, x_copy, y_out);
  return k->r != 1 ? levels_blocks_c<Ops, NX, NY, false, true>(out, h, count, k, terms, x_copy, y_out)
                   : levels_blocks_c<Ops, NX, NY, false, false>(out, h, count, k, terms, x_copy, y_out);
}

template <class Ops, int NX>
size_t levels_blocks_y(uint32_t* out, const VornelLevelsHistory* h, size_t count, const VornelLevelsCoefficients* k,
                       const LevelsTerms* terms, uint32_t* x_copy, uint16_t* y_out) {
  switch (terms->ny) {
    case 0:
      return levels_blocks_g<Ops, NX, 0>(out, h, count, k, terms, x_copy, y_out);
    case 1:
      return levels_blocks_g<Ops, NX, 1>(out, h, count, k, terms, x_copy, y_out);
    case 2:
      return levels_blocks_g<Ops, NX, 2>(out, h, count, k, terms, x_copy, y_out);
    default:
      return levels_blocks_g<Ops, NX, 3>(out, h, count, k, terms, x_copy, y_out);
  }
}

// Whether every v of the set is a number below 2^30 in magnitude: the weights are finite and
// (|G| + sum |A| + sum |B|) |R| 32640 is below 2^29, which leaves room for the roundings of
// the sum (each at most 2^-24 of it) many times over.
inline bool levels_bounded(const VornelLevelsCoefficients* k) {
  double sum = k->g < 0 ? -(double)k->g : (double)k->g;
  for (int j = 1; j < 4; ++j) sum += (k->a[j] < 0 ? -(double)k->a[j] : (double)k->a[j]) +
                                     (k->b[j] < 0 ? -(double)k->b[j] : (double)k->b[j]);
  const double r = k->r < 0 ? -(double)k->r : (double)k->r;
  return sum * r * VORNEL_LEVELS_TOP < (double)(1 << 29);  // false for infinities and not a number
}

template <class Ops>
size_t levels_groups(uint32_t* out, const VornelLevelsHistory* h, size_t count, const VornelLevelsCoefficients* k,
                     uint32_t* x_copy, uint16_t* y_out) {
  if (!levels_bounded(k)) return 0;
  LevelsTerms terms = {};
  const uint32_t* xs[3] = {h->x2, h->x1, h->x0};
  const uint16_t* ys[3] = {h->y3, h->y2, h->y1};
  for (int j = 0; j < 3; ++j) {
    const float a = k->a[j + 1], b = k->b[j + 1];
    if (a != 0) terms.x[terms.nx] = xs[j], terms.a[terms.nx++] = a * (float)VORNEL_LEVELS_SCALE;
    if (b != 0) terms.y[terms.ny] = ys[j], terms.b[terms.ny++] = -b;
  }
  switch (terms.nx) {
    case 0:
      return levels_blocks_y<Ops, 0>(out, h, count, k, &terms, x_copy, y_out);
    case 1:
      return levels_blocks_y<Ops, 1>(out, h, count, k, &terms, x_copy, y_out);
    case 2:
      return levels_blocks_y<Ops, 2>(out, h, count, k, &terms, x_copy, y_out);
    default:
      return levels_blocks_y<Ops, 3>(out, h, count, k, &terms, x_copy, y_out);
  }
}

}  // namespace

#endif
