// SPDX-License-Identifier: MIT
// The WebAssembly SIMD groups of the piece step: four pixels a group, exact for every set
// vornel_piece_weights takes (see vornel_kernel_pieces.h for why), with WebAssembly's own
// 128-bit instructions. Its conversions (32-bit integers to doubles, doubles to single
// precision) are single instructions there; the SSE2 ones through emscripten's header are
// emulated.
//
// The lanes are the AVX2 groups' (vornel_kernel_pieces_avx2.cpp): each frame pair (x0, x1),
// (x2, x3), (y1, y2) becomes three vectors, one per colour channel, whose 32-bit lane i holds
// [channel of pixel i in frame a, the same in frame b] as two 16-bit words, and byte 3 never
// enters a lane: with c = a's low word beside b's low word and d = a's high word beside b's
// high word (two word blends, which are 16-bit shuffles that keep each lane's place), blue is
// c & 0x00FF00FF, green c >>16 8 and red d & 0x00FF00FF. y3 stands alone, each channel in the
// low word beside a word that meets a zero weight. A first-order set (weights on x3 and y3
// alone) makes one pair (x3, y3) and reads no other frame. i32x4.dot_i16x8_s per lane vector
// and piece gives x_a q_a + x_b q_b, so each channel's sums end in pixel order, and the last
// stages turn them into channel values: in double (S = S2 2^30 + (S1 2^15 + S0), times R),
// for b0 a power of two in single precision ((T 2^15 R) + (l R), rounded once, or from float
// sums (S1 2^15 R) + (S0 R)), or by thresholds, each operation the piece step's
// (vornel_kernel_pieces.h). The clamp before the truncation takes the pseudo-minimum and
// -maximum (pmin, pmax), as MINPS and MAXPS do; no value is ever not a number.
#include "vornel/vornel_kernel_wasm.h"

#if defined(VORNEL_HAVE_WASM_SIMD)

namespace {

typedef v128_t V;

// min(255, f) and then max(that, 0), truncated.
inline V truncate(V f) {
  return wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_pmax(wasm_f32x4_splat(0.0f), wasm_f32x4_pmin(f, wasm_f32x4_splat(255.0f))));
}

// Two of the four sums as doubles, S = S2 2^30 + (S1 2^15 + S0), times R; lanes 0..1 (high:
// sums 2 and 3), as single precision in lanes 0 and 1 of the result.
template <int Pieces>
inline V scaled(const V* s, int high, const VornelPieceWeights* w) {
  auto half = [high](V v) { return wasm_f64x2_convert_low_i32x4(high ? wasm_i32x4_shuffle(v, v, 2, 3, 2, 3) : v); };
  V sum = half(s[0]);
  if constexpr (Pieces >= 2) sum = wasm_f64x2_add(wasm_f64x2_mul(half(s[1]), wasm_f64x2_splat(32768.0)), sum);
  if constexpr (Pieces >= 3) sum = wasm_f64x2_add(wasm_f64x2_mul(half(s[2]), wasm_f64x2_splat(1073741824.0)), sum);
  return wasm_f32x4_demote_f64x2_zero(wasm_f64x2_mul(sum, wasm_f64x2_splat(w->scale)));
}

// One channel's four sums (pieces s[0..Pieces-1]) as channel values, in the same lanes.
// The threshold stages (Whole: F is 0; Fine: the estimate from S >> 15).
enum Threshold { kNoThreshold, kThreshold, kThresholdWhole, kThresholdFine, kThresholdFineWhole };

