// SPDX-License-Identifier: MIT
// The piece step's SSE2 body (the AVX2 groups, which build their lanes with AVX2's word
// blends, are in vornel_kernel_pieces_avx2.cpp). The SSE2 unit defines an Ops type and includes
// this header.
//
// Ops provides kWidth (pixels a group: 4 or 8), the vector type V, zero, load, store, set32,
// unpacklo8, unpackhi8, unpacklo16, unpackhi16, madd16, add32, and_, packs32, packus16, and
// the last stages: channels<Pieces>(acc, w) in double, channels_single<Pieces>(acc, w) in
// single precision, channels_float<Pieces>(acc, w) in single precision from float sums and
// channels_threshold<Pieces, Fine, Whole>(acc, w) by thresholds, each turning the piece sums
// of acc[0..Pieces-1] (32-bit lanes, four per pixel) into channel values 0..255 in the same
// lanes.
//
// Each frame's bytes widen to 16 bits, frames pair up 16-bit lane by lane, and one
// multiply-add per pair and piece gives, in 32-bit lanes, x_a q_a + x_b q_b for every channel
// (byte 3 too, which is dropped at the end). Sums i = 0..3 hold pixel i. A first-order set
// (weights on x3 and y3 alone) makes one pair (x3, y3) and reads no other frame.
#ifndef VORNEL_KERNEL_PIECES_SIMD_H
#define VORNEL_KERNEL_PIECES_SIMD_H

#include "vornel/vornel_kernel_pieces.h"

