// SPDX-License-Identifier: MIT
#include "vornel_guard.h"

void vornel_guard_apply(const uint32_t* in, uint32_t* out, size_t n, int threshold) {
  if (threshold <= VORNEL_GUARD_OFF) return;
  const int t = threshold;
  // Branch-free per channel, so that the compiler can take the pixels a vector at a time.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = in[i], r = out[i];
    uint32_t from_input = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
      const int d = (int)((x >> shift) & 255u) - (int)((r >> shift) & 255u);
      const int far = (d > t) | (-d > t);
      from_input |= (uint32_t)(-far) & (255u << shift);
    }
    out[i] = (x & from_input) | (r & ~from_input);
  }
}
