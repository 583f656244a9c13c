// SPDX-License-Identifier: MIT
/* A C program that embeds the filter core through the installed headers and library: trails
 * primed on a frame give the frame itself (0.25 x + 0.75 x is x exactly), and a step with
 * record on from black after a restart gives the engine's warm-up, a cleared frame. */
#include <stdio.h>
#include <string.h>

#include <vornel/vornel_step.h>
#include <vornel_params.h>
#include <vornel_presets.h>

int main(void) {
  MyInstance* my = construct();
  if (my == NULL) return 1;
  uint_32 in_px[6] = {0x102030, 0x405060, 0x708090, 0xa0b0c0, 0xd0e0f0, 0x010203}, out_px[6] = {0};
  FrameBufferType in = {in_px, 3, 2, NULL, 0}, out = {out_px, 3, 2, NULL, 0};
  const VornelPreset* trails = vornel_find_preset("trails");
  if (trails == NULL) return 2;
  if (!vornel_prime(my, &in)) return 3;
  vornel_step(my, &in, &out, true, &trails->c);
  if (memcmp(in_px, out_px, sizeof in_px) != 0) return 4;
  vornel_restart(my);
  vornel_step(my, &in, &out, true, &trails->c);
  for (int i = 0; i < 6; ++i)
    if (out_px[i] != 0) return 5;
  VornelCoefficients c = vornel_params_default_coefficients();
  if (!vornel_setting_parse("a0:0.5 b1:-0.5", &c) || c.a0 != 0.5 || c.b1 != -0.5) return 6;
  const struct VornelParam* a0 = vornel_param_find("a0");
  printf("embedded: %d parameters, a0 in %g..%g, trails b1 %g\n", kVornelParamCount, a0->lower, a0->upper,
         trails->c.b1);
  destruct(my);
  return 0;
}
