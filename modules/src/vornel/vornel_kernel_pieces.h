// SPDX-License-Identifier: MIT
// An exact integer form of the step for general coefficient sets (the low-pass designs, the
// widget grid's sets, b0 that is not a power of two), bit-identical to the reference kernel.
//
// Why it is exact. Each nonzero single-precision weight w_j of (a3, a2, a1, a0, -b3, -b2, -b1)
// is an odd integer times 2^e_j. With E the smallest e_j, every w_j = M_j 2^E for an integer
// M_j. Let P be the sum of the positive M_j and N that of the magnitudes of the negative ones.
// Channel values x_j are whole numbers 0..255, so every product x_j w_j, each difference and
// every partial sum the reference kernel forms is a signed sub-sum of the terms x_j M_j 2^E: a
// multiple of 2^E no larger in magnitude than 255 max(P, N) 2^E. When 255 max(P, N) <= 2^53
// each of them is a double exactly, so the reference's temp is exactly S 2^E, S = sum x_j M_j,
// whatever the order of the operations.
//
// The reference then rounds temp * r to double (r = 1/b0 in double), and that to single
// precision. When R = r 2^E is a normal double (the scaling by 2^E then loses nothing, which
// the condition below checks by scaling back), S * R is the same real number as temp * r, and
// both products are its one correct rounding: bit-identical, subnormal results and overflow
// included. (A zero sum may differ in the sign of its zero, and both give channel value 0.)
//
// S itself is formed in integers. |M_j| < 2^45 is split into one to three signed pieces of 15
// bits, M_j = q2 2^30 + q1 2^15 + q0 with |q_k| < 2^15, all of M_j's sign. Each piece sum
// S_k = sum x_j q_kj is exact in 32 bits (|S_k| < 7 * 255 * 2^15 < 2^26), formed by 16-bit
// multiply-adds. Then S = S_2 2^30 + (S_1 2^15 + S_0) in double: the inner sum is below 2^42
// and exact, S_2 2^30 is exact, and so is their sum, which is S and at most 2^53 in
// magnitude. Last, S * R in double, to single precision, clamped and truncated as the
// reference does.
//
// The last stage in single precision. When b0 is +-2^e0, R is +-2^(E - e0), and scaling by it
// is exact, so the reference's value is fl32(S) R (fl32: rounding to single precision) as long
// as R, 2^15 R and the product stay normal floats: a product below the normal range is below
// 2^-126 either way and gives 0, one past it is infinite either way and gives 255. fl32(S) is
// formed exactly when |S| < 2^39: with h = S0 >> 15 (arithmetic) and l = S0 & 0x7FFF,
// S = T 2^15 + l for the integer T = S2 2^15 + S1 + h, which fits 32 bits and is below 2^24
// in magnitude. T and l are floats exactly; so are (T 2^15 R) and (l R), and their sum,
// rounded once by the float addition, is fl32(S) R.
//
// Float sums. Where every piece sum is a float exactly (|S_k| <= 2^24, which holds when 255
// times the larger of the positive and the negative pieces' sums is at most 2^24), the single
// stage converts the sums themselves: (S1 2^15 R) + (S0 R), both products exact, rounded once,
// is fl32(S) R again, with no split of S0. The low pieces may take either sign for this
// (M_j = q1 2^15 + q0 holds for q0 and for q0 - 2^15 with q1 + 1), and the signs are chosen so
// that the low pieces' sums balance. Sets with three pieces, or no such signs, keep the split
// of T and l, which holds for pieces of any sign.
// The last stage by thresholds (any other b0, one or two pieces). With R > 0 (a negative R
// negates the pieces and R, which changes no product) a channel's value c(S), the reference's
// arithmetic on the sum S, never decreases as S grows: each rounding and the clamp keep order.
// So c(S) >= q exactly when S >= t_q, for thresholds t_1 <= ... <= t_255 that lie near
// (q - u_q / 2) B, with B = 1 / R and u_q the spacing of the floats just below q. Per lane:
//   q = nearest(fl32(e) H)                 an estimate of S R from e = S1, or where that is
//                                          too rough e = S1 + (S0 >> 15) = S >> 15 (two
//                                          pieces, H = fl32(2^15 R)), or e = S0 = S (one
//                                          piece, H = fl32(R))
//   D = S 2^k - q A (32-bit wraparound)    A an integer near B 2^k; S modulo 2^32 is
//                                          (S1 << 15) + S0; k = 0 for two pieces, and for
//                                          one the most that keeps B 2^k below 2^29
//   u = q - (the float just below q)       in float: the power of two u_q, exactly
//   c = q - 1 + [fl32(D) + u K >= q F]     K = fl32(B 2^k / 2), F = fl32(B 2^k - A), in float
// and then the clamp to 0..255 of the packs. For a fixed q every step of the comparison is
// monotone in S, so over the sums that can meet a given estimate q (the run of e that gives
// q, widened by S0's range, or by 2^15, for two pieces) the stage's value changes once, from
// q - 1 to q, as the reference's must. vornel_piece_thresholds checks that at setup, for
// every q the sums can give: the reference's values over the run are q - 1 and q, the two
// change at the same sum (found by bisection of both), and D does not wrap there; below the
// run of q = 1 the reference gives 0, from that of q = 256 on 255. A set that fails anywhere
// (a threshold too near the float rounding of the comparison, an estimate too rough, a run
// too long for 32 bits) keeps the double stage. Where F is 0 (B an integer in double, as for
// most b0 a user types) the groups compare with 0.
#ifndef VORNEL_KERNEL_PIECES_H
#define VORNEL_KERNEL_PIECES_H

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "vornel/vornel_kernel.h"
#include "vornel/vornel_kernel_integer.h"

