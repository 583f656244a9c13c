// SPDX-License-Identifier: MIT
#include "vornel_alpha.h"

#include <stdlib.h>

void vornel_alpha_init(VornelAlphaFilter* a) {
  a->my = NULL;
  a->levels = NULL;
  a->in_levels = 0;
  a->in = NULL;
  a->out = NULL;
  a->pixels = 0;
  a->started = 0;
}

void vornel_alpha_free(VornelAlphaFilter* a) {
  destruct(a->my);
  vornel_levels_free(a->levels);
  free(a->in);
  free(a->out);
  vornel_alpha_init(a);
}

void vornel_alpha_restart(VornelAlphaFilter* a) { a->started = 0; }

int vornel_alpha_step(VornelAlphaFilter* a, const uint32_t* words, size_t pixels, int record, int warm_start,
                      int keep_levels, const VornelCoefficients* c) {
  // Rounded up: 7 pixels take 3 words, the last holding a single alpha.
  const size_t count = (pixels + 2) / 3;
  if (pixels != a->pixels) {  // buffers for another size: made again (a restart at a new size)
    free(a->in);
    free(a->out);
    // Null pointers make the allocations below run for the new size; the filter states are kept
    // and only restarted.
    a->in = a->out = NULL;
    a->pixels = pixels;
    a->started = 0;
  }
  // Each form has its own state, so the one switched to may still hold frames from before the
  // switch and must start afresh.
  if ((keep_levels != 0) != (a->in_levels != 0)) a->started = 0;
  a->in_levels = keep_levels != 0;
  if (keep_levels && a->levels == NULL) a->levels = vornel_levels_new();
  if (!keep_levels && a->my == NULL) {
    a->my = construct();
    vornel_keep_undo(a->my, 1);
  }
  if (a->in == NULL) a->in = (uint32_t*)malloc(count * sizeof(uint32_t));
  if (a->out == NULL) a->out = (uint32_t*)malloc(count * sizeof(uint32_t));
  if ((keep_levels ? a->levels == NULL : a->my == NULL) || a->in == NULL || a->out == NULL || count == 0) return 0;
  const size_t whole = pixels / 3;  // words of three pixels; the last may hold fewer
  // Pixel 3k lands in the low byte, the order vornel_alpha_at reads: alphas 0x10, 0x20, 0x30
  // become 0x302010.
  for (size_t k = 0; k < whole; ++k)
    a->in[k] = (words[3 * k] >> 24) | (words[3 * k + 1] >> 24) << 8 | (words[3 * k + 2] >> 24) << 16;
  for (size_t k = whole; k < count; ++k) {
    uint32_t w = 0;
    for (size_t j = 0; 3 * k + j < pixels; ++j) w |= (words[3 * k + j] >> 24) << (8 * j);
    a->in[k] = w;
  }
  if (keep_levels) {
    if (!a->started) {
      vornel_levels_restart(a->levels);
      if (warm_start && !vornel_levels_prime(a->levels, a->in, (int)count, 1)) return 0;
      a->started = 1;
    }
    return vornel_levels_step(a->levels, a->in, a->out, (int)count, 1, record, c);
  }
  const FrameBufferType in = {a->in, (int)count, 1, NULL, 0};
  FrameBufferType out = {a->out, (int)count, 1, NULL, 0};
  if (!a->started) {
    vornel_restart(a->my);
    if (warm_start && !vornel_prime(a->my, &in)) return 0;  // started stays clear: the next step tries again
    a->started = 1;
  }
  vornel_step(a->my, &in, &out, record != 0, c);
  // The packed words ran as a picture count wide and one high; success needs the result still in
  // a->out at that width and, when recording, vornel_recorded to agree.
  return out.framebuffer == a->out && out.xsize == (int)count && (!record || vornel_recorded(a->my, (int)count, 1));
}

// started is tested first, so before a first step or after a restart this gives 0 without touching
// a state that may be null.
int vornel_alpha_undo(VornelAlphaFilter* a) {
  return a->started && (a->in_levels ? vornel_levels_undo(a->levels) : vornel_undo(a->my));
}
