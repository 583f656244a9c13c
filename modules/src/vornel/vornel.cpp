// SPDX-License-Identifier: MIT
// The temporal recursive filter: construct, destruct and the per-frame step.
//
// Each instance keeps the last four recorded input frames (x0 oldest .. x3 newest) and the
// last four stored output frames (y0 .. y3), and computes per pixel and channel
//   y[n] = (a0 x[n] + a1 x[n-1] + a2 x[n-2] + a3 x[n-3] - b1 y[n-1] - b2 y[n-2] - b3 y[n-3]) / b0
// with x3 = x[n] and y3 = y[n-1]. Until both histories hold four frames of the input size
// the output is a cleared frame.
#include "vornel/vornel.h"

#include <string.h>

#include "vornel/cbuffer.h"
#include "vornel/vornel_step.h"

namespace {

// The filter logic's log function, set by init. The filter writes no messages of its own.
logT s_log = NULL;

const int HISTORY_LENGTH = 4;

// The frame operations as the ring buffers' untyped element callbacks. History frames keep
// their pixels from a 64-byte boundary on, so that the vector steps' loads and stores of them
// never straddle a cache line.
void* history_frame_create(void) { return framebuffer_newInstance(); }

void history_frame_assign(void* dst, void* src) {
  framebuffer_assign_aligned(static_cast<FrameBufferType*>(dst), static_cast<const FrameBufferType*>(src));
}

void history_frame_destroy(void* frame) { framebuffer_deleteInstance(static_cast<FrameBufferType*>(frame)); }

CBuffer* history_make(int capacity) {
  CBuffer* buf = cbuffer_alloc();
  if (buf == NULL) return NULL;
  if (!cbuffer_init(buf, capacity, history_frame_create, history_frame_assign, history_frame_destroy)) {
    cbuffer_destroy(buf);
    return NULL;
  }
  return buf;
}

// The record switch: the number rounded to the nearest integer, halves away from zero, and
// clamped to 0..1, which is every host's rule for a switch given as a number.
bool record_flag(double number) { return vornel_switch_on(number) != 0; }

bool frame_has_size(const FrameBufferType* frame, int xsize, int ysize) {
  return frame != NULL && frame->xsize == xsize && frame->ysize == ysize;
}

// Sets every pixel of the frame, at its own size, to 0.
void frame_clear(FrameBufferType* frame) {
  const int64_t n = framebuffer_pixel_count(frame->xsize, frame->ysize);
  if (n > 0) memset(frame->framebuffer, 0, (size_t)n * sizeof(uint_32));
}

// Fetches the seven frames that enter the step when both histories are full and all eight
// stored frames have the input size; returns false otherwise.
bool history_fetch(const MyInstance* my, int xsize, int ysize, VornelHistory* h) {
  if (cbuffer_num_elems(my->x_buffer) != HISTORY_LENGTH || cbuffer_num_elems(my->y_buffer) != HISTORY_LENGTH)
    return false;
  const FrameBufferType* x[HISTORY_LENGTH];
  const FrameBufferType* y[HISTORY_LENGTH];
  for (int i = 0; i < HISTORY_LENGTH; ++i) {
    x[i] = static_cast<const FrameBufferType*>(cbuffer_get_elem(my->x_buffer, i));
    y[i] = static_cast<const FrameBufferType*>(cbuffer_get_elem(my->y_buffer, i));
    if (!frame_has_size(x[i], xsize, ysize) || !frame_has_size(y[i], xsize, ysize)) return false;
  }
  h->x0 = x[0]->framebuffer;
  h->x1 = x[1]->framebuffer;
  h->x2 = x[2]->framebuffer;
  h->x3 = x[3]->framebuffer;
  h->y1 = y[1]->framebuffer;
  h->y2 = y[2]->framebuffer;
  h->y3 = y[3]->framebuffer;
  return true;
}

// newInstance leaves the slots null until the host binds them; a step before every slot is
// bound does nothing.
bool slots_bound(const Instance* inst) {
  return inst->in_record != NULL && inst->in_frame != NULL && inst->in_a0 != NULL && inst->in_a1 != NULL &&
         inst->in_a2 != NULL && inst->in_a3 != NULL && inst->in_b0 != NULL && inst->in_b1 != NULL &&
         inst->in_b2 != NULL && inst->in_b3 != NULL && inst->out_r != NULL;
}

// A frozen step recomputes what the previous frozen step computed when the histories, the
// coefficients and the size are the same; the histories change only on recorded steps, which
// invalidate the copy.
bool frozen_matches(const MyInstance* my, const VornelKernelCoefficients* k, int xsize, int ysize) {
  return my->frozen_valid && frame_has_size(my->frozen, xsize, ysize) &&
         memcmp(&my->frozen_coefficients, k, sizeof *k) == 0;
}

// Keeps a copy of a frozen step's output. The copy's frame is obtained once and then reused;
// when it cannot be obtained or filled, there is simply no copy.
void frozen_keep(MyInstance* my, const FrameBufferType* out, const VornelKernelCoefficients* k) {
  if (my->frozen == NULL) my->frozen = framebuffer_newInstance();
  if (my->frozen == NULL) return;
  framebuffer_assign(my->frozen, out);
  my->frozen_valid = frame_has_size(my->frozen, out->xsize, out->ysize);
  my->frozen_coefficients = *k;
}

// The step's kernel for these coefficients, as the instance's dispatch table chooses it: the
// exact sixteen-bit integer one for small dyadic weights, the exact piece step for the other
// sets it can take that read every frame or are first order, the double step otherwise; fused
// when the copies are given.
void run_kernel(const MyInstance* my, uint_32* out, const VornelHistory* h, size_t count,
                const VornelKernelCoefficients* k, uint_32* x_copy, uint_32* y_copy) {
  const VornelDispatch* d = &my->dispatch;
  VornelIntegerWeights w;
  VornelPieceWeights pw;
  switch (vornel_dispatch_step(d, k, &w, &pw)) {
    case VORNEL_STEP_SIXTEEN_BIT: vornel_kernel_integer(out, h, count, &w, x_copy, y_copy, d->integer_groups); break;
    case VORNEL_STEP_PIECES: vornel_kernel_pieces(out, h, count, &pw, x_copy, y_copy, d->piece_groups); break;
    default:
      if (x_copy != NULL) {
        d->step_fused(out, h, count, k, x_copy, y_copy);
      } else {
        d->step(out, h, count, k);
      }
  }
}

// A history frame that a recorded step can refill in place with n pixels of the given size:
// it is there, and its own storage has room for them from its first pixel on.
bool frame_can_hold(const FrameBufferType* frame, size_t n) {
  return frame != NULL && framebuffer_room(frame) >= (int64_t)n;
}

// A recorded step in one pass, when it can be one: both histories full, the frames that stay
// of the input size, and the two oldest frames, which the step replaces, with room for the
// input. The kernel then reads the host's input frame as x[n] and writes the output and both
// new history frames together; the ring buffers turn so that those frames are the newest. The
// histories end exactly as the inserts of a step in three passes leave them. Anything else
// (warm-up, a size change, a frame that could not be made) takes the three passes, which are
// where allocation and its failures are handled.
bool fused_step(MyInstance* my, const FrameBufferType* in, FrameBufferType* out, const VornelCoefficients* c) {
  const int xsize = in->xsize, ysize = in->ysize;
  const int64_t pixels = framebuffer_pixel_count(xsize, ysize);
  if (pixels <= 0 || !frame_has_size(out, xsize, ysize)) return false;
  if (cbuffer_num_elems(my->x_buffer) != HISTORY_LENGTH || cbuffer_num_elems(my->y_buffer) != HISTORY_LENGTH)
    return false;
  FrameBufferType* x[HISTORY_LENGTH];
  FrameBufferType* y[HISTORY_LENGTH];
  for (int i = 0; i < HISTORY_LENGTH; ++i) {
    x[i] = static_cast<FrameBufferType*>(cbuffer_get_elem(my->x_buffer, i));
    y[i] = static_cast<FrameBufferType*>(cbuffer_get_elem(my->y_buffer, i));
  }
  const size_t n = (size_t)pixels;
  for (int i = 1; i < HISTORY_LENGTH; ++i)
    if (!frame_has_size(x[i], xsize, ysize)) return false;
  for (int i = 0; i < HISTORY_LENGTH; ++i)
    if (!frame_has_size(y[i], xsize, ysize)) return false;
  // Keeping what the step evicts, its new frames go into the kept frames instead, which
  // change places with the oldest.
  FrameBufferType* x_new = my->keep_undo ? static_cast<FrameBufferType*>(my->x_kept) : x[0];
  FrameBufferType* y_new = my->keep_undo ? static_cast<FrameBufferType*>(my->y_kept) : y[0];
  if (!frame_can_hold(x_new, n) || !frame_can_hold(y_new, n)) return false;
  const VornelHistory h = {x[1]->framebuffer, x[2]->framebuffer, x[3]->framebuffer, in->framebuffer,
                           y[1]->framebuffer, y[2]->framebuffer, y[3]->framebuffer};
  const VornelKernelCoefficients k = vornel_prepare_coefficients(c);
  run_kernel(my, out->framebuffer, &h, n, &k, x_new->framebuffer, y_new->framebuffer);
  x_new->xsize = y_new->xsize = xsize;
  x_new->ysize = y_new->ysize = ysize;
  if (my->keep_undo) {
    cbuffer_swap_oldest(my->x_buffer, &my->x_kept);
    cbuffer_swap_oldest(my->y_buffer, &my->y_kept);
    my->x_was_full = my->y_was_full = 1;
    my->undo_recorded = 1;
    my->undo_ready = 1;
  }
  cbuffer_rotate(my->x_buffer);
  cbuffer_rotate(my->y_buffer);
  my->frozen_valid = 0;
  return true;
}

// Inserts a frame into a history, keeping the frame it evicts when steps keep them.
void history_insert(MyInstance* my, CBuffer* buf, const FrameBufferType* frame, void** kept, int* was_full) {
  if (my->keep_undo) {
    *was_full = cbuffer_insert_keeping(buf, const_cast<FrameBufferType*>(frame), kept);
  } else {
    cbuffer_insert(buf, const_cast<FrameBufferType*>(frame));
  }
}

}  // namespace

