// SPDX-License-Identifier: MIT
#include "vornel_clock.h"

#include "vornel_params.h"

void vornel_clock_reset(VornelClock* clock) {
  clock->have_time = 0;
  clock->last_time = 0;
  clock->interval = 0;
}

int vornel_clock_note(VornelClock* clock, double time) {
  // NaN alone differs from itself; leaving here keeps last_time, so the next step is measured from
  // the last real time.
  if (!(time == time)) return 0;
  int restart = 0;
  if (clock->have_time) {
    const double dt = time - clock->last_time;
    // Until an interval is known, a forward gap of any size becomes the interval, not a jump.
    if (dt < 0 || (clock->interval > 0 && dt > VORNEL_SEEK_JUMP_INTERVALS * clock->interval)) {
      restart = 1;
      clock->interval = 0;
    } else if (dt > 0 && (clock->interval == 0 || dt < clock->interval)) {
      clock->interval = dt;
    }
  }
  clock->last_time = time;
  clock->have_time = 1;
  return restart;
}
