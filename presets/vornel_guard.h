// SPDX-License-Identifier: MIT
// The motion guard: a pass over a step's output that keeps motion sharp under a temporal
// denoise. Where the input leaves the filter's answer by more than a threshold, the picture
// moved there (noise alone stays within it), and the output is the input instead.
//
// For each pixel i and each colour channel c (0 blue, bits 0-7; 1 green, bits 8-15; 2 red,
// bits 16-23), with x the input's channel and r the step's output channel (the recursion's
// value, in whichever form filtered the frame), and T the threshold (1..255):
//   out = x   where |x - r| > T   (integers, no rounding anywhere)
//   out = r   otherwise
// Bits 24-31 of the output are the step's. T = 0 is no guard: the output is the step's.
// The filter's histories are the step's own: the output history keeps r, what the recursion
// computed, so the guard changes what is shown and never the filter's state; a guarded frame
// asked for again, an undo and a freeze work as without it.
//
// Measured on 50 frames of 1080p testsrc2 with noise=alls=24:allf=t (RGB PSNR against the
// clean clip, noisy 28.49 dB): smooth 23.42 -> 30.62 dB and trails 23.92 -> 30.34 dB at T = 24
// (docs/performance.md).
//
// Plain functions without a C++ runtime, so that the plug-in and the browser build use them. The
// pass takes whole groups of pixels in the CPU's vector instructions (the core's groups,
// vornel/vornel_guard_groups.h, bit for bit the per-pixel loop that the definition above
// describes) and the rest one pixel at a time.
#ifndef VORNEL_GUARD_H
#define VORNEL_GUARD_H

#include <stddef.h>
#include <stdint.h>

#include "vornel/vornel_guard_groups.h"

#ifdef __cplusplus
extern "C" {
#endif

// The threshold's bounds; 0 is off.
#define VORNEL_GUARD_OFF 0
#define VORNEL_GUARD_MAX 255
// The threshold a host offers to start from: the best measured on the noisy clip above, under
// smooth and trails.
#define VORNEL_GUARD_SUGGESTED 24

// Applies the guard to n pixels: out[i] becomes the guarded pixel of in[i] and out[i]. A
// threshold of 0 (or below) leaves out as it is, and one above 255 is 255; in and out must not
// overlap unless they are one buffer (then out is left as it is too, each pixel being its own
// input). `groups` takes the whole groups (vornel_guard_groups(), asked once for many frames);
// null: every pixel one at a time.
void vornel_guard_apply(VornelGuardGroups groups, const uint32_t* in, uint32_t* out, size_t n, int threshold);

#ifdef __cplusplus
}
#endif

#endif
