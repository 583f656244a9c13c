// SPDX-License-Identifier: MIT
// What a set of coefficients does over time: the temporal frequency response, the poles, and
// the step response, ideal and as the module really computes it.
#ifndef VORNEL_CLI_RESPONSE_H
#define VORNEL_CLI_RESPONSE_H

#include <string>

#include "image.h"
#include "response_model.h"
#include "vornel/vornel_coefficients.h"
#include "vornel_host/module.h"
#include "vornel_host/result.h"

namespace vornel::cli {

using vornel::analysis::Response;

// Analyses the coefficients; the module step response runs `steps` computed steps of a 1 x 1
// frame through the module (and more for the warnings). Fails when the module cannot be driven.
vornel::host::Result<Response> analyse(const VornelCoefficients& coefficients, const vornel::host::Api& api,
                                       const vornel::host::ModuleDescription& description, int steps);

// The report vornel response prints; the warnings of the keep-levels form with keep_levels.
std::string summary(const Response& r, bool keep_levels = false);
Image plot(const Response& r);

}  // namespace vornel::cli

#endif
