// SPDX-License-Identifier: MIT
// Named coefficient sets for the filter, and the third-order Butterworth low-pass design, in
// plain functions without a C++ runtime: the vornel command and the frei0r plug-in share them.
#ifndef VORNEL_PRESETS_H
#define VORNEL_PRESETS_H

#include "vornel/vornel_coefficients.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VornelPreset {
  const char* name;
  const char* summary;
  VornelCoefficients c;
};
typedef struct VornelPreset VornelPreset;

// The fixed presets, in the order they are listed.
extern const VornelPreset kVornelPresets[];
extern const int kVornelPresetCount;

// A fixed preset by name, or null.
const VornelPreset* vornel_find_preset(const char* name);

// The name of the designed low-pass preset and its cut-off when none is given.
#define VORNEL_LOWPASS_NAME "lowpass"
#define VORNEL_LOWPASS_DEFAULT_CUTOFF 0.2
// The cut-off a control offers (a slider's range and step), inside the design's (0, 1).
#define VORNEL_LOWPASS_CONTROL_LOWER 0.01
#define VORNEL_LOWPASS_CONTROL_UPPER 0.99
#define VORNEL_LOWPASS_CONTROL_STEP 0.01

// Third-order Butterworth low-pass by the bilinear transform; cutoff is a fraction of the
// Nyquist frequency, in (0, 1). Writes a0..a3, b0..b3 (b0 = 1); returns 0, leaving c as it
// was, for a cut-off outside (0, 1) or one so small that a coefficient is not finite.
int vornel_butterworth_lowpass(double cutoff, VornelCoefficients* c);

#ifdef __cplusplus
}
#endif

#endif
