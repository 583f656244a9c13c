// SPDX-License-Identifier: MIT
// The motion guard's pass (its definition and the per-pixel loop: presets/vornel_guard.h) in
// this CPU's vector instructions. The groups take whole groups of pixels from pixel 0 on,
// bit for bit as the per-pixel loop does, and return how many pixels they covered; the caller
// hands the rest to the per-pixel loop. The header compiles as C and as C++.
#ifndef VORNEL_GUARD_GROUPS_H
#define VORNEL_GUARD_GROUPS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Guards out[0..) with in[0..) at a threshold of 1..255, as many whole groups as count holds.
// in and out are as the pass takes them: separate frames, or one buffer.
typedef size_t (*VornelGuardGroups)(const uint32_t* in, uint32_t* out, size_t count, int threshold);

// The groups for this CPU, or for the instruction set VORNEL_KERNEL in the environment forces
// (vornel_dispatch.h); null where there are none (the per-pixel loop does all the work). Asked
// once by whoever guards many frames, never per frame.
VornelGuardGroups vornel_guard_groups(void);

#ifdef __cplusplus
}
#endif

#endif
