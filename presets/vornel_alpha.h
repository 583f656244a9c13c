// SPDX-License-Identifier: MIT
// The alpha of RGBA frames through the same recursion as the colours, for the hosts that filter
// it (the frei0r plug-in, the OBS filter): a filter state of its own over the alpha bytes,
// packed three to a pixel word (the filter works on three channels of a word independently).
// It starts as the colour state does after every start: empty, and primed with the frame at
// hand when the start is warm; its steps keep what they evict, so that the last one can be
// undone. Plain functions without a C++ runtime.
#ifndef VORNEL_ALPHA_H
#define VORNEL_ALPHA_H

#include <stddef.h>
#include <stdint.h>

#include "vornel/vornel_levels.h"
#include "vornel/vornel_step.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VornelAlphaFilter {
  MyInstance* my;  // made on the first step
  VornelLevels* levels;  // the keep-levels form's, made on its first step
  int in_levels;   // the last step was in the keep-levels form
  uint32_t* in;    // the packed alpha of the frame at hand
  uint32_t* out;   // the filtered packed alpha
  size_t pixels;   // the frame size the buffers are for
  int started;     // a frame has been filtered since the last start
};
typedef struct VornelAlphaFilter VornelAlphaFilter;

// An alpha filter that has filtered nothing (all zero is one too).
void vornel_alpha_init(VornelAlphaFilter* a);
// Releases its state and buffers; it is then as after vornel_alpha_init.
void vornel_alpha_free(VornelAlphaFilter* a);
// The next frame starts afresh (warm or cold, as that step says).
void vornel_alpha_restart(VornelAlphaFilter* a);
// Filters the alpha (bits 24-31) of `pixels` words with the colours' setting, in the engine's
// form or, with keep_levels, the keep-levels form (a change of form starts afresh); 1 when done, and
// vornel_alpha_at then gives each pixel's filtered alpha; 0 when the state or its buffers cannot
// be had (the caller then keeps the input's alpha).
int vornel_alpha_step(VornelAlphaFilter* a, const uint32_t* words, size_t pixels, int record, int warm_start,
                      int keep_levels, const VornelCoefficients* c);

// Puts the alpha's state back as it was before its last step; 1, or 0 when that step cannot
// be undone (vornel_undo).
int vornel_alpha_undo(VornelAlphaFilter* a);

// Pixel i's filtered alpha after a step that returned 1.
static inline uint32_t vornel_alpha_at(const VornelAlphaFilter* a, size_t i) {
  return (a->out[i / 3] >> (8 * (i % 3))) & 0xFFu;
}

#ifdef __cplusplus
}
#endif

#endif
