// SPDX-License-Identifier: MIT
// The keep-levels filter state: the recursion of the core step with an output history that
// keeps more precision than the 8-bit output, and an output rounded to the nearest level, so
// that under a setting whose gain at DC is 1 a steady level stays that level and a trail
// fades to exactly the background (the arithmetic is defined in vornel_levels_kernel.h). It is
// the engine's form in every other respect: four input frames and the last outputs in the
// histories, a cleared output until both hold four frames, record and freeze, prime, undo.
// Frames are packed pixel words (rows without padding). The header compiles as C and as C++.
#ifndef VORNEL_LEVELS_H
#define VORNEL_LEVELS_H

#include <stdint.h>

#include "vornel/vornel_coefficients.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VornelLevels;
typedef struct VornelLevels VornelLevels;

// A new state with empty histories; null when memory runs out. Its kernel is chosen once, for
// this CPU, or as VORNEL_KERNEL in the environment forces it (vornel_dispatch.h).
VornelLevels* vornel_levels_new(void);
// Releases the state and every frame it holds; null is ignored.
void vornel_levels_free(VornelLevels* s);
// Empties both histories; the frames' storage is kept.
void vornel_levels_restart(VornelLevels* s);
// Fills both histories with `frame` (width x height words), as if the filter had seen it for
// ever and answered it with itself. 1, or 0 when memory ran out (the histories are then empty).
int vornel_levels_prime(VornelLevels* s, const uint32_t* frame, int width, int height);
// One step: filters `in` into `out` (width x height words; out may be in). With record set,
// `in` enters the input history and the output's levels the output history. A frame of another
// size than the histories' empties them first. 1, or 0 when memory ran out: nothing is written
// to out then, and the state is as before the call.
int vornel_levels_step(VornelLevels* s, const uint32_t* in, uint32_t* out, int width, int height, int record,
                       const VornelCoefficients* c);
// Puts both histories back as they were before the last step and returns 1; 0, changing
// nothing, after a restart, a prime or an undo, or before any step.
int vornel_levels_undo(VornelLevels* s);
// 1 when the newest frame of the input history is the width x height words at `pixels`.
int vornel_levels_newest_input_is(const VornelLevels* s, const uint32_t* pixels, int width, int height);

#ifdef __cplusplus
}
#endif

#endif