extern "C" {

int init(logT log_function) {
  s_log = log_function;
  return 1;
}

void shutDown(void) {}

MyInstance* construct(void) {
  MyInstance* my = static_cast<MyInstance*>(malloc(sizeof(MyInstance)));
  if (my == NULL) return NULL;
  my->old_x_capacity = HISTORY_LENGTH;
  my->x_buffer = history_make(my->old_x_capacity);
  my->old_y_capacity = HISTORY_LENGTH;
  my->y_buffer = my->x_buffer != NULL ? history_make(my->old_y_capacity) : NULL;
  vornel_dispatch_init(&my->dispatch);
  my->keep_undo = 0;
  my->undo_ready = 0;
  my->undo_recorded = 0;
  my->x_was_full = my->y_was_full = 0;
  my->x_kept = NULL;
  my->y_kept = NULL;
  my->frozen = NULL;
  my->frozen_valid = 0;
  memset(&my->frozen_coefficients, 0, sizeof my->frozen_coefficients);
  if (my->y_buffer == NULL) {
    if (my->x_buffer != NULL) cbuffer_destroy(my->x_buffer);
    free(my);
    return NULL;
  }
  return my;
}

void destruct(MyInstance* my) {
  if (my == NULL) return;
  cbuffer_destroy(my->x_buffer);
  my->x_buffer = NULL;
  cbuffer_destroy(my->y_buffer);
  my->y_buffer = NULL;
  framebuffer_deleteInstance(my->frozen);
  framebuffer_deleteInstance(static_cast<FrameBufferType*>(my->x_kept));
  framebuffer_deleteInstance(static_cast<FrameBufferType*>(my->y_kept));
  free(my);
}

// The engine's step: reads the slots afresh, turns the record number into the record flag
// and the eight numbers into coefficients, and runs the core step on them.
void update(void* instance) {
  InstancePtr inst = static_cast<InstancePtr>(instance);
  if (!slots_bound(inst)) return;
  VornelCoefficients c;
  c.a0 = inst->in_a0->number;
  c.a1 = inst->in_a1->number;
  c.a2 = inst->in_a2->number;
  c.a3 = inst->in_a3->number;
  c.b0 = inst->in_b0->number;
  c.b1 = inst->in_b1->number;
  c.b2 = inst->in_b2->number;
  c.b3 = inst->in_b3->number;
  vornel_step(inst->my, inst->in_frame, inst->out_r, record_flag(inst->in_record->number), &c);
}

}  // extern "C"

