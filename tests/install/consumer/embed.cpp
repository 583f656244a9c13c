// SPDX-License-Identifier: MIT
// The embedding program as C++: the same headers, the same results.
#include <cstdio>
#include <cstring>

#include <vornel/vornel_step.h>
#include <vornel_params.h>
#include <vornel_presets.h>

int main() {
  MyInstance* my = construct();
  if (my == nullptr) return 1;
  uint_32 in_px[4] = {0x102030, 0x405060, 0x708090, 0xa0b0c0}, out_px[4] = {};
  FrameBufferType in = {in_px, 2, 2, nullptr, 0}, out = {out_px, 2, 2, nullptr, 0};
  const VornelPreset* smooth = vornel_find_preset("smooth");
  if (smooth == nullptr || !vornel_prime(my, &in)) return 2;
  vornel_step(my, &in, &out, true, &smooth->c);  // the mean of four equal frames is the frame
  destruct(my);
  if (std::memcmp(in_px, out_px, sizeof in_px) != 0) return 3;
  std::printf("embedded from C++: %d presets\n", kVornelPresetCount);
  return 0;
}
