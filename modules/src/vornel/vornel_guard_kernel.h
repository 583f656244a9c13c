// SPDX-License-Identifier: MIT
// The motion guard's vector groups of each instruction set (vornel/vornel_guard_groups.h).
#ifndef VORNEL_GUARD_KERNEL_H
#define VORNEL_GUARD_KERNEL_H

#include "vornel/vornel_guard_groups.h"
#include "vornel/vornel_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
size_t vornel_guard_groups_sse2(const uint32_t* in, uint32_t* out, size_t count, int threshold);
size_t vornel_guard_groups_avx2(const uint32_t* in, uint32_t* out, size_t count, int threshold);
#endif
#if defined(VORNEL_HAVE_WASM_SIMD)
size_t vornel_guard_groups_wasm(const uint32_t* in, uint32_t* out, size_t count, int threshold);
#endif

// The groups for an instruction set (VornelIsa) this build and CPU run; null: none.
VornelGuardGroups vornel_guard_groups_for(int isa);

#endif