// The pieces of M_j for x0, x1, x2, x3, y1, y2, y3 (the eighth weight is 0, for pairing),
// how many pieces there are, and R.
struct VornelPieceWeights {
  int16_t q[3][8];
  int pieces;    // 1..3
  double scale;  // R = (1/b0) 2^E, exact
  int single;    // the last stage in single precision: 2^15 R and R as floats
  float high, low;
  int float_sums;  // single, and each piece sum a float exactly: the stage converts the sums
  int first_order;  // only x3 and y3 have weights: the groups read those two frames alone
  int threshold;    // the last stage by thresholds, with these constants (see above)
  float estimate;   // H
  uint32_t step;    // A
  int sum_shift;    // k: D = S 2^k - q A, with B, A, F and K scaled by 2^k (one piece)
  int fine;         // two pieces: the estimate from S >> 15 rather than S1
  float fraction;   // F
  float half_step;  // K
};

// Pieces of M (the seven scaled weights), M_j = q[1][j] 2^15 + q[0][j] with |q| < 2^15, whose
// sums over channel values 0..255 are all floats exactly; 0 when no choice of the signs of the
// q[0][j] gives that. One piece (pieces 1) takes M itself. Each nonzero low part is taken as it
// is or less 2^15, trying every choice, so that the positive and the negative parts balance.
static inline int vornel_float_pieces(const int64_t m[7], int pieces, int16_t q[2][8]) {
  const int64_t limit = (int64_t)1 << 24;
  int varied[7], n = 0;
  for (int j = 0; j < 7; ++j)
    if (pieces == 2 && (m[j] & 0x7FFF) != 0) varied[n++] = j;
  for (int choice = 0; choice < (1 << n); ++choice) {
    int64_t sums[2][2] = {{0, 0}, {0, 0}};  // [piece][positive, negative]
    int ok = 1;
    for (int j = 0, i = 0; j < 8 && ok; ++j) {
      int64_t low = j < 7 ? m[j] : 0, high = 0;
      if (pieces == 2 && j < 7) {
        low = m[j] & 0x7FFF;
        if (i < n && varied[i] == j && (choice >> i++ & 1)) low -= 32768;
        high = (m[j] - low) / 32768;  // exact
      }
      ok = low > -32768 && low < 32768 && high > -32768 && high < 32768;
      q[0][j] = (int16_t)low, q[1][j] = (int16_t)high;
      sums[0][low < 0] += low < 0 ? -low : low;
      sums[1][high < 0] += high < 0 ? -high : high;
    }
    for (int k = 0; k < 2 && ok; ++k) ok = 255 * sums[k][0] <= limit && 255 * sums[k][1] <= limit;
    if (ok) return 1;
  }
  return 0;
}

