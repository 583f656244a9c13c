// SPDX-License-Identifier: MIT
// The motion guard's groups for an instruction set, and for this CPU as the dispatch chooses.
#include "vornel/vornel_guard_kernel.h"

#include "vornel/vornel_dispatch.h"

VornelGuardGroups vornel_guard_groups_for(int isa) {
  (void)isa;
#if defined(VORNEL_HAVE_X86_KERNELS)
  if (isa >= VORNEL_ISA_AVX2) return vornel_guard_groups_avx2;
  if (isa >= VORNEL_ISA_SSE2) return vornel_guard_groups_sse2;
#elif defined(VORNEL_HAVE_WASM_SIMD)
  if (isa >= VORNEL_ISA_SSE2) return vornel_guard_groups_wasm;
#endif
  return NULL;
}

extern "C" VornelGuardGroups vornel_guard_groups(void) {
  VornelDispatch d;
  vornel_dispatch_init(&d);
  return vornel_guard_groups_for(d.isa);
}
