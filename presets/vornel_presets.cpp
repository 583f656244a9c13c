// SPDX-License-Identifier: MIT
#include "vornel_presets.h"

#include <math.h>
#include <string.h>

const VornelPreset kVornelPresets[] = {
    {"identity", "the newest frame unchanged (the module's defaults)", {1, 0, 0, 0, 1, 0, 0, 0}},
    {"trails", "first-order recursion: moving things leave a fading trail", {0.25, 0, 0, 0, 1, -0.75, 0, 0}},
    {"longtrails", "first-order recursion with a long memory: slow, smeared trails", {0.1, 0, 0, 0, 1, -0.9, 0, 0}},
    {"smooth", "four-frame average: temporal denoising of still scenes", {0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0}},
    {"echo", "a ghost of the picture three frames back", {0.6, 0, 0, 0.4, 1, 0, 0, 0}},
    {"motion", "frame difference, four times: only what moved lights up", {4, -4, 0, 0, 1, 0, 0, 0}},
};
const int kVornelPresetCount = (int)(sizeof kVornelPresets / sizeof kVornelPresets[0]);

const VornelPreset* vornel_find_preset(const char* name) {
  for (int i = 0; i < kVornelPresetCount; ++i)
    if (strcmp(kVornelPresets[i].name, name) == 0) return &kVornelPresets[i];
  return NULL;
}

int vornel_butterworth_lowpass(double cutoff, VornelCoefficients* c) {
  if (!(cutoff > 0 && cutoff < 1)) return 0;
  // H(s) = 1 / (s^3 + 2 s^2 + 2 s + 1) with s = k (1 - q) / (1 + q), q = z^-1, k from the
  // pre-warped cut-off; multiplied through by (1 + q)^3. (1 - q)^m (1 + q)^(3 - m) for m = 3..0:
  static const double terms[4][4] = {{1, -3, 3, -1}, {1, -1, -1, 1}, {1, 1, -1, -1}, {1, 3, 3, 1}};
  static const double weights[4] = {1, 2, 2, 1};  // of s^3, s^2, s, 1
  const double k = 1.0 / tan(M_PI * cutoff / 2);
  double den[4] = {0, 0, 0, 0};
  for (int t = 0; t < 4; ++t) {
    const double scale = weights[t] * pow(k, 3 - t);
    for (int i = 0; i < 4; ++i) den[i] += scale * terms[t][i];
  }
  static const double num[4] = {1, 3, 3, 1};
  VornelCoefficients d;
  d.a0 = num[0] / den[0];
  d.a1 = num[1] / den[0];
  d.a2 = num[2] / den[0];
  d.a3 = num[3] / den[0];
  d.b0 = den[0] / den[0];
  d.b1 = den[1] / den[0];
  d.b2 = den[2] / den[0];
  d.b3 = den[3] / den[0];
  // Below a cut-off of about 1e-103, k^3 overflows and the design is not a number: refused.
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    if (!isfinite(vornel_coefficient_get(&d, i))) return 0;
  *c = d;
  return 1;
}