// One step. With the record switch on, the input frame enters the input history first and
// the step's output enters the output history last. Every recorded step stores its output,
// also a cleared one: after a change of the input size that lets the output history take the
// new size, so the filter starts computing again after four recorded steps, as at warm-up.
//
// When the output frame cannot be given the input size (a size of 2^30 pixels or more, or no
// memory), the step writes nothing: the output stays exactly as it was. A history frame that
// could not be made or copied shows as a missing or empty frame, which fails the size
// comparison until newer frames have replaced it: such a step outputs a cleared frame, never
// one computed from a history with a gap.
void vornel_step(MyInstance* my, const FrameBufferType* in, FrameBufferType* out, bool record,
                 const VornelCoefficients* coefficients) {
  if (my == NULL || in == NULL || out == NULL || coefficients == NULL) return;
  const int xsize = in->xsize;
  const int ysize = in->ysize;

  // The steady state of recording: one pass (the output already has the input's size).
  if (record && fused_step(my, in, out, coefficients)) return;

  my->undo_ready = 0;
  if (record) {
    my->frozen_valid = 0;
    history_insert(my, my->x_buffer, in, &my->x_kept, &my->x_was_full);
  }

  const FrameBufferAttributes attr = {xsize, ysize};
  framebuffer_resize(out, &attr);

  const bool sized = frame_has_size(out, xsize, ysize);
  VornelHistory h;
  if (sized && history_fetch(my, xsize, ysize, &h)) {
    const VornelKernelCoefficients k = vornel_prepare_coefficients(coefficients);
    const size_t count = (size_t)xsize * (size_t)ysize;
    if (!record && frozen_matches(my, &k, xsize, ysize)) {
      if (count > 0) memcpy(out->framebuffer, my->frozen->framebuffer, count * sizeof(uint_32));
    } else {
      run_kernel(my, out->framebuffer, &h, count, &k, NULL, NULL);
      if (!record) frozen_keep(my, out, &k);
    }
  } else if (sized) {
    frame_clear(out);
  }

  if (record) {
    // An output that could not take the input size is no output of this step: the history
    // records an empty frame in its place, which keeps both histories in step and which no
    // later input with pixels matches.
    FrameBufferType empty = {NULL, 0, 0, NULL, 0};
    history_insert(my, my->y_buffer, sized ? out : &empty, &my->y_kept, &my->y_was_full);
  }
  my->undo_recorded = record;
  my->undo_ready = my->keep_undo;
}

