// SPDX-License-Identifier: MIT
#include "vornel_guard.h"

void vornel_guard_apply(VornelGuardGroups groups, const uint32_t* in, uint32_t* out, size_t n, int threshold) {
  if (threshold <= VORNEL_GUARD_OFF) return;
  const int t = threshold < VORNEL_GUARD_MAX ? threshold : VORNEL_GUARD_MAX;
  const size_t done = groups != NULL ? groups(in, out, n, t) : 0;
  // The pixels the groups left, one at a time, branch-free per channel.
  for (size_t i = done; i < n; ++i) {
    const uint32_t x = in[i], r = out[i];
    uint32_t from_input = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
      const int d = (int)((x >> shift) & 255u) - (int)((r >> shift) & 255u);
      // far is 0 or 1, so -far is no bits or all: with t 24, input 100 against 70 (d 30) takes the
      // input, against 80 (d 20) keeps the output.
      const int far = (d > t) | (-d > t);
      from_input |= (uint32_t)(-far) & (255u << shift);
    }
    // from_input never reaches past bit 23, so the top byte comes from r.
    out[i] = (x & from_input) | (r & ~from_input);
  }
}
