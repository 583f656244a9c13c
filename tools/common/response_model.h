// SPDX-License-Identifier: MIT
// What a set of coefficients does over time: the temporal frequency response, the poles, the
// step response in exact arithmetic, and, from the step response the module really computes
// (8-bit, truncated), the warnings a user needs: unstable, goes black, static levels drift,
// never settles; and the same step in the keep-levels form, whose switch a warning names where
// that form holds the level. The command's `response` and the designer page share it.
#ifndef VORNEL_TOOLS_RESPONSE_MODEL_H
#define VORNEL_TOOLS_RESPONSE_MODEL_H

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "vornel/vornel_coefficients.h"

namespace vornel::analysis {

// Module steps run to see where a steady input settles.
constexpr int kSettleSteps = 400;

struct Response {
  VornelCoefficients c{};         // rounded to single precision, as the module uses them
  std::vector<double> frequency;  // fraction of the Nyquist frequency, 0..1
  std::vector<double> magnitude;  // |H| at each frequency
  double dc_gain = 0, nyquist_gain = 0, peak_gain = 0, peak_frequency = 0;
  double dc_transfer = 0;                   // H(1) with its sign: (a0+a1+a2+a3) / (b0+b1+b2+b3)
  bool divides_by_zero = false;             // b0 is 0
  std::vector<std::complex<double>> poles;  // roots of b0 z^3 + b1 z^2 + b2 z + b3
  double largest_pole = 0;                  // the largest |p|
  bool stable = false;                      // every pole inside the unit circle
  int step_input = 200;                     // the channel value of the step
  std::vector<double> ideal_step;           // exact arithmetic, no clamping or truncation
  std::vector<int> module_step;             // the module's outputs from its first computed step on
  std::vector<int> settle_run;              // kSettleSteps module outputs, for the warnings
  std::vector<int> levels_step;             // the same in the keep-levels form (the frame session's)
  std::vector<int> levels_settle_run;
};

// The module's answer to a steady channel value: `steps` outputs of a 1 x 1 frame of it,
// recorded, from the first computed step on.
using ModuleStep = std::function<std::vector<int>(const VornelCoefficients& c, int value, int steps)>;

// The module's answer through the frame session (vornel_session.h) over a 1 x 1 frame, started
// cold (the module's four black frames, left out), recording: what every host computes; and
// the same in the keep-levels form.
std::vector<int> session_step(const VornelCoefficients& c, int value, int steps);
std::vector<int> session_step_keeping_levels(const VornelCoefficients& c, int value, int steps);

// Analyses the coefficients; `steps` ideal and module step outputs.
Response analyse(const VornelCoefficients& coefficients, int steps, const ModuleStep& module);

// Where the module's answer to the steady step settles (with keep_levels, the keep-levels
// form's): the value it holds over its last outputs, or -1 when it is still changing.
int settled_level(const Response& r, bool keep_levels = false);

// The warnings, in words; empty when the setting is stable, keeps a steady level's brightness
// (a gain of 1 at DC, or 0: only changes pass) and passes a steady level through as the ideal
// filter would. With keep_levels, of the keep-levels form's answer.
std::vector<std::string> warnings(const Response& r, bool keep_levels = false);

}  // namespace vornel::analysis

#endif
