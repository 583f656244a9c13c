// SPDX-License-Identifier: MIT
// The keep-levels filter state (vornel_levels.h) and its kernel's dispatch.
//
// The histories are rings with one slot more than they use: a recorded step writes its new
// frames into the spare slots and turns the rings, so the frames it evicts stay where they
// were until the next step, and an undo turns the rings back.
#include "vornel/vornel_levels.h"

#include <stdlib.h>
#include <string.h>

#include "vornel/vornel_dispatch.h"
#include "vornel/vornel_levels_kernel.h"

namespace {

const int kFrames = 4;                // frames that enter a step: x0..x3, and y0..y3 (y0 enters no term)
const int kXSlots = kFrames + 1;      // input frames, and the spare
const int kYSlots = kFrames - 1 + 1;  // y1..y3, and the spare

}  // namespace

struct VornelLevels {
  VornelLevelsGroups groups;
  int width, height;
  size_t pixels;
  uint32_t* x[kXSlots];
  uint16_t* y[kYSlots];
  int x_newest, y_newest;  // the slots of the newest frames
  int x_count, y_count;    // frames recorded, up to four each
  // Undo: the counts and newest slots before the last step.
  int undo_ready, undo_x_newest, undo_y_newest, undo_x_count, undo_y_count;
};

VornelLevelsGroups vornel_levels_groups_for(int isa) {
  (void)isa;
#if defined(VORNEL_HAVE_X86_KERNELS)
  if (isa >= VORNEL_ISA_AVX2) return vornel_levels_groups_avx2;
  if (isa >= VORNEL_ISA_SSE2) return vornel_levels_groups_sse2;
#elif defined(VORNEL_HAVE_WASM_SIMD)
  if (isa >= VORNEL_ISA_SSE2) return vornel_levels_groups_wasm;
#endif
  return NULL;
}

void vornel_levels_kernel(VornelLevelsGroups groups, uint32_t* out, const VornelLevelsHistory* h, size_t count,
                          const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out) {
  const size_t done = groups != NULL ? groups(out, h, count, k, x_copy, y_out) : 0;
  if (done == count) return;
  // done is a whole number of blocks, so the rest starts at a block of each history frame.
  const size_t words = vornel_levels_frame_words(done);
  const VornelLevelsHistory rest = {h->x0 + done, h->x1 + done, h->x2 + done, h->x3 + done,
                                    h->y1 + words, h->y2 + words, h->y3 + words};
  vornel_levels_reference(out + done, &rest, count - done, k, x_copy != NULL ? x_copy + done : NULL,
                          y_out != NULL ? y_out + words : NULL);
}

namespace {

void drop_frames(VornelLevels* s) {
  for (int i = 0; i < kXSlots; ++i) free(s->x[i]), s->x[i] = NULL;
  for (int i = 0; i < kYSlots; ++i) free(s->y[i]), s->y[i] = NULL;
}

void empty(VornelLevels* s) {
  s->x_count = s->y_count = 0;
  s->undo_ready = 0;
}

// The histories for frames of this size: emptied, and their storage dropped, when it was for
// another size; false when the size is not a frame's.
bool take_size(VornelLevels* s, int width, int height) {
  if (width <= 0 || height <= 0 || (int64_t)width * height >= ((int64_t)1 << 30)) return false;
  if (width == s->width && height == s->height) return true;
  empty(s);
  drop_frames(s);
  s->width = width, s->height = height;
  s->pixels = (size_t)width * (size_t)height;
  return true;
}

bool have_x(VornelLevels* s, int slot) {
  if (s->x[slot] == NULL) s->x[slot] = static_cast<uint32_t*>(malloc(s->pixels * sizeof(uint32_t)));
  return s->x[slot] != NULL;
}

bool have_y(VornelLevels* s, int slot) {
  if (s->y[slot] == NULL)
    s->y[slot] = static_cast<uint16_t*>(malloc(vornel_levels_frame_words(s->pixels) * sizeof(uint16_t)));
  return s->y[slot] != NULL;
}

// The slot `back` frames before the newest.
int x_slot(const VornelLevels* s, int back) { return (s->x_newest - back + 2 * kXSlots) % kXSlots; }
int y_slot(const VornelLevels* s, int back) { return (s->y_newest - back + 2 * kYSlots) % kYSlots; }

}  // namespace

