// SPDX-License-Identifier: MIT
// The sixteen-bit integer step: sixteen-bit lanes, one per channel byte; four pixels to a
// 128-bit vector (SSE2, vornel_kernel_integer_sse2.cpp) or eight to a 256-bit one (AVX2,
// vornel_kernel_integer_avx2.cpp), one body for both (vornel_kernel_integer_simd.h). Every partial sum
// stays within 16-bit signed integers (see vornel_kernel_integer.h), so wrapping multiplies and
// adds are exact, and saturating packing does the clamp to 0..255.
#include "vornel/vornel_kernel_integer.h"

namespace {

// The pixels from p on, one at a time.
void integer_tail(uint_32* out, const uint_32* const* f, size_t p, size_t count, const VornelIntegerWeights* w,
                  uint_32* x_copy, uint_32* y_copy) {
  for (; p < count; ++p) {
    const uint_32 x3 = f[3][p];
    const uint_32 v = vornel_pixel_integer(w, f[0][p], f[1][p], f[2][p], x3, f[4][p], f[5][p], f[6][p]);
    if (x_copy != nullptr) x_copy[p] = x3;
    out[p] = v;
    if (y_copy != nullptr) y_copy[p] = v;
  }
}

}  // namespace

void vornel_kernel_integer(uint_32* out, const VornelHistory* h, size_t count, const VornelIntegerWeights* w,
                           uint_32* x_copy, uint_32* y_copy, VornelIntegerGroups groups) {
  const uint_32* const f[7] = {h->x0, h->x1, h->x2, h->x3, h->y1, h->y2, h->y3};
  const size_t p = groups != nullptr ? groups(out, f, count, w, x_copy, y_copy) : 0;
  integer_tail(out, f, p, count, w, x_copy, y_copy);
}
