// SPDX-License-Identifier: MIT
// The keep-levels form of the step: the same recursion as the engine's, with an output history
// that keeps seven bits below the 8-bit output and an output rounded to the nearest level, so
// that a steady level stays that level and a trail fades to exactly the background. The
// reference kernel below defines it; every vector kernel gives bit-identical pixels and
// history values. The engine's own form (vornel_kernel.h) is not changed by any of this.
//
// The output history. Each stored output is, per pixel and channel c (0 blue, 1 green, 2 red),
// a level H in units of 1/128: an integer 0..32640 (0..255 levels), held as a 16-bit word. The
// words come in blocks of 32 pixels, one run of 32 words a channel: pixel p's channel c is word
// 96 (p / 32) + 32 c + p % 32 (vornel_levels_word). A frame takes six bytes a pixel, a vector
// loads one channel of consecutive pixels at once, and each run fills one 64-byte cache line
// of a frame that starts on one. The words of a last block's missing pixels are 0.
//
// The step, per pixel and channel, with the input frames x0 (oldest) .. x3 (the newest, x[n])
// as bytes 0..255, the history levels Y1 (oldest) .. Y3 (y[n-1]), and X = 128 x3:
//   t = G * X
//   t = t + A1 * (128 x2 - X);  t = t + A2 * (128 x1 - X);  t = t + A3 * (128 x0 - X)
//   t = t - B1 * (Y3 - X);      t = t - B2 * (Y2 - X);      t = t - B3 * (Y1 - X)
//   v = t * R
//   D = v brought into -X .. 32640 - X (not a number gives -X), then truncated toward zero
//   H = X + D: the new history level;  the output byte is (H + 64) >> 7
// in single precision, each operation rounded to nearest, in that order (no fused
// multiply-adds). A0..A3 and B0..B3 are the coefficients rounded to single precision (as the
// engine's form rounds them); R is 1 / B0 computed in double and rounded to single;
//   G = ((A0 + A1) + (A2 + A3)) - ((B0 + B1) + (B2 + B3)), in double, rounded to single,
// which is 0 (or within a few single-precision steps of it) for a setting whose gain at DC is 1.
// A term whose coefficient is 0 is left out: it adds a zero, which changes no result.
//
// This is the recursion b0 y[n] = sum a_i x[n-i] - sum b_j y[n-j] written as the deviation
// from the current input: b0 (y[n] - x[n]) = sum a_i (x[n-i] - x[n]) - sum b_j (y[n-j] - x[n])
// + x[n] (sum a_i - sum b_j). Why a steady level stays and a trail reaches the background:
// - With a steady input equal to the history (a still picture after a warm start, or once it
//   has settled), every difference is 0, so t = G X, and |G X R| < 1 for any setting whose DC
//   gain is 1 to single precision (|G| below 2^-15 |B0|): D = 0 and H = X exactly, for ever.
// - Truncating the deviation toward zero, not rounding it, leaves no dead band around the
//   level for a first-order setting (a0 = 1 + b1, |b1| < 1): each step maps the deviation E of
//   the history from a steady input to trunc(-B1 E / B0 + G X R), which is smaller than E in
//   magnitude unless E is 0. The history therefore reaches the input's level exactly, and so
//   does the rounded output.
// The output's bits 24-31 are 0, as in the engine's form.
#ifndef VORNEL_LEVELS_KERNEL_H
#define VORNEL_LEVELS_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#include "vornel/vornel_kernel.h"

// History levels per output level, and the highest history level.
#define VORNEL_LEVELS_SCALE 128
#define VORNEL_LEVELS_SHIFT 7
#define VORNEL_LEVELS_TOP (255 * VORNEL_LEVELS_SCALE)
// Pixels per block of the history, and the words of a block.
#define VORNEL_LEVELS_BLOCK 32
#define VORNEL_LEVELS_BLOCK_WORDS (3 * VORNEL_LEVELS_BLOCK)

// The word of pixel p's channel c (0..2) in a history frame.
static inline size_t vornel_levels_word(size_t p, int c) {
  return VORNEL_LEVELS_BLOCK_WORDS * (p / VORNEL_LEVELS_BLOCK) + VORNEL_LEVELS_BLOCK * (size_t)c +
         p % VORNEL_LEVELS_BLOCK;
}

// The words of a history frame of count pixels: whole blocks.
static inline size_t vornel_levels_frame_words(size_t count) {
  return VORNEL_LEVELS_BLOCK_WORDS * ((count + VORNEL_LEVELS_BLOCK - 1) / VORNEL_LEVELS_BLOCK);
}

// The coefficients as the keep-levels step uses them (see above).
struct VornelLevelsCoefficients {
  float a[4];  // A0..A3
  float b[4];  // B0..B3
  float r;     // R
  float g;     // G
};

static inline float vornel_levels_single(double v) { return (float)vornel_single(v); }

static inline VornelLevelsCoefficients vornel_levels_prepare(const VornelCoefficients* c) {
  const VornelKernelCoefficients k = vornel_prepare_coefficients(c);
  VornelLevelsCoefficients l;
  for (int i = 0; i < 4; ++i) {
    l.a[i] = (float)k.a[i];
    l.b[i] = (float)k.b[i];
  }
  l.r = vornel_levels_single(1.0 / k.b[0]);
  l.g = vornel_levels_single(((k.a[0] + k.a[1]) + (k.a[2] + k.a[3])) - ((k.b[0] + k.b[1]) + (k.b[2] + k.b[3])));
  return l;
}

