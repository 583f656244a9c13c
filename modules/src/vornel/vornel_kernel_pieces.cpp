// The piece step: the vector groups of the widest instruction set the CPU has (AVX2 in
// vornel_kernel_avx2.cpp, SSE2 in vornel_kernel_sse2.cpp, one body in
// vornel_kernel_pieces_simd.h), then the pixels left over one at a time. See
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

int vornel_pieces_available(void) {
#if defined(VORNEL_HAVE_X86_KERNELS)
  return 1;
#else
  return 0;
#endif
}


void vornel_kernel_pieces(uint_32* out, const VornelHistory* h, size_t count, const VornelPieceWeights* w,
                          uint_32* x_copy, uint_32* y_copy) {
  const uint_32* const f[7] = {h->x0, h->x1, h->x2, h->x3, h->y1, h->y2, h->y3};
  size_t p = 0;
#if defined(VORNEL_HAVE_X86_KERNELS)
  p = vornel_cpu_has_avx2() ? vornel_pieces_groups_avx2(out, f, count, w, x_copy, y_copy)
                            : vornel_pieces_groups_sse2(out, f, count, w, x_copy, y_copy);
#endif
  pieces_tail(out, f, p, count, w, x_copy, y_copy);
}
