// Named coefficient sets and the parameter changes of a run: NAME=VALUE from a frame on,
// checked against what the module's descriptors say of its inputs.
#ifndef VORNEL_CLI_SETTINGS_H
#define VORNEL_CLI_SETTINGS_H

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vornel_host/module.h"
#include "vornel_presets.h"

namespace vornel::cli {

struct Preset {
  std::string name;
  std::string summary;
  std::array<double, 8> c;  // a0, a1, a2, a3, b0, b1, b2, b3
};

inline const char* const* const kCoefficientIds = kVornelCoefficientNames;

const std::vector<Preset>& presets();
// A preset by name; "lowpass" is the Butterworth design at its default cut-off.
std::optional<Preset> find_preset(const std::string& name);
// Third-order Butterworth low-pass by the bilinear transform; cutoff is a fraction of the
// Nyquist frequency (of the frame rate), in (0, 1).
Preset butterworth_lowpass(double cutoff);
constexpr double kDefaultLowpassCutoff = VORNEL_LOWPASS_DEFAULT_CUTOFF;

// One change of a number input: from frame `frame` on (0 is the first frame).
struct Change {
  std::string id;
  double value = 0;
  long frame = 0;
};

// Parses NAME=VALUE or NAME=VALUE@FRAME; false with a reason in *error.
bool parse_change(const std::string& text, Change* change, std::string* error);

// Checks a change against the module's inputs: the name must be a number input, and the value
// within the widget's bounds (lower_bound..higher_bound, or false_value..true_value). A value
// outside them is refused, with the reason, unless force is set; then *warning says so.
bool check_change(const Change& change, const vornel::host::ModuleDescription& d, bool force, std::string* error,
                  std::string* warning);

// The changes of a preset, all at frame 0.
std::vector<Change> preset_changes(const Preset& p);

}  // namespace vornel::cli

#endif
