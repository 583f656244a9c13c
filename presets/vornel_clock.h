// SPDX-License-Identifier: MIT
// The seek rule's clock, inside the frame session: it notes each frame's time and says when
// time went backwards or jumped ahead by more than VORNEL_SEEK_JUMP_INTERVALS of the shortest
// step between frames since it last started counting. Plain functions without a C++ runtime.
#ifndef VORNEL_CLOCK_H
#define VORNEL_CLOCK_H

#ifdef __cplusplus
extern "C" {
#endif

struct VornelClock {
  int have_time;
  double last_time;
  double interval;  // the shortest step since the start; 0 until two frames gave one
};
typedef struct VornelClock VornelClock;

// A clock that has seen no frame.
void vornel_clock_reset(VornelClock* clock);
// Notes a frame's time; 1 when time went backwards or jumped ahead (the clock then counts
// from this frame), 0 otherwise. A time that is not a number says nothing.
int vornel_clock_note(VornelClock* clock, double time);

#ifdef __cplusplus
}
#endif

#endif