// The threshold stage's steps for one channel, as its vector groups compute them: the
// estimate q from e (S1, S >> 15 or S0), whether the comparison at q takes d = s 2^k - q A
// (wrapped to 32 bits) to q rather than q - 1, and the value for pieces s1, s0. (The estimate
// stays below 2^22 in magnitude, so adding and taking away 1.5 * 2^23 rounds it to the
// nearest integer as the vector conversion does.)
static inline int32_t vornel_threshold_estimate(const VornelPieceWeights* w, int32_t e) {
  const float f = (float)e * w->estimate;
  return (int32_t)((f + 12582912.0f) - 12582912.0f);
}
static inline int vornel_threshold_reached(const VornelPieceWeights* w, int32_t d, int32_t q) {
  const float qf = (float)q;
  uint32_t bits;
  float below;
  memcpy(&bits, &qf, sizeof bits);
  bits -= 1;
  memcpy(&below, &bits, sizeof below);
  return !((float)d + (qf - below) * w->half_step < qf * w->fraction);
}
static inline int32_t vornel_threshold_difference(const VornelPieceWeights* w, int64_t s, int32_t q) {
  return (int32_t)((uint32_t)((uint64_t)s << w->sum_shift) - (uint32_t)q * w->step);
}
static inline uint_32 vornel_threshold_channel(const VornelPieceWeights* w, int32_t s1, int32_t s0) {
  const int64_t s = (int64_t)s1 * 32768 + s0;
  const int32_t q = vornel_threshold_estimate(w, w->pieces == 1 ? s0 : w->fine ? s1 + (s0 >> 15) : s1);
  const int32_t v = vornel_threshold_reached(w, vornel_threshold_difference(w, s, q), q) ? q : q - 1;
  return v < 0 ? 0u : v > 255 ? 255u : (uint_32)v;
}

// Sets up the threshold stage for piece weights of one or two pieces with R > 0 and checks it
// as above: 1 when it takes them (w->threshold), 0 otherwise.
int vornel_piece_thresholds(VornelPieceWeights* w);

// The piece form of prepared coefficients, when the argument above holds for them; 0
// otherwise (then the double kernels do the work).
static inline int vornel_piece_weights(const VornelKernelCoefficients* k, VornelPieceWeights* w) {
  if (!isfinite(k->inv_b0) || k->inv_b0 == 0) return 0;
  int64_t m[7];
  int e[7], smallest, any;
  if (!vornel_dyadic_weights(k, m, e, &smallest, &any)) return 0;
  const int64_t limit = (int64_t)1 << 45;
  int64_t largest = 0, positive = 0, negative = 0;
  for (int j = 0; j < 7; ++j) {
    if (m[j] == 0) continue;
    const int spread = e[j] - smallest;
    const int64_t magnitude = m[j] < 0 ? -m[j] : m[j];  // below 2^24
    if (spread >= 45 || magnitude >= (limit >> spread)) return 0;
    m[j] *= (int64_t)1 << spread;
    if (m[j] > 0) positive += m[j];
    else negative -= m[j];
    if (magnitude << spread > largest) largest = magnitude << spread;
  }
  if ((positive > negative ? positive : negative) * 255 > ((int64_t)1 << 53)) return 0;
  const double scale = ldexp(k->inv_b0, smallest);
  if (!isfinite(scale) || fabs(scale) < DBL_MIN || ldexp(scale, -smallest) != k->inv_b0) return 0;
  w->pieces = largest < ((int64_t)1 << 15) ? 1 : largest < ((int64_t)1 << 30) ? 2 : 3;
  for (int j = 0; j < 8; ++j) {
    const int64_t v = j < 7 ? m[j] : 0;
    const int64_t magnitude = v < 0 ? -v : v;
    const int sign = v < 0 ? -1 : 1;
    for (int p = 0; p < 3; ++p) w->q[p][j] = (int16_t)(sign * ((magnitude >> (15 * p)) & 0x7FFF));
  }
  w->scale = scale;
  w->first_order = m[0] == 0 && m[1] == 0 && m[2] == 0 && m[4] == 0 && m[5] == 0;
  // b0 a power of two, |S| < 2^39, and R and 2^15 R normal floats.
  int e0;
  const double b0_fraction = frexp(k->b[0], &e0);
  const int power_of_two = b0_fraction == 0.5 || b0_fraction == -0.5;
  const double high = scale * 32768.0;
  w->single = power_of_two && (positive > negative ? positive : negative) * 255 < ((int64_t)1 << 39) &&
              fabs(scale) >= FLT_MIN && fabs(high) <= FLT_MAX;
  w->float_sums = 0;
  int16_t q[2][8];
  if (w->single && w->pieces <= 2 && vornel_float_pieces(m, w->pieces, q)) {
    for (int j = 0; j < 8; ++j) w->q[0][j] = q[0][j], w->q[1][j] = q[1][j];
    w->float_sums = 1;
  }
  w->high = w->single ? (float)high : 0.0f;
  w->low = w->single ? (float)scale : 0.0f;
  w->threshold = 0;
  if (!w->single && w->pieces <= 2) {
    // The stage takes R > 0: a negative R negates the pieces and R.
    VornelPieceWeights t = *w;
    if (t.scale < 0) {
      for (int p = 0; p < 3; ++p)
        for (int j = 0; j < 8; ++j) t.q[p][j] = (int16_t)-t.q[p][j];
      t.scale = -t.scale;
    }
    if (vornel_piece_thresholds(&t)) *w = t;
  }
  return 1;
}