// The frames one keep-levels step reads, oldest first: the inputs as pixel words, the output
// history in blocks (above), each pointer at the start of a block.
struct VornelLevelsHistory {
  const uint32_t* x0;
  const uint32_t* x1;
  const uint32_t* x2;
  const uint32_t* x3;
  const uint16_t* y1;
  const uint16_t* y2;
  const uint16_t* y3;
};

// One channel: the new history level from the bytes and levels that enter it.
static inline int32_t vornel_levels_channel(const VornelLevelsCoefficients* k, int32_t x0, int32_t x1, int32_t x2,
                                            int32_t x3, int32_t y1, int32_t y2, int32_t y3) {
  const int32_t X = x3 * VORNEL_LEVELS_SCALE;
  float t = k->g * (float)X;
  if (k->a[1] != 0) t = t + k->a[1] * (float)(x2 * VORNEL_LEVELS_SCALE - X);
  if (k->a[2] != 0) t = t + k->a[2] * (float)(x1 * VORNEL_LEVELS_SCALE - X);
  if (k->a[3] != 0) t = t + k->a[3] * (float)(x0 * VORNEL_LEVELS_SCALE - X);
  if (k->b[1] != 0) t = t - k->b[1] * (float)(y3 - X);
  if (k->b[2] != 0) t = t - k->b[2] * (float)(y2 - X);
  if (k->b[3] != 0) t = t - k->b[3] * (float)(y1 - X);
  float v = t * k->r;
  const float lo = (float)-X, hi = (float)(VORNEL_LEVELS_TOP - X);
  v = v > lo ? v : lo;  // not a number gives lo
  v = v < hi ? v : hi;
  return X + (int32_t)v;
}

// Pixel p of a recorded step: writes the output word and, when y_out is given, the pixel's
// history words there.
static inline uint32_t vornel_levels_pixel_reference(const VornelLevelsCoefficients* k, const VornelLevelsHistory* h,
                                                     size_t p, uint16_t* y_out) {
  uint32_t out = 0;
  for (int c = 0; c < 3; ++c) {
    const int shift = 8 * c;
    const size_t w = vornel_levels_word(p, c);
    const int32_t H = vornel_levels_channel(
        k, (int32_t)((h->x0[p] >> shift) & 255u), (int32_t)((h->x1[p] >> shift) & 255u),
        (int32_t)((h->x2[p] >> shift) & 255u), (int32_t)((h->x3[p] >> shift) & 255u), h->y1[w], h->y2[w], h->y3[w]);
    if (y_out != NULL) y_out[w] = (uint16_t)H;
    out |= (uint32_t)((H + VORNEL_LEVELS_SCALE / 2) >> VORNEL_LEVELS_SHIFT) << shift;
  }
  return out;
}

// Sets the words of the missing pixels of the last block of a history frame of count pixels to 0.
static inline void vornel_levels_clear_tail(uint16_t* y, size_t count) {
  for (size_t p = count; p % VORNEL_LEVELS_BLOCK != 0; ++p)
    for (int c = 0; c < 3; ++c) y[vornel_levels_word(p, c)] = 0;
}

// Computes count output pixels from the frames of h; with y_out, also the new history frame
// (with its last block's missing pixels 0), and with x_copy, a copy of h->x3 (every bit of each
// word). Each pixel is read before it is written anywhere, so out may be h->x3 itself; x_copy
// and y_out are frames of their own.
static inline void vornel_levels_reference(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                           const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out) {
  for (size_t p = 0; p < count; ++p) {
    const uint32_t x3 = h->x3[p];
    const uint32_t v = vornel_levels_pixel_reference(k, h, p, y_out);
    if (x_copy != NULL) x_copy[p] = x3;
    out[p] = v;
  }
  if (y_out != NULL) vornel_levels_clear_tail(y_out, count);
}

// A history frame's words for pixels that all have the level of `frame`'s own (a prime).
static inline void vornel_levels_from_pixels(uint16_t* y, const uint32_t* frame, size_t count) {
  for (size_t p = 0; p < count; ++p)
    for (int c = 0; c < 3; ++c)
      y[vornel_levels_word(p, c)] = (uint16_t)(((frame[p] >> (8 * c)) & 255u) * VORNEL_LEVELS_SCALE);
  vornel_levels_clear_tail(y, count);
}

// The vector groups of an instruction set: they compute whole blocks of pixels from pixel 0
// on, exactly as vornel_levels_reference does, and return how many pixels they covered (a
// multiple of VORNEL_LEVELS_BLOCK); the caller hands the rest to the reference kernel.
typedef size_t (*VornelLevelsGroups)(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                     const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out);

#if defined(VORNEL_HAVE_X86_KERNELS)
size_t vornel_levels_groups_sse2(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out);
size_t vornel_levels_groups_avx2(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out);
#endif
#if defined(VORNEL_HAVE_WASM_SIMD)
size_t vornel_levels_groups_wasm(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out);
#endif

// The groups for an instruction set (VornelIsa) this build and CPU run; null: none (the
// reference kernel does all the work).
VornelLevelsGroups vornel_levels_groups_for(int isa);

// Runs the step over count pixels: the groups, then the reference kernel for the rest.
void vornel_levels_kernel(VornelLevelsGroups groups, uint32_t* out, const VornelLevelsHistory* h, size_t count,
                          const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out);

#endif
