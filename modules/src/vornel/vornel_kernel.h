// SPDX-License-Identifier: MIT
// The per-pixel step of the filter: the reference kernel, written for clarity and exactness.
// It knows nothing of instances, slots or histories: it takes plain pixel pointers, a pixel
// count and prepared coefficients.
//
// For each pixel and each channel c (0 blue, bits 0-7; 1 green, bits 8-15; 2 red, bits 16-23):
//   temp = (x0*a3 - y1*b3) + (x1*a2 - y2*b2) + (x2*a1 - y3*b1) + x3*a0, summed in that order
//   v    = single-precision rounding of temp * (1 / b0)
// with every product, the sum, the reciprocal and the last product in double precision. Then
// v above 255 becomes 255, v below 0 (or not a number) becomes 0, and v is truncated toward
// zero. The output pixel is (r << 16) | (g << 8) | b: bits 24-31 of the stored frames are never
// read, and are always clear in the output.
#ifndef VORNEL_KERNEL_H
#define VORNEL_KERNEL_H

#include <stddef.h>

#include "basic_types.h"
#include "vornel/vornel_coefficients.h"

// The coefficients as the per-pixel work uses them: a0..a3 and b0..b3 rounded to single
// precision (then held as doubles, which is exact) and indexed by their digit, and the double
// reciprocal of b0.
struct VornelKernelCoefficients {
  double a[4];
  double b[4];
  double inv_b0;
};

// The seven history frames that enter the step, oldest first; y0 enters no term.
struct VornelHistory {
  const uint_32* x0;
  const uint_32* x1;
  const uint_32* x2;
  const uint_32* x3;
  const uint_32* y1;
  const uint_32* y2;
  const uint_32* y3;
};

// v rounded to single precision, as a double. The float passes through an empty asm statement
// that the optimiser cannot see through: g++ 12 at -O3 vectorised these conversions, in a
// caller that inlined them, into code that read two coefficients unrounded (a kernel test
// checks the prepared values).
static inline double vornel_single(double v) {
  float f = (float)v;
#if defined(__x86_64__) && defined(__GNUC__)
  __asm__("" : "+x"(f));
#endif
  return (double)f;
}

static inline VornelKernelCoefficients vornel_prepare_coefficients(const VornelCoefficients* c) {
  VornelKernelCoefficients k;
  k.a[0] = vornel_single(c->a0);
  k.a[1] = vornel_single(c->a1);
  k.a[2] = vornel_single(c->a2);
  k.a[3] = vornel_single(c->a3);
  k.b[0] = vornel_single(c->b0);
  k.b[1] = vornel_single(c->b1);
  k.b[2] = vornel_single(c->b2);
  k.b[3] = vornel_single(c->b3);
  k.inv_b0 = 1.0 / k.b[0];
  return k;
}

// Clamps to 0..255 and truncates; a value that is not a number gives 0.
static inline uint_32 vornel_channel_byte(float v) {
  if (v > 255.0f) v = 255.0f;
  if (!(v >= 0.0f)) return 0;
  return (uint_32)v;
}

static inline uint_32 vornel_pixel_reference(const VornelKernelCoefficients* k, uint_32 x0, uint_32 x1, uint_32 x2,
                                             uint_32 x3, uint_32 y1, uint_32 y2, uint_32 y3) {
  uint_32 out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    double temp = 0.0;
    temp += (double)((x0 >> shift) & 255u) * k->a[3] - (double)((y1 >> shift) & 255u) * k->b[3];
    temp += (double)((x1 >> shift) & 255u) * k->a[2] - (double)((y2 >> shift) & 255u) * k->b[2];
    temp += (double)((x2 >> shift) & 255u) * k->a[1] - (double)((y3 >> shift) & 255u) * k->b[1];
    temp += (double)((x3 >> shift) & 255u) * k->a[0];
    out |= vornel_channel_byte((float)(temp * k->inv_b0)) << shift;
  }
  return out;
}

// The seven frames advanced by `offset` pixels.
static inline VornelHistory vornel_history_at(const VornelHistory* h, size_t offset) {
  VornelHistory t = {h->x0 + offset, h->x1 + offset, h->x2 + offset, h->x3 + offset,
                     h->y1 + offset, h->y2 + offset, h->y3 + offset};
  return t;
}

// Computes count output pixels from pixel 0..count-1 of the seven history frames.
static inline void vornel_kernel_reference(uint_32* out, const VornelHistory* h, size_t count,
                                           const VornelKernelCoefficients* k) {
  for (size_t p = 0; p < count; ++p)
    out[p] = vornel_pixel_reference(k, h->x0[p], h->x1[p], h->x2[p], h->x3[p], h->y1[p], h->y2[p], h->y3[p]);
}

// The kernel of a recorded step in one pass: h->x3 is the host's input frame; besides the
// output it writes the copies the histories keep, x_copy (the input, every bit of each word)
// and y_copy (the output). It reads each pixel of every frame before it writes that pixel
// anywhere, so out may be h->x3 itself; x_copy and y_copy are frames of their own.
static inline void vornel_kernel_reference_fused(uint_32* out, const VornelHistory* h, size_t count,
                                                 const VornelKernelCoefficients* k, uint_32* x_copy, uint_32* y_copy) {
  for (size_t p = 0; p < count; ++p) {
    const uint_32 x3 = h->x3[p];
    const uint_32 v = vornel_pixel_reference(k, h->x0[p], h->x1[p], h->x2[p], x3, h->y1[p], h->y2[p], h->y3[p]);
    x_copy[p] = x3;
    out[p] = v;
    y_copy[p] = v;
  }
}

// A kernel computes count output pixels from the seven history frames, exactly as
// vornel_kernel_reference does: every kernel gives bit-identical pixels.
typedef void (*VornelKernel)(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k);
// Its fused form, as vornel_kernel_reference_fused.
typedef void (*VornelFusedKernel)(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k,
                                  uint_32* x_copy, uint_32* y_copy);

// The double kernels of the filter core. The portable one is the reference kernel; the
// others exist on x86-64 and run only where the CPU has their instructions (the dispatch
// table, vornel_dispatch.h, chooses).
void vornel_kernel_portable(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k);
void vornel_kernel_portable_fused(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k,
                                  uint_32* x_copy, uint_32* y_copy);
// WebAssembly with its SIMD instructions (-msimd128 -msse2) has sixteen-bit and piece steps
// of its own (vornel_kernel_{integer,pieces}_wasm.cpp); its double step stays portable there
// (emulated, the double conversions cost more than they save).
#if defined(__wasm_simd128__) && defined(__SSE2__)
#define VORNEL_HAVE_WASM_SIMD 1
#endif
#if defined(__x86_64__)
#define VORNEL_HAVE_X86_KERNELS 1
void vornel_kernel_sse2(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k);
void vornel_kernel_sse2_fused(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k,
                              uint_32* x_copy, uint_32* y_copy);
void vornel_kernel_avx2(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k);
void vornel_kernel_avx2_fused(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k,
                              uint_32* x_copy, uint_32* y_copy);
#endif

#endif
