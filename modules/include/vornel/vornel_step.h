// SPDX-License-Identifier: MIT
// The filter core for hosts that link it in: one filter state and one step on plain values.
// The header compiles as C and as C++.
//
// The engine's entry points read the instance's slots and call vornel_step; every other host
// (the frei0r build, the benchmarks, the fuzz target, the browser build) calls it directly with
// its own frames, record flag and coefficients. The filter state is opaque here.
//
// A step filters `in` into `out`: with record set, `in` enters the input history first and the
// output enters the output history last. `out` takes `in`'s size (its storage is freed and
// replaced from malloc when the size differs and `out` owns it); it is a cleared frame until
// both histories hold four frames of that size. When `out` cannot take the size (2^30 pixels or
// more, or no memory), nothing is written to it.
#ifndef VORNEL_STEP_H
#define VORNEL_STEP_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "framebuffertype/framebuffertype.h"
#include "vornel/vornel_coefficients.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MyInstance;
typedef struct MyInstance MyInstance;

// A new filter state with two empty histories; null when memory runs out.
MyInstance* construct(void);
// Releases a filter state made by construct, with every frame its histories hold.
void destruct(MyInstance* my);

// One step of the filter. Does nothing when my, in or out is null.
void vornel_step(MyInstance* my, const FrameBufferType* in, FrameBufferType* out, bool record,
                 const VornelCoefficients* coefficients);

// Empties both histories, as after construct: the next four recorded steps output cleared
// frames. Allocates nothing and cannot fail; the history frames' storage is kept for reuse.
void vornel_restart(MyInstance* my);

// Fills both histories with four copies of `frame`, so that the next recorded step computes at
// once, as if the filter had seen that frame for ever and answered it with itself (the steady
// state of a filter whose gain at DC is 1). Returns 1 when all eight copies were made; 0 when
// memory ran out or the frame is too large, in which case the histories hold what could be
// made and a copy that could not counts as missing, as after any failed copy: steps output
// cleared frames until newer frames have replaced it.
int vornel_prime(MyInstance* my, const FrameBufferType* frame);

// Whether steps keep what they evict, so that the last one can be undone (vornel_undo); off
// after construct. Keeping costs two more frames of storage and no copies: a recorded step
// writes its new history frames into the kept ones and keeps the frames it evicts.
void vornel_keep_undo(MyInstance* my, int on);

// Puts both histories back exactly as they were before the last step and returns 1, when
// that step kept what it evicted; a step that did not record is undone too (it changed
// nothing). Returns 0, changing nothing, when there is nothing to undo: after construct, a
// restart, a prime or an undo, or when keeping is off.
int vornel_undo(MyInstance* my);

// 1 when the newest frame of the input history is the width x height pixels at `pixels`, all
// 32 bits of each; 0 otherwise.
int vornel_newest_input_is(const MyInstance* my, const uint32_t* pixels, int width, int height);

// 1 when the newest frame of each history has width x height pixels: after a recorded step,
// that the step stored both its frames (a frame that could not be made is missing, and steps
// output cleared frames until newer frames have replaced it); 0 otherwise.
int vornel_recorded(const MyInstance* my, int width, int height);

#ifdef __cplusplus
}
#endif

#endif