namespace {

// The threshold stages (Whole: F is 0; Fine: the estimate from S >> 15).
enum PieceThreshold { kNoThreshold, kThreshold, kThresholdWhole, kThresholdFine, kThresholdFineWhole };

// FloatSums: the single stage from float sums; Threshold: the stage by thresholds.
template <class Ops, int Pieces, bool Single, bool Fused, bool First, bool FloatSums = false,
          int Threshold = kNoThreshold>
size_t pieces_groups(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                     uint_32* x_copy, uint_32* y_copy) {
  typedef typename Ops::V V;
  const V zero = Ops::zero();
  const V colour = Ops::set32(0x00FFFFFF);
  // The weight pairs (x0, x1), (x2, x3), (y1, y2), (y3, 0) of each piece, as 32-bit lanes;
  // first order: (x3, y3) alone.
  auto pair_of = [](int16_t a, int16_t b) {
    return Ops::set32(static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                                       static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
  };
  V q[3][4];
  for (int k = 0; k < Pieces; ++k)
    for (int pair = 0; pair < 4; ++pair)
      q[k][pair] = First ? pair_of(w->q[k][3], w->q[k][6]) : pair_of(w->q[k][2 * pair], w->q[k][2 * pair + 1]);
  size_t p = 0;
  for (; p + Ops::kWidth <= count; p += Ops::kWidth) {
    V acc[3][4];
    V x3 = zero;
    for (int pair = 0; pair < (First ? 1 : 4); ++pair) {
      const V va = Ops::load(f[First ? 3 : 2 * pair] + p);
      const V vb = First ? Ops::load(f[6] + p) : pair < 3 ? Ops::load(f[2 * pair + 1] + p) : zero;
      if (First) x3 = va;
      else if (pair == 1) x3 = vb;
      const V alo = Ops::unpacklo8(va, zero), ahi = Ops::unpackhi8(va, zero);
      const V blo = Ops::unpacklo8(vb, zero), bhi = Ops::unpackhi8(vb, zero);
      const V pix[4] = {Ops::unpacklo16(alo, blo), Ops::unpackhi16(alo, blo), Ops::unpacklo16(ahi, bhi),
                        Ops::unpackhi16(ahi, bhi)};
      for (int k = 0; k < Pieces; ++k)
        for (int i = 0; i < 4; ++i) {
          const V t = Ops::madd16(pix[i], q[k][pair]);
          acc[k][i] = pair == 0 ? t : Ops::add32(acc[k][i], t);
        }
    }
    if constexpr (Fused) Ops::store(x_copy + p, x3);
    V px[4];
    for (int i = 0; i < 4; ++i) {
      const V a[3] = {acc[0][i], acc[Pieces > 1 ? 1 : 0][i], acc[Pieces > 2 ? 2 : 0][i]};
      if constexpr (Threshold != kNoThreshold) {
        constexpr bool kFine = Threshold == kThresholdFine || Threshold == kThresholdFineWhole;
        constexpr bool kWhole = Threshold == kThresholdWhole || Threshold == kThresholdFineWhole;
        px[i] = Ops::template channels_threshold<Pieces, kFine, kWhole>(a, w);
      } else if constexpr (FloatSums) {
        px[i] = Ops::template channels_float<Pieces>(a, w);
      } else if constexpr (Single) {
        px[i] = Ops::template channels_single<Pieces>(a, w);
      } else {
        px[i] = Ops::template channels<Pieces>(a, w);
      }
    }
    const V result = Ops::and_(Ops::packus16(Ops::packs32(px[0], px[1]), Ops::packs32(px[2], px[3])), colour);
    Ops::store(out + p, result);
    if constexpr (Fused) Ops::store(y_copy + p, result);
  }
  return p;
}

// The groups of a threshold stage, plain or fused.
template <class Ops, int Pieces, int Threshold, bool First>
size_t threshold_groups(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                        uint_32* x_copy, uint_32* y_copy) {
  return x_copy != nullptr
             ? pieces_groups<Ops, Pieces, false, true, First, false, Threshold>(out, f, count, w, x_copy, y_copy)
             : pieces_groups<Ops, Pieces, false, false, First, false, Threshold>(out, f, count, w, x_copy, y_copy);
}

// The groups of one shape (First: first order) for a piece form.
template <class Ops, bool First>
size_t pieces_of_shape(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                       uint_32* x_copy, uint_32* y_copy) {
  const bool fused = x_copy != nullptr;
  if (w->threshold) {
    const bool whole = w->fraction == 0;
    if (w->pieces == 1)
      return whole ? threshold_groups<Ops, 1, kThresholdWhole, First>(out, f, count, w, x_copy, y_copy)
                   : threshold_groups<Ops, 1, kThreshold, First>(out, f, count, w, x_copy, y_copy);
    if (w->fine)
      return whole ? threshold_groups<Ops, 2, kThresholdFineWhole, First>(out, f, count, w, x_copy, y_copy)
                   : threshold_groups<Ops, 2, kThresholdFine, First>(out, f, count, w, x_copy, y_copy);
    return whole ? threshold_groups<Ops, 2, kThresholdWhole, First>(out, f, count, w, x_copy, y_copy)
                 : threshold_groups<Ops, 2, kThreshold, First>(out, f, count, w, x_copy, y_copy);
  }
  if (w->float_sums) {
    if (w->pieces == 1)
      return fused ? pieces_groups<Ops, 1, true, true, First, true>(out, f, count, w, x_copy, y_copy)
                   : pieces_groups<Ops, 1, true, false, First, true>(out, f, count, w, x_copy, y_copy);
    return fused ? pieces_groups<Ops, 2, true, true, First, true>(out, f, count, w, x_copy, y_copy)
                 : pieces_groups<Ops, 2, true, false, First, true>(out, f, count, w, x_copy, y_copy);
  }
  switch (w->pieces * 4 + (w->single ? 2 : 0) + (fused ? 1 : 0)) {
    case 4: return pieces_groups<Ops, 1, false, false, First>(out, f, count, w, x_copy, y_copy);
    case 5: return pieces_groups<Ops, 1, false, true, First>(out, f, count, w, x_copy, y_copy);
    case 6: return pieces_groups<Ops, 1, true, false, First>(out, f, count, w, x_copy, y_copy);
    case 7: return pieces_groups<Ops, 1, true, true, First>(out, f, count, w, x_copy, y_copy);
    case 8: return pieces_groups<Ops, 2, false, false, First>(out, f, count, w, x_copy, y_copy);
    case 9: return pieces_groups<Ops, 2, false, true, First>(out, f, count, w, x_copy, y_copy);
    case 10: return pieces_groups<Ops, 2, true, false, First>(out, f, count, w, x_copy, y_copy);
    case 11: return pieces_groups<Ops, 2, true, true, First>(out, f, count, w, x_copy, y_copy);
    case 12: return pieces_groups<Ops, 3, false, false, First>(out, f, count, w, x_copy, y_copy);
    case 13: return pieces_groups<Ops, 3, false, true, First>(out, f, count, w, x_copy, y_copy);
    case 14: return pieces_groups<Ops, 3, true, false, First>(out, f, count, w, x_copy, y_copy);
    default: return pieces_groups<Ops, 3, true, true, First>(out, f, count, w, x_copy, y_copy);
  }
}

// The groups for a piece form; returns how many pixels they covered.
template <class Ops>
size_t pieces_body(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w, uint_32* x_copy,
                   uint_32* y_copy) {
  return w->first_order ? pieces_of_shape<Ops, true>(out, f, count, w, x_copy, y_copy)
                        : pieces_of_shape<Ops, false>(out, f, count, w, x_copy, y_copy);
}

}  // namespace

#endif