extern "C" {

VornelLevels* vornel_levels_new(void) {
  VornelLevels* s = static_cast<VornelLevels*>(calloc(1, sizeof(VornelLevels)));
  if (s == NULL) return NULL;
  VornelDispatch d;
  vornel_dispatch_init(&d);
  s->groups = vornel_levels_groups_for(d.isa);
  return s;
}

void vornel_levels_free(VornelLevels* s) {
  if (s == NULL) return;
  drop_frames(s);
  free(s);
}

void vornel_levels_restart(VornelLevels* s) {
  if (s != NULL) empty(s);
}

int vornel_levels_prime(VornelLevels* s, const uint32_t* frame, int width, int height) {
  if (s == NULL || frame == NULL || !take_size(s, width, height)) return 0;
  empty(s);
  for (int i = 0; i < kFrames; ++i)
    if (!have_x(s, i)) return 0;
  for (int i = 0; i < kFrames - 1; ++i)
    if (!have_y(s, i)) return 0;
  for (int i = 0; i < kFrames; ++i) memcpy(s->x[i], frame, s->pixels * sizeof(uint32_t));
  vornel_levels_from_pixels(s->y[0], frame, s->pixels);
  for (int i = 1; i < kFrames - 1; ++i)
    memcpy(s->y[i], s->y[0], vornel_levels_frame_words(s->pixels) * sizeof(uint16_t));
  s->x_newest = kFrames - 1, s->y_newest = kFrames - 2;
  s->x_count = s->y_count = kFrames;
  return 1;
}

int vornel_levels_step(VornelLevels* s, const uint32_t* in, uint32_t* out, int width, int height, int record,
                       const VornelCoefficients* c) {
  if (s == NULL || in == NULL || out == NULL || c == NULL || !take_size(s, width, height)) return 0;
  const int x_new = (s->x_newest + 1) % kXSlots, y_new = (s->y_newest + 1) % kYSlots;
  if (record && (!have_x(s, x_new) || !have_y(s, y_new))) return 0;
  const VornelLevelsCoefficients k = vornel_levels_prepare(c);
  const size_t n = s->pixels;
  // With record, the step's x[n] is the input and x0..x2 the three newest recorded frames; a
  // frozen step filters the four newest recorded frames.
  const bool full =
      record ? s->x_count >= kFrames - 1 && s->y_count == kFrames : s->x_count == kFrames && s->y_count == kFrames;
  s->undo_x_newest = s->x_newest, s->undo_y_newest = s->y_newest;
  s->undo_x_count = s->x_count, s->undo_y_count = s->y_count;
  if (full) {
    const int skip = record ? 0 : 1;
    const VornelLevelsHistory h = {
        s->x[x_slot(s, 2 + skip)], s->x[x_slot(s, 1 + skip)], s->x[x_slot(s, skip)], record ? in : s->x[s->x_newest],
        s->y[y_slot(s, 2)],        s->y[y_slot(s, 1)],        s->y[s->y_newest]};
    vornel_levels_kernel(s->groups, out, &h, n, &k, record ? s->x[x_new] : NULL, record ? s->y[y_new] : NULL);
  } else {
    if (record) memcpy(s->x[x_new], in, n * sizeof(uint32_t));
    memset(out, 0, n * sizeof(uint32_t));
    if (record) memset(s->y[y_new], 0, vornel_levels_frame_words(n) * sizeof(uint16_t));
  }
  if (record) {
    s->x_newest = x_new, s->y_newest = y_new;
    if (s->x_count < kFrames) ++s->x_count;
    if (s->y_count < kFrames) ++s->y_count;
  }
  s->undo_ready = 1;
  return 1;
}

int vornel_levels_undo(VornelLevels* s) {
  if (s == NULL || !s->undo_ready) return 0;
  s->x_newest = s->undo_x_newest, s->y_newest = s->undo_y_newest;
  s->x_count = s->undo_x_count, s->y_count = s->undo_y_count;
  s->undo_ready = 0;
  return 1;
}

int vornel_levels_newest_input_is(const VornelLevels* s, const uint32_t* pixels, int width, int height) {
  if (s == NULL || pixels == NULL || s->x_count == 0 || width != s->width || height != s->height) return 0;
  return memcmp(s->x[s->x_newest], pixels, s->pixels * sizeof(uint32_t)) == 0;
}

}  // extern "C"
