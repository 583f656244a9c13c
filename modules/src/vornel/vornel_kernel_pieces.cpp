// SPDX-License-Identifier: MIT
// The piece step: the vector groups the dispatch table gives (AVX2 in
// vornel_kernel_pieces_avx2.cpp, SSE2 in vornel_kernel_pieces_sse2.cpp), then the pixels left
// over one at a time. See
// vornel_kernel_pieces.h for why it is exact.
#include "vornel/vornel_kernel_pieces.h"

#include <float.h>
#include <math.h>
#include <stdint.h>

namespace {

// The pixels from p on, one at a time.
void pieces_tail(uint_32* out, const uint_32* const* f, size_t p, size_t count, const VornelPieceWeights* w,
                 uint_32* x_copy, uint_32* y_copy) {
  for (; p < count; ++p) {
    const uint_32 x[7] = {f[0][p], f[1][p], f[2][p], f[3][p], f[4][p], f[5][p], f[6][p]};
    const uint_32 v = vornel_pixel_pieces(w, x);
    if (x_copy != nullptr) x_copy[p] = x[3];
    out[p] = v;
    if (y_copy != nullptr) y_copy[p] = v;
  }
}

// The reference's channel value for the sum s (the piece form's double arithmetic, which is
// the reference's; see vornel_kernel_pieces.h).
uint_32 reference_channel(const VornelPieceWeights* w, int64_t s) {
  return vornel_channel_byte((float)((double)s * w->scale));
}

// The three monotone questions the check asks, for an estimate q: of the estimate's input e,
// and of a sum s, the reference's value and the stage's comparison.
enum Question { kEstimateReaches, kReferenceReaches, kStageReaches };

bool reaches(const VornelPieceWeights* w, Question question, int64_t x, int32_t q) {
  switch (question) {
    case kEstimateReaches: return vornel_threshold_estimate(w, (int32_t)x) >= q;
    case kReferenceReaches: return reference_channel(w, x) >= (uint_32)q;
    default: return vornel_threshold_reached(w, vornel_threshold_difference(w, x, q), q) != 0;
  }
}

// The least x in [lo, hi] for which the question, false and then true as x grows, is true
// (hi + 1 when it never is): steps doubling from the guess, then bisection.
int64_t first_reaching(const VornelPieceWeights* w, Question question, int32_t q, int64_t lo, int64_t hi,
                       int64_t guess) {
  if (lo > hi) return hi + 1;
  guess = guess < lo ? lo : guess > hi ? hi : guess;
  int64_t a, b;  // the answer is in [a, b]
  if (reaches(w, question, guess, q)) {
    a = lo, b = guess;
    for (int64_t step = 1; guess - step >= lo; step *= 2) {
      if (!reaches(w, question, guess - step, q)) {
        a = guess - step + 1;
        break;
      }
      b = guess - step;
    }
  } else {
    a = guess + 1, b = hi + 1;
    for (int64_t step = 1; guess + step <= hi; step *= 2) {
      if (reaches(w, question, guess + step, q)) {
        b = guess + step;
        break;
      }
      a = guess + step + 1;
    }
  }
  while (a < b) {
    const int64_t m = a + (b - a) / 2;
    if (reaches(w, question, m, q))
      b = m;
    else
      a = m + 1;
  }
  return a;
}

// The range [lo, hi] of the weighted sums of channel values 0..255 with weights m.
void sum_range(const int64_t* m, int n, int64_t* lo, int64_t* hi) {
  *lo = 0, *hi = 0;
  for (int j = 0; j < n; ++j) *(m[j] > 0 ? hi : lo) += 255 * m[j];
}

int64_t clamp_sum(int64_t s, int64_t lo, int64_t hi) { return s < lo ? lo : s > hi ? hi : s; }

// The check of one form of the stage: the estimate from S1 or from S >> 15 (fine, two pieces).
int thresholds_of_form(VornelPieceWeights* w, int fine) {
  w->fine = fine;
  // The sums' ranges: S, S0 and the estimate's input e (S1, or S0 for one piece).
  int64_t m[8], m0[8], m1[8];
  for (int j = 0; j < 8; ++j) {
    m0[j] = w->q[0][j], m1[j] = w->q[1][j];
    m[j] = m1[j] * 32768 + m0[j];
  }
  int64_t smin, smax, s0min, s0max, emin, emax;
  sum_range(m, 8, &smin, &smax);
  sum_range(m0, 8, &s0min, &s0max);
  sum_range(w->pieces == 1 ? m0 : m1, 8, &emin, &emax);
  const int shift = w->pieces == 1 ? 0 : 15;
  if (w->pieces == 1) s0min = s0max = 0;  // S is e itself
  if (fine) {
    // e = S >> 15, which the sums 0..2^15 - 1 above e 2^15 give.
    emin = smin >> 15, emax = smax >> 15;
    s0min = 0, s0max = 32767;
  }
  const double b = 1.0 / w->scale, estimate = ldexp(w->scale, shift);
  if (!(estimate >= FLT_MIN && estimate <= FLT_MAX) || !(b >= 2.0 && b < 2147483648.0)) return 0;
  w->estimate = (float)estimate;
  // The estimate within 2^22 at both ends of e, so everywhere between.
  if (!(fabsf((float)emin * w->estimate) < 4194304.0f && fabsf((float)emax * w->estimate) < 4194304.0f)) return 0;
  // One piece compares S 2^k with thresholds 2^k apart as large as 32 bits allow, which
  // resolves the comparison finer where B is small.
  int k = 0;
  if (w->pieces == 1)
    while (k < 30 && ldexp(b, k + 1) < 536870912.0) ++k;
  w->sum_shift = k;
  const double scaled = ldexp(b, k);
  w->step = (uint32_t)(scaled + 0.5);
  w->fraction = (float)(scaled - (double)w->step);
  w->half_step = (float)(scaled / 2);
  // first[q]: the least e whose estimate is q or more, q = 1..256 (emax + 1 when none). The
  // sums that can meet the estimates of e0..e1 are e0 2^shift + s0min .. e1 2^shift + s0max.
  int64_t first[257];
  for (int32_t q = 1; q <= 256; ++q)
    first[q] = first_reaching(w, kEstimateReaches, q, q > 1 ? first[q - 1] : emin, emax,
                              (int64_t)(ldexp((double)q - 0.5, -shift) * b));
  // Below estimate 1 the stage gives 0, from 256 on 255.
  if (first[1] > emin &&
      reference_channel(w, clamp_sum((first[1] - 1) * ((int64_t)1 << shift) + s0max, smin, smax)) != 0)
    return 0;
  if (first[256] <= emax &&
      reference_channel(w, clamp_sum(first[256] * ((int64_t)1 << shift) + s0min, smin, smax)) != 255)
    return 0;
  for (int32_t q = 1; q <= 255; ++q) {
    if (first[q] >= first[q + 1]) continue;  // no e gives q
    const int64_t lo = clamp_sum(first[q] * ((int64_t)1 << shift) + s0min, smin, smax);
    const int64_t hi = clamp_sum((first[q + 1] - 1) * ((int64_t)1 << shift) + s0max, smin, smax);
    if (lo > hi) continue;
    const int64_t base = (int64_t)q * w->step;
    if (lo * ((int64_t)1 << k) - base < INT32_MIN || hi * ((int64_t)1 << k) - base > INT32_MAX) return 0;
    if (reference_channel(w, lo) + 1 < (uint_32)q || reference_channel(w, hi) > (uint_32)q) return 0;
    // The thresholds lie near (q - u_q / 2) B: u_q is 2^-24 for q = 1, and the spacing of
    // q - 1's binade above.
    int spacing_exponent = -24;
    for (int32_t top = 2 * q - 1; top > 1; top /= 2) ++spacing_exponent;
    const int64_t guess = (int64_t)(((double)q - ldexp(1.0, spacing_exponent - 1)) * b);
    if (first_reaching(w, kReferenceReaches, q, lo, hi, guess) != first_reaching(w, kStageReaches, q, lo, hi, guess))
      return 0;
  }
  return 1;
}

}  // namespace

int vornel_piece_thresholds(VornelPieceWeights* w) {
  w->threshold = 0;
  if (w->pieces > 2 || !(w->scale > 0)) return 0;
  w->threshold = thresholds_of_form(w, 0) || (w->pieces == 2 && thresholds_of_form(w, 1));
  return w->threshold;
}

void vornel_kernel_pieces(uint_32* out, const VornelHistory* h, size_t count, const VornelPieceWeights* w,
                          uint_32* x_copy, uint_32* y_copy, VornelPieceGroups groups) {
  const uint_32* const f[7] = {h->x0, h->x1, h->x2, h->x3, h->y1, h->y2, h->y3};
  const size_t p = groups != nullptr ? groups(out, f, count, w, x_copy, y_copy) : 0;
  pieces_tail(out, f, p, count, w, x_copy, y_copy);
}
