// SPDX-License-Identifier: MIT
// An exact integer form of the step for coefficient sets of small dyadic weights (trails,
// smooth, identity, motion and their like), bit-identical to the reference kernel.
//
// Why it is exact. Each single-precision weight w_j of (a3, a2, a1, a0, -b3, -b2, -b1) is an
// integer times a power of two; with E the smallest exponent among the nonzero ones, every
// w_j = M_j 2^E for an integer M_j. Every channel value x is a whole number 0..255, so each
// product x w_j = (x M_j) 2^E is exact in double, and so is every difference and partial sum
// the reference kernel forms: each is a signed sub-sum of the terms x_j M_j 2^E, a multiple of
// 2^E no larger in magnitude than 255 max(P, N) 2^E, where P is the sum of the positive M_j and
// N that of the magnitudes of the negative ones. So temp = S 2^E exactly, S = sum x_j M_j.
// When b0 is +-2^e0, the reciprocal 1/b0 = +-2^-e0 is exact and so is temp / b0 =
// +-S 2^(E - e0); when that is below 2^24 in magnitude, its rounding to single precision
// changes nothing. The channel is then min(255, max(0, trunc(S' 2^k))) with S' = +-S and
// k = E - e0: for S' >= 0 and k <= 0 the truncation is S' >> -k, and a negative S' gives 0
// whichever way it is rounded. The condition checked below keeps 255 max(P, N) 2^max(k, 0)
// within 16-bit signed integers, which also keeps every S' 2^k below 2^24.
#ifndef VORNEL_KERNEL_INTEGER_H
#define VORNEL_KERNEL_INTEGER_H

#include <math.h>
#include <stdint.h>

#include "vornel/vornel_kernel.h"

// The integer form: weights of x0, x1, x2, x3, y1, y2, y3 (a3, a2, a1, a0, -b3, -b2, -b1) as
// M_j, and the scale 2^shift with its sign.
struct VornelIntegerWeights {
  int16_t m[7];
  int shift;   // k: above 0 a left shift, below 0 a right shift
  int negate;  // b0 is negative
};

// Whether the single-precision value is a nonzero finite m 2^e with |m| < 2^24, giving m odd
// and e.
static inline int vornel_dyadic(double v, int64_t* m, int* e) {
  if (!(v != 0) || !isfinite(v)) return 0;
  int exponent;
  const double fraction = frexp(v, &exponent);  // v = fraction 2^exponent, 0.5 <= |fraction| < 1
  int64_t mantissa = (int64_t)ldexp(fraction, 53);
  exponent -= 53;
  while ((mantissa & 1) == 0) mantissa /= 2, ++exponent;
  *m = mantissa;
  *e = exponent;
  return 1;
}

// The weights of x0, x1, x2, x3, y1, y2, y3 (a3, a2, a1, a0, -b3, -b2, -b1) as odd m_j times
// 2^e_j (0 and 0 for a zero weight), and the smallest e_j of the nonzero ones (0 when all are
// zero; any says whether one is not). 0 when a weight is not finite.
static inline int vornel_dyadic_weights(const VornelKernelCoefficients* k, int64_t m[7], int e[7], int* smallest,
                                        int* any) {
  const double weights[7] = {k->a[3], k->a[2], k->a[1], k->a[0], -k->b[3], -k->b[2], -k->b[1]};
  *smallest = 0, *any = 0;
  for (int j = 0; j < 7; ++j) {
    m[j] = 0, e[j] = 0;
    if (weights[j] == 0) continue;
    if (!vornel_dyadic(weights[j], &m[j], &e[j])) return 0;  // not finite
    if (!*any || e[j] < *smallest) *smallest = e[j];
    *any = 1;
  }
  return 1;
}

// The integer form of prepared coefficients, when the argument above holds for them; 0
// otherwise (then the double kernels do the work).
static inline int vornel_integer_weights(const VornelKernelCoefficients* k, VornelIntegerWeights* w) {
  int64_t b0m;
  int e0;
  if (!vornel_dyadic(k->b[0], &b0m, &e0) || (b0m != 1 && b0m != -1)) return 0;
  int64_t m[7];
  int e[7], smallest, any;
  if (!vornel_dyadic_weights(k, m, e, &smallest, &any)) return 0;
  int64_t positive = 0, negative = 0;
  for (int j = 0; j < 7; ++j) {
    if (m[j] == 0) {
      w->m[j] = 0;
      continue;
    }
    if (e[j] - smallest > 15) return 0;
    const int64_t scaled = m[j] * ((int64_t)1 << (e[j] - smallest));
    if (scaled > 32767 || scaled < -32767) return 0;
    w->m[j] = (int16_t)scaled;
    if (scaled > 0) positive += scaled;
    else negative -= scaled;
  }
  const int shift = any ? smallest - e0 : 0;
  if (shift > 15 || shift < -15) return 0;
  const int64_t largest = (positive > negative ? positive : negative) * 255;
  if (largest * ((int64_t)1 << (shift > 0 ? shift : 0)) > 32767) return 0;
  w->shift = shift;
  w->negate = b0m < 0;
  return 1;
}

// One channel value from its sum.
static inline uint_32 vornel_integer_channel(int32_t s, const VornelIntegerWeights* w) {
  if (w->negate) s = -s;
  if (s <= 0) return 0;
  const int32_t v = w->shift >= 0 ? s << w->shift : s >> -w->shift;
  return v > 255 ? 255u : (uint_32)v;
}

static inline uint_32 vornel_pixel_integer(const VornelIntegerWeights* w, uint_32 x0, uint_32 x1, uint_32 x2,
                                           uint_32 x3, uint_32 y1, uint_32 y2, uint_32 y3) {
  uint_32 out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const int32_t s = (int32_t)((x0 >> shift) & 255u) * w->m[0] + (int32_t)((x1 >> shift) & 255u) * w->m[1] +
                      (int32_t)((x2 >> shift) & 255u) * w->m[2] + (int32_t)((x3 >> shift) & 255u) * w->m[3] +
                      (int32_t)((y1 >> shift) & 255u) * w->m[4] + (int32_t)((y2 >> shift) & 255u) * w->m[5] +
                      (int32_t)((y3 >> shift) & 255u) * w->m[6];
    out |= vornel_integer_channel(s, w) << shift;
  }
  return out;
}

// A set of vector groups of the sixteen-bit step (frames f: x0, x1, x2, x3, y1, y2, y3): they
// return how many pixels their groups covered.
typedef size_t (*VornelIntegerGroups)(uint_32* out, const uint_32* const* f, size_t count,
                                      const VornelIntegerWeights* w, uint_32* x_copy, uint_32* y_copy);

// The integer step over count pixels: the groups given (none when null), then the pixels left
// one at a time; with x_copy and y_copy (both or neither) the fused form, as
// vornel_kernel_reference_fused.
void vornel_kernel_integer(uint_32* out, const VornelHistory* h, size_t count, const VornelIntegerWeights* w,
                           uint_32* x_copy, uint_32* y_copy, VornelIntegerGroups groups);

#if defined(VORNEL_HAVE_X86_KERNELS)
// The groups of each instruction set; the AVX2 ones only where the CPU has AVX2.
size_t vornel_integer_groups_sse2(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                                  uint_32* x_copy, uint_32* y_copy);
size_t vornel_integer_groups_avx2(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                                  uint_32* x_copy, uint_32* y_copy);
#elif defined(VORNEL_HAVE_WASM_SIMD)
// WebAssembly SIMD's groups.
size_t vornel_integer_groups_wasm(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                                  uint_32* x_copy, uint_32* y_copy);
#endif

#endif
