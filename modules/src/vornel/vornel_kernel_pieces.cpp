// SPDX-License-Identifier: MIT
// The piece step: the vector groups the dispatch table gives (AVX2 in
// vornel_kernel_pieces_avx2.cpp, SSE2 in vornel_kernel_pieces_sse2.cpp), then the pixels left
// over one at a time. See
// vornel_kernel_pieces.h for why it is exact.
#include "vornel/vornel_kernel_pieces.h"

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

}  // namespace

void vornel_kernel_pieces(uint_32* out, const VornelHistory* h, size_t count, const VornelPieceWeights* w,
                          uint_32* x_copy, uint_32* y_copy, VornelPieceGroups groups) {
  const uint_32* const f[7] = {h->x0, h->x1, h->x2, h->x3, h->y1, h->y2, h->y3};
  const size_t p = groups != nullptr ? groups(out, f, count, w, x_copy, y_copy) : 0;
  pieces_tail(out, f, p, count, w, x_copy, y_copy);
}