void vornel_restart(MyInstance* my) {
  if (my == NULL) return;
  cbuffer_clear(my->x_buffer);
  cbuffer_clear(my->y_buffer);
  my->frozen_valid = 0;
  my->undo_ready = 0;
}

void vornel_keep_undo(MyInstance* my, int on) {
  if (my == NULL) return;
  my->keep_undo = on != 0;
  my->undo_ready = 0;
}

int vornel_undo(MyInstance* my) {
  if (my == NULL || !my->undo_ready) return 0;
  if (my->undo_recorded) {
    cbuffer_uninsert(my->x_buffer, my->x_was_full, &my->x_kept);
    cbuffer_uninsert(my->y_buffer, my->y_was_full, &my->y_kept);
    my->frozen_valid = 0;
  }
  my->undo_ready = 0;
  return 1;
}

int vornel_prime(MyInstance* my, const FrameBufferType* frame) {
  if (my == NULL || frame == NULL) return 0;
  vornel_restart(my);
  int complete = 1;
  for (int i = 0; i < HISTORY_LENGTH; ++i) {
    cbuffer_insert(my->x_buffer, const_cast<FrameBufferType*>(frame));
    cbuffer_insert(my->y_buffer, const_cast<FrameBufferType*>(frame));
    const FrameBufferType* x = static_cast<const FrameBufferType*>(cbuffer_get_elem(my->x_buffer, i));
    const FrameBufferType* y = static_cast<const FrameBufferType*>(cbuffer_get_elem(my->y_buffer, i));
    if (!frame_has_size(x, frame->xsize, frame->ysize) || !frame_has_size(y, frame->xsize, frame->ysize)) complete = 0;
  }
  return complete;
}

int vornel_recorded(const MyInstance* my, int width, int height) {
  if (my == NULL) return 0;
  const int nx = cbuffer_num_elems(my->x_buffer), ny = cbuffer_num_elems(my->y_buffer);
  if (nx == 0 || ny == 0) return 0;
  return frame_has_size(static_cast<const FrameBufferType*>(cbuffer_get_elem(my->x_buffer, nx - 1)), width, height) &&
         frame_has_size(static_cast<const FrameBufferType*>(cbuffer_get_elem(my->y_buffer, ny - 1)), width, height);
}

int vornel_newest_input_is(const MyInstance* my, const uint32_t* pixels, int width, int height) {
  if (my == NULL || pixels == NULL) return 0;
  const int nx = cbuffer_num_elems(my->x_buffer);
  if (nx == 0) return 0;
  const FrameBufferType* x = static_cast<const FrameBufferType*>(cbuffer_get_elem(my->x_buffer, nx - 1));
  if (!frame_has_size(x, width, height)) return 0;
  const int64_t n = framebuffer_pixel_count(width, height);
  return n > 0 && memcmp(x->framebuffer, pixels, (size_t)n * sizeof(uint_32)) == 0;
}