template <int Pieces, bool Single, bool FloatSums, int Threshold = kNoThreshold>
inline V channel_values(const V* s, const VornelPieceWeights* w) {
  if constexpr (Threshold != kNoThreshold) {
    // q = nearest(fl32(e) H); D = S 2^k - q A modulo 2^32; q - 1 + [fl32(D) + u K >= q F],
    // the comparison's mask being -1 where it fails.
    constexpr bool kFine = Threshold == kThresholdFine || Threshold == kThresholdFineWhole;
    constexpr bool kWhole = Threshold == kThresholdWhole || Threshold == kThresholdFineWhole;
    const V e = Pieces < 2 ? s[0] : kFine ? wasm_i32x4_add(s[1], wasm_i32x4_shr(s[0], 15)) : s[1];
    const V sum = Pieces >= 2 ? wasm_i32x4_add(wasm_i32x4_shl(s[1], 15), s[0]) : wasm_i32x4_shl(s[0], w->sum_shift);
    const V q = wasm_i32x4_trunc_sat_f32x4(
        wasm_f32x4_nearest(wasm_f32x4_mul(wasm_f32x4_convert_i32x4(e), wasm_f32x4_splat(w->estimate))));
    const V d = wasm_i32x4_sub(sum, wasm_i32x4_mul(q, wasm_i32x4_splat(static_cast<int>(w->step))));
    const V qf = wasm_f32x4_convert_i32x4(q);
    const V below = wasm_i32x4_sub(qf, wasm_i32x4_splat(1));
    const V left = wasm_f32x4_add(wasm_f32x4_convert_i32x4(d),
                                  wasm_f32x4_mul(wasm_f32x4_sub(qf, below), wasm_f32x4_splat(w->half_step)));
    const V right = kWhole ? wasm_f32x4_splat(0.0f) : wasm_f32x4_mul(qf, wasm_f32x4_splat(w->fraction));
    return wasm_i32x4_add(q, wasm_f32x4_lt(left, right));
  } else if constexpr (FloatSums) {  // (S1 2^15 R) + (S0 R)
    V v = wasm_f32x4_mul(wasm_f32x4_convert_i32x4(s[0]), wasm_f32x4_splat(w->low));
    if constexpr (Pieces >= 2)
      v = wasm_f32x4_add(wasm_f32x4_mul(wasm_f32x4_convert_i32x4(s[1]), wasm_f32x4_splat(w->high)), v);
    return truncate(v);
  } else if constexpr (Single) {
    V t = wasm_i32x4_shr(s[0], 15);
    if constexpr (Pieces >= 2) t = wasm_i32x4_add(t, s[1]);
    if constexpr (Pieces >= 3) t = wasm_i32x4_add(t, wasm_i32x4_shl(s[2], 15));
    const V l = wasm_v128_and(s[0], wasm_i32x4_splat(0x7FFF));
    return truncate(wasm_f32x4_add(wasm_f32x4_mul(wasm_f32x4_convert_i32x4(t), wasm_f32x4_splat(w->high)),
                                   wasm_f32x4_mul(wasm_f32x4_convert_i32x4(l), wasm_f32x4_splat(w->low))));
  } else {
    return truncate(wasm_i32x4_shuffle(scaled<Pieces>(s, 0, w), scaled<Pieces>(s, 1, w), 0, 1, 4, 5));
  }
}

// Two weights as the 16-bit words of every 32-bit lane.
inline V weight_pair(int16_t a, int16_t b) {
  return wasm_i32x4_splat(
      static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(a)) | static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
}

// The three channel lane vectors of the frame pair (a, b).
inline void pair_lanes(V a, V b, V* lanes) {
  const V bytes = wasm_i32x4_splat(0x00FF00FF);
  const V c = wasm_i16x8_shuffle(a, wasm_i32x4_shl(b, 16), 0, 9, 2, 11, 4, 13, 6, 15);
  const V d = wasm_i16x8_shuffle(wasm_u32x4_shr(a, 16), b, 0, 9, 2, 11, 4, 13, 6, 15);
  lanes[0] = wasm_v128_and(c, bytes);
  lanes[1] = wasm_u16x8_shr(c, 8);
  lanes[2] = wasm_v128_and(d, bytes);
}

// FloatSums: the single stage from float sums; Threshold: the stage by thresholds.
template <int Pieces, bool Single, bool Fused, bool First, bool FloatSums = false, int Threshold = kNoThreshold>
size_t groups(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w, uint_32* x_copy,
              uint_32* y_copy) {
  // The weight pairs (x0, x1), (x2, x3), (y1, y2), (y3, 0) of each piece; first order: (x3, y3).
  V q[3][4];
  for (int k = 0; k < Pieces; ++k)
    for (int pair = 0; pair < 4; ++pair)
      q[k][pair] = First ? weight_pair(w->q[k][3], w->q[k][6]) : weight_pair(w->q[k][2 * pair], w->q[k][2 * pair + 1]);
  const V zero = wasm_i32x4_const(0, 0, 0, 0);
  size_t p = 0;
  for (; p + 4 <= count; p += 4) {
    V acc[3][3];  // [piece][channel]
    for (int pair = 0; pair < (First ? 1 : 4); ++pair) {
      V lanes[3];
      if (First) {
        const V a = wasm_v128_load(f[3] + p), b = wasm_v128_load(f[6] + p);
        if constexpr (Fused) wasm_v128_store(x_copy + p, a);
        pair_lanes(a, b, lanes);
      } else if (pair < 3) {
        const V a = wasm_v128_load(f[2 * pair] + p), b = wasm_v128_load(f[2 * pair + 1] + p);
        if (Fused && pair == 1) wasm_v128_store(x_copy + p, b);
        pair_lanes(a, b, lanes);
      } else {
        const V y3 = wasm_v128_load(f[6] + p);
        lanes[0] = wasm_v128_and(y3, wasm_i32x4_splat(0xFF));
        lanes[1] = wasm_u16x8_shr(y3, 8);
        lanes[2] = wasm_v128_and(wasm_u32x4_shr(y3, 16), wasm_i32x4_splat(0xFF));
      }
      for (int k = 0; k < Pieces; ++k)
        for (int c = 0; c < 3; ++c) {
          const V t = wasm_i32x4_dot_i16x8(lanes[c], q[k][pair]);
          acc[k][c] = pair == 0 ? t : wasm_i32x4_add(acc[k][c], t);
        }
    }
    V v[3];
    for (int c = 0; c < 3; ++c) {
      const V s[3] = {acc[0][c], acc[Pieces > 1 ? 1 : 0][c], acc[Pieces > 2 ? 2 : 0][c]};
      v[c] = channel_values<Pieces, Single, FloatSums, Threshold>(s, w);
    }
    // Bytes: blue of pixels 0..3, green, red, red; to pixel words with byte 3 clear.
    const V packed = wasm_u8x16_narrow_i16x8(wasm_i16x8_narrow_i32x4(v[0], v[1]), wasm_i16x8_narrow_i32x4(v[2], v[2]));
    const V px = wasm_i8x16_shuffle(packed, zero, 0, 4, 8, 16, 1, 5, 9, 16, 2, 6, 10, 16, 3, 7, 11, 16);
    wasm_v128_store(out + p, px);
    if constexpr (Fused) wasm_v128_store(y_copy + p, px);
  }
  return p;
}

