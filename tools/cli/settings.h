// SPDX-License-Identifier: MIT
// Named coefficient sets and the parameter changes of a run: NAME=VALUE from a frame on,
// checked against what the module's descriptors say of its inputs.
#ifndef VORNEL_CLI_SETTINGS_H
#define VORNEL_CLI_SETTINGS_H

#include <string>
#include <vector>

#include "handoff.h"
#include "vornel_host/module.h"
#include "vornel_host/result.h"
#include "vornel_looks.h"
#include "vornel_presets.h"

namespace vornel::cli {

using vornel::host::Error;
using vornel::host::Result;
using vornel::host::Status;

// Every preset the command offers: the fixed ones, then the low-pass design at its default
// cut-off.
const std::vector<VornelPreset>& presets();
// A preset by name, or null.
const VornelPreset* find_preset(const std::string& name);

// One change of a number input: from frame `frame` on (0 is the first frame).
struct Change {
  std::string id;
  double value = 0;
  long frame = 0;
  // vornel run's NAME=VALUE@SECONDSs: from the first frame at least this many seconds after
  // the first frame on; below 0 when the change is by frame.
  double seconds = -1;
};

// Parses NAME=VALUE or NAME=VALUE@FRAME.
Result<Change> parse_change(const std::string& text);

// The motion guard's threshold as --motion-guard gives it: a whole number of levels within the
// parameter table's bounds for motion_guard.
Result<int> parse_motion_guard(const std::string& text);

// Checks a change against the module's inputs: the name must be a number input, and the value
// within the parameter table's bounds for it (the widget's lower_bound..higher_bound, or
// false_value..true_value). A value
// outside them is refused, with the reason, unless force is set; the result is then the
// warning to show (empty when there is nothing to say).
Result<std::string> check_change(const Change& change, const vornel::host::ModuleDescription& d, bool force);

// The changes that set all eight coefficients, at frame 0.
std::vector<Change> coefficient_changes(const VornelCoefficients& c);

using vornel::handoff::look_option;
// The looks' options for a command's synopsis ("[--trail V] [--strength V] ..."), and as lines
// of its options table with their bounds, defaults and help. One look's options set all eight
// coefficients; its controls not given keep their defaults.
std::string look_synopsis();
std::string look_options_help();

// The changes with each change of a look's control turned into the changes of the eight
// coefficients it gives, at its frame (or time): the look at that control's value and its
// other controls' values as the changes before it left them (their defaults at first). The
// changes must be in the order they take effect. A value outside its control's bounds is
// refused.
Result<std::vector<Change>> expand_looks(const std::vector<Change>& changes);

}  // namespace vornel::cli

#endif
