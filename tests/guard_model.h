// SPDX-License-Identifier: MIT
// The motion guard written from its definition in vornel_guard.h, for the tests of every path
// that applies it.
#ifndef VORNEL_TESTS_GUARD_MODEL_H
#define VORNEL_TESTS_GUARD_MODEL_H

#include <cstdint>
#include <cstdlib>

namespace vornel::test_support {

// Channel by channel: the input's channel x where it is more than t away from the step's r,
// the step's otherwise; the step's bits 24-31. A t of 0 or below is no guard.
inline uint32_t guard_model(uint32_t x, uint32_t r, int t) {
  if (t <= 0) return r;
  uint32_t out = r & 0xff000000u;
  for (int c = 0; c < 3; ++c) {
    const int xc = static_cast<int>((x >> (8 * c)) & 255u), rc = static_cast<int>((r >> (8 * c)) & 255u);
    const int chosen = std::abs(xc - rc) > t ? xc : rc;
    out |= static_cast<uint32_t>(chosen) << (8 * c);
  }
  return out;
}

}  // namespace vornel::test_support

#endif