// The groups of a threshold stage, plain or fused.
template <int Pieces, int Threshold, bool First>
size_t threshold_groups(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                        uint_32* x_copy, uint_32* y_copy) {
  return x_copy != nullptr ? groups<Pieces, false, true, First, false, Threshold>(out, f, count, w, x_copy, y_copy)
                           : groups<Pieces, false, false, First, false, Threshold>(out, f, count, w, x_copy, y_copy);
}

template <bool First>
size_t groups_of_shape(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                       uint_32* x_copy, uint_32* y_copy) {
  const bool fused = x_copy != nullptr;
  if (w->threshold) {
    const bool whole = w->fraction == 0;
    if (w->pieces == 1)
      return whole ? threshold_groups<1, kThresholdWhole, First>(out, f, count, w, x_copy, y_copy)
                   : threshold_groups<1, kThreshold, First>(out, f, count, w, x_copy, y_copy);
    if (w->fine)
      return whole ? threshold_groups<2, kThresholdFineWhole, First>(out, f, count, w, x_copy, y_copy)
                   : threshold_groups<2, kThresholdFine, First>(out, f, count, w, x_copy, y_copy);
    return whole ? threshold_groups<2, kThresholdWhole, First>(out, f, count, w, x_copy, y_copy)
                 : threshold_groups<2, kThreshold, First>(out, f, count, w, x_copy, y_copy);
  }
  if (w->float_sums) {
    if (w->pieces == 1)
      return fused ? groups<1, true, true, First, true>(out, f, count, w, x_copy, y_copy)
                   : groups<1, true, false, First, true>(out, f, count, w, x_copy, y_copy);
    return fused ? groups<2, true, true, First, true>(out, f, count, w, x_copy, y_copy)
                 : groups<2, true, false, First, true>(out, f, count, w, x_copy, y_copy);
  }
  switch (w->pieces * 4 + (w->single ? 2 : 0) + (fused ? 1 : 0)) {
    case 4: return groups<1, false, false, First>(out, f, count, w, x_copy, y_copy);
    case 5: return groups<1, false, true, First>(out, f, count, w, x_copy, y_copy);
    case 6: return groups<1, true, false, First>(out, f, count, w, x_copy, y_copy);
    case 7: return groups<1, true, true, First>(out, f, count, w, x_copy, y_copy);
    case 8: return groups<2, false, false, First>(out, f, count, w, x_copy, y_copy);
    case 9: return groups<2, false, true, First>(out, f, count, w, x_copy, y_copy);
    case 10: return groups<2, true, false, First>(out, f, count, w, x_copy, y_copy);
    case 11: return groups<2, true, true, First>(out, f, count, w, x_copy, y_copy);
    case 12: return groups<3, false, false, First>(out, f, count, w, x_copy, y_copy);
    case 13: return groups<3, false, true, First>(out, f, count, w, x_copy, y_copy);
    case 14: return groups<3, true, false, First>(out, f, count, w, x_copy, y_copy);
    default: return groups<3, true, true, First>(out, f, count, w, x_copy, y_copy);
  }
}

}  // namespace

size_t vornel_pieces_groups_wasm(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy) {
  return w->first_order ? groups_of_shape<true>(out, f, count, w, x_copy, y_copy)
                        : groups_of_shape<false>(out, f, count, w, x_copy, y_copy);
}

#endif
