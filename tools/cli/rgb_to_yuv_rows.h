// SPDX-License-Identifier: MIT
// The rows of the RGB to YUV conversion (rgb_to_yuv.h) in each instruction set: the portable
// rows, which define the result, and the SSE2 and AVX2 rows, which give the same bytes (the
// body of both is rgb_to_yuv_simd.h). Only rgb_to_yuv.cpp calls them, after the CPU check.
#ifndef VORNEL_CLI_RGB_TO_YUV_ROWS_H
#define VORNEL_CLI_RGB_TO_YUV_ROWS_H

#include <cstdint>

namespace vornel::cli::media::yuv_rows {

// One output's weights: Y (or U, or V) = (r R + g G + b B + offset) >> 16, each weight in 16-bit
// fixed point. The vector rows take the same sum as two products of 16-bit pairs, (B, R) and
// (G, X), where X is the channel of the largest weight, which is split between its two places;
// `paired` says whether every piece fits 16 bits (otherwise the portable rows do the work).
struct Output {
  int r, g, b;
  int br_pair, gx_pair;  // the pieces, low half and high half of each 32-bit lane
  int x_shift;           // the left shift that brings channel X (bits 0, 8 or 16) to bits 16..23
  bool paired;
};

struct Weights {
  Output y, u, v;
  int y_offset, c_offset;  // with the rounding half
};

// One row of luma: w pixels of rgb into y.
void luma_portable(const uint32_t* rgb, int w, uint8_t* y, const Weights& k);
void luma_sse2(const uint32_t* rgb, int w, uint8_t* y, const Weights& k);
void luma_avx2(const uint32_t* rgb, int w, uint8_t* y, const Weights& k);

// One row of chroma from the pixels of rows r0 and r1 (the same row for 4:2:2 and 4:4:4),
// `step` pixels across per sample (2 or 1): `samples` samples, each from the sum of 4, 2 or 1
// pixels, scaled by `shift`, into u and v.
void chroma_portable(const uint32_t* r0, const uint32_t* r1, int samples, int step, int shift, uint8_t* u, uint8_t* v,
                     const Weights& k);
void chroma_sse2(const uint32_t* r0, const uint32_t* r1, int samples, int step, int shift, uint8_t* u, uint8_t* v,
                 const Weights& k);
void chroma_avx2(const uint32_t* r0, const uint32_t* r1, int samples, int step, int shift, uint8_t* u, uint8_t* v,
                 const Weights& k);

}  // namespace vornel::cli::media::yuv_rows

#endif