// Whether the piece step is the faster for a set, where it has vector groups (the dispatch
// table takes it only then): a first-order recursion (only a0, b0 and b1), whose groups read
// x3 and y3 alone, and any set that reads every frame. A sum of inputs alone (b1, b2 and b3
// zero, a1, a2 or a3 not) stays with the vector double kernels, which leave the frames of the
// output history out where the piece step reads every frame.
static inline int vornel_piece_step_pays(const VornelKernelCoefficients* k) {
  const int first_order = k->a[1] == 0 && k->a[2] == 0 && k->a[3] == 0 && k->b[2] == 0 && k->b[3] == 0;
  const int inputs_only = k->b[1] == 0 && k->b[2] == 0 && k->b[3] == 0;
  return first_order || !inputs_only;
}

// One pixel in the piece form, for tails and CPUs without vectors.
static inline uint_32 vornel_pixel_pieces(const VornelPieceWeights* w, const uint_32* x) {
  uint_32 out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    int32_t s[3] = {0, 0, 0};
    for (int j = 0; j < 7; ++j)
      for (int p = 0; p < 3; ++p) s[p] += (int32_t)((x[j] >> shift) & 255u) * w->q[p][j];
    const double sum = (double)s[2] * 1073741824.0 + ((double)s[1] * 32768.0 + (double)s[0]);
    out |= vornel_channel_byte((float)(sum * w->scale)) << shift;
  }
  return out;
}

// A set of vector groups of the piece step (frames f: x0, x1, x2, x3, y1, y2, y3): they return
// how many pixels their groups covered.
typedef size_t (*VornelPieceGroups)(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                    uint_32* x_copy, uint_32* y_copy);

#if defined(VORNEL_HAVE_X86_KERNELS)
// The groups of each instruction set; the AVX2 ones only where the CPU has AVX2.
size_t vornel_pieces_groups_sse2(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy);
size_t vornel_pieces_groups_avx2(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy);
#elif defined(VORNEL_HAVE_WASM_SIMD)
// WebAssembly SIMD's groups.
size_t vornel_pieces_groups_wasm(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy);
#endif

// The piece step over count pixels: the groups given, then the pixels left one at a time (all
// of them when groups is null); with x_copy and y_copy (both or neither) the fused form, as
// vornel_kernel_reference_fused. Exact with any groups.
void vornel_kernel_pieces(uint_32* out, const VornelHistory* h, size_t count, const VornelPieceWeights* w,
                          uint_32* x_copy, uint_32* y_copy, VornelPieceGroups groups);

#endif
