// SPDX-License-Identifier: MIT
// The motion guard's WebAssembly SIMD groups against the per-pixel loop (which guard_tests holds
// to the definition), in the SIMD build of the core, under node: every threshold with each
// channel at, one below and one past it from its input, lengths that leave every tail, unaligned
// starts, guard words around the frame, and one buffer as its own input. Exit status 0: all
// equal.
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "vornel/vornel_guard_kernel.h"
#include "vornel_guard.h"

int main() {
  const VornelGuardGroups groups = vornel_guard_groups();
  if (groups != vornel_guard_groups_wasm) {
    printf("the core took no WebAssembly SIMD groups\n");
    return 1;
  }
  std::mt19937 rng(5);
  size_t from_input = 0, from_step = 0;
  for (int t = -1; t <= 256; ++t) {
    for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 1000}) {
      for (size_t offset : {0, 1, 3}) {
        const size_t size = offset + n + 5;
        std::vector<uint32_t> in(size), out(size, 0x5eed5eedu);
        for (size_t i = offset; i < offset + n; ++i) {
          uint32_t x = static_cast<uint32_t>(rng()), r = static_cast<uint32_t>(rng());
          // Every third pixel as it came; the others at t - 1, t or t + 1 in each channel.
          for (int c = 0; c < 3 && i % 3 != 0; ++c) {
            int d = t - 1 + static_cast<int>(rng() % 3);
            d = d < 0 ? 0 : d > 255 ? 255 : d;
            const int base = static_cast<int>(rng() % static_cast<unsigned>(256 - d));
            const int xc = rng() % 2 ? base : base + d, rc = xc == base ? base + d : base;
            x = (x & ~(255u << (8 * c))) | (static_cast<uint32_t>(xc) << (8 * c));
            r = (r & ~(255u << (8 * c))) | (static_cast<uint32_t>(rc) << (8 * c));
          }
          in[i] = x, out[i] = r;
        }
        const std::vector<uint32_t> before = out;
        std::vector<uint32_t> want = out;
        vornel_guard_apply(nullptr, in.data() + offset, want.data() + offset, n, t);
        vornel_guard_apply(groups, in.data() + offset, out.data() + offset, n, t);
        for (size_t i = 0; i < size; ++i) {
          if (out[i] != want[i]) {
            printf("threshold %d, %zu pixels from %zu: word %zu is %08x, the per-pixel loop's %08x\n", t, n, offset, i,
                   out[i], want[i]);
            return 1;
          }
          if (i >= offset && i < offset + n) (out[i] != before[i] ? from_input : from_step)++;
        }
        std::vector<uint32_t> same = in;
        vornel_guard_apply(groups, same.data() + offset, same.data() + offset, n, t);
        if (same != in) {
          printf("threshold %d, %zu pixels from %zu: one buffer changed\n", t, n, offset);
          return 1;
        }
      }
    }
  }
  if (from_input == 0 || from_step == 0) {
    printf("the frames never took one side: %zu from the input, %zu from the step\n", from_input, from_step);
    return 1;
  }
  printf("the groups give the per-pixel loop's words: %zu from the input, %zu from the step\n", from_input, from_step);
  return 0;
}
