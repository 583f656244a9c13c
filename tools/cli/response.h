// What a set of coefficients does over time: the temporal frequency response, the poles, and
// the step response, ideal and as the module really computes it.
#ifndef VORNEL_CLI_RESPONSE_H
#define VORNEL_CLI_RESPONSE_H

#include <complex>
#include <string>
#include <vector>

#include "image.h"
#include "vornel/vornel_coefficients.h"
#include "vornel_host/module.h"
#include "vornel_host/result.h"

namespace vornel::cli {

struct Response {
  VornelCoefficients c{};         // rounded to single precision, as the module uses them
  std::vector<double> frequency;  // fraction of the Nyquist frequency, 0..1
  std::vector<double> magnitude;  // |H| at each frequency
  double dc_gain = 0, nyquist_gain = 0, peak_gain = 0, peak_frequency = 0;
  bool divides_by_zero = false;             // b0 is 0
  std::vector<std::complex<double>> poles;  // roots of b0 z^3 + b1 z^2 + b2 z + b3
  bool stable = false;                      // every pole inside the unit circle
  int step_input = 200;                     // the channel value of the step
  std::vector<double> ideal_step;           // exact arithmetic, no clamping or truncation
  std::vector<int> module_step;             // the module's outputs from its first computed step on
};

// Analyses the coefficients; the module step response runs `steps` computed steps of a 1 x 1
// frame through the module. Fails when the module cannot be driven.
vornel::host::Result<Response> analyse(const VornelCoefficients& coefficients, const vornel::host::Api& api,
                                       const vornel::host::ModuleDescription& description, int steps);

std::string summary(const Response& r);
Image plot(const Response& r);

}  // namespace vornel::cli

#endif
