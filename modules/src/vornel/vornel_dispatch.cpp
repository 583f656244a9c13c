// SPDX-License-Identifier: MIT
// The dispatch table (see vornel_dispatch.h) and the portable double kernel.
#include "vornel/vornel_dispatch.h"

#include <stdlib.h>
#include <string.h>

void vornel_kernel_portable(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k) {
  vornel_kernel_reference(out, h, count, k);
}

// Without vectors the per-pixel loop is the cost, and streaming copies beside it are cheaper
// than three stores per pixel: the input is copied first (so that the output may be the input
// buffer), the step reads the copy, and the output is copied last.
void vornel_kernel_portable_fused(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k,
                                  uint_32* x_copy, uint_32* y_copy) {
  memcpy(x_copy, h->x3, count * sizeof(uint_32));
  VornelHistory from_copy = *h;
  from_copy.x3 = x_copy;
  vornel_kernel_reference(out, &from_copy, count, k);
  memcpy(y_copy, out, count * sizeof(uint_32));
}

int vornel_cpu_isa(void) {
#if defined(VORNEL_HAVE_X86_KERNELS)
  // SSE2 is part of x86-64; AVX2 is asked once per filter state.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? VORNEL_ISA_AVX2 : VORNEL_ISA_SSE2;
#elif defined(VORNEL_HAVE_WASM_SIMD)
  return VORNEL_ISA_SSE2;  // the build has WebAssembly SIMD, so the host running it has
#else
  return VORNEL_ISA_PORTABLE;
#endif
}

void vornel_dispatch_fill(VornelDispatch* d, int isa, int exact_steps) {
  const int cpu = vornel_cpu_isa();
  if (isa > cpu) isa = cpu;
  d->step = vornel_kernel_portable;
  d->step_fused = vornel_kernel_portable_fused;
  d->exact_steps = exact_steps != 0;
  d->integer_groups = NULL;
  d->piece_groups = NULL;
  d->isa = VORNEL_ISA_PORTABLE;
#if defined(VORNEL_HAVE_X86_KERNELS)
  if (isa < VORNEL_ISA_SSE2) return;
  d->step = vornel_kernel_sse2;
  d->step_fused = vornel_kernel_sse2_fused;
  d->integer_groups = vornel_integer_groups_sse2;
  d->piece_groups = vornel_pieces_groups_sse2;
  d->isa = VORNEL_ISA_SSE2;
  if (isa < VORNEL_ISA_AVX2) return;
  d->step = vornel_kernel_avx2;
  d->step_fused = vornel_kernel_avx2_fused;
  d->integer_groups = vornel_integer_groups_avx2;
  d->piece_groups = vornel_pieces_groups_avx2;
  d->isa = VORNEL_ISA_AVX2;
#elif defined(VORNEL_HAVE_WASM_SIMD)
  if (isa < VORNEL_ISA_SSE2) return;
  d->integer_groups = vornel_integer_groups_wasm;  // the double step stays portable
  d->piece_groups = vornel_pieces_groups_wasm;
  d->isa = VORNEL_ISA_SSE2;
#endif
}

void vornel_dispatch_init(VornelDispatch* d) {
  const struct {
    const char* name;
    int isa;
  } kForced[] = {{"portable", VORNEL_ISA_PORTABLE}, {"sse2", VORNEL_ISA_SSE2}, {"avx2", VORNEL_ISA_AVX2}};
  int isa = VORNEL_ISA_AVX2, exact_steps = 1;
  const char* forced = getenv("VORNEL_KERNEL");
  if (forced != NULL) {
    for (size_t i = 0; i < sizeof kForced / sizeof kForced[0]; ++i) {
      const size_t n = strlen(kForced[i].name);
      if (strncmp(forced, kForced[i].name, n) != 0) continue;
      if (forced[n] == '\0' || strcmp(forced + n, "-double") == 0) {
        isa = kForced[i].isa;
        exact_steps = forced[n] == '\0';
      }
    }
  }
  vornel_dispatch_fill(d, isa, exact_steps);
}

VornelStepKind vornel_dispatch_step(const VornelDispatch* d, const VornelKernelCoefficients* k,
                                    VornelIntegerWeights* w, VornelPieceWeights* pw) {
  if (!d->exact_steps) return VORNEL_STEP_DOUBLE;
  if (vornel_integer_weights(k, w)) return VORNEL_STEP_SIXTEEN_BIT;
  if (d->piece_groups != NULL && vornel_piece_step_pays(k) && vornel_piece_weights(k, pw)) return VORNEL_STEP_PIECES;
  return VORNEL_STEP_DOUBLE;
}
