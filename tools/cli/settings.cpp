// SPDX-License-Identifier: MIT
#include "settings.h"

#include "handoff.h"
#include "options.h"

#include "vornel_looks.h"
#include "vornel_params.h"
#include "vornel_presets.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vornel::cli {

// Turns setting, preset and look text into Change entries and checks them against the parameter
// tables. parse_change splits the text without looking at the name or its bounds; check_change
// then compares the entry with the module's number inputs and the table. check_change knows
// nothing of looks, so expand_looks has to replace look controls by filter coefficients before it
// sees them. The presets and help text are built from the same tables. The only state kept here is
// the preset list and its low-pass summary, both built on the first call to presets().
const std::vector<VornelPreset>& presets() {
  static const std::string lowpass_summary = [] {
    char text[160];
    std::snprintf(text, sizeof text,
                  "third-order Butterworth low-pass, cut-off %.3g of the Nyquist frequency (--lowpass CUTOFF)",
                  VORNEL_LOWPASS_DEFAULT_CUTOFF);
    return std::string(text);
  }();
  // The low-pass entry points into lowpass_summary's text, so that string has to be static and
  // initialised before this list.
  static const std::vector<VornelPreset> list = [] {
    std::vector<VornelPreset> l(kVornelPresets, kVornelPresets + kVornelPresetCount);
    VornelPreset lowpass = {VORNEL_LOWPASS_NAME, lowpass_summary.c_str(), {}};
    vornel_butterworth_lowpass(VORNEL_LOWPASS_DEFAULT_CUTOFF, &lowpass.c);
    l.push_back(lowpass);
    return l;
  }();
  return list;
}

// An exact, case-sensitive match. The pointer leads into the static list and stays valid for the
// rest of the run.
const VornelPreset* find_preset(const std::string& name) {
  for (const VornelPreset& p : presets())
    if (name == p.name) return &p;
  return nullptr;
}

Result<Change> parse_change(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return Error{"expected NAME=VALUE or NAME=VALUE@FRAME, got \"" + text + "\""};
  Change c;
  c.id = text.substr(0, eq);
  std::string value = text.substr(eq + 1);
  c.frame = 0;
  const size_t at = value.find('@');
  if (at != std::string::npos) {
    const std::string frame = value.substr(at + 1);
    value = value.substr(0, at);
    // from_chars stops at the first character it cannot use and reports overflow in ec, so the end
    // is compared as well: "12x" would otherwise pass as 12.
    const auto [end, ec] = std::from_chars(frame.data(), frame.data() + frame.size(), c.frame);
    if (frame.empty() || ec != std::errc() || end != frame.data() + frame.size() || c.frame < 0)
      return Error{"\"" + text + "\": the frame after @ must be a whole number of 0 or more"};
  }
  char* end = nullptr;
  c.value = std::strtod(value.c_str(), &end);
  // On empty text strtod stops where it began, which is also the end, so emptiness needs its own
  // test. isfinite turns down "inf", "nan" and overflow such as 1e999, which strtod accepts.
  if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(c.value))
    return Error{"\"" + text + "\": \"" + value + "\" is not a finite number"};
  return c;
}

Result<int> parse_motion_guard(const std::string& text) {
  const VornelParam& guard = *vornel_param_find(VORNEL_PARAM_MOTION_GUARD);
  const Result<long> n = parse_whole(text, static_cast<long>(guard.lower), static_cast<long>(guard.upper), "--motion-guard");
  if (!n) return Error{n.error()};
  return static_cast<int>(*n);
}

// Success carries a warning to show, or an empty string when there is nothing to say. An unknown
// name is an error even with `force`.
Result<std::string> check_change(const Change& change, const vornel::host::ModuleDescription& d, bool force) {
  bool present = false;
  std::string known;
  for (const auto& in : d.inputs) {
    if (in.type != "typ_NumberType") continue;
    known += (known.empty() ? "" : ", ") + in.id;
    present = present || in.id == change.id;
  }
  // The table's switches and levels that the frame session takes beside the module's inputs.
  std::string switches, levels;
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& t = kVornelParams[i];
    // Entries with a module_input of 0 or more belong to the module and are left to the loop
    // above.
    if ((t.kind != VORNEL_PARAM_SWITCH && t.kind != VORNEL_PARAM_LEVEL) || t.module_input >= 0) continue;
    std::string& list = t.kind == VORNEL_PARAM_SWITCH ? switches : levels;
    list += std::string(list.empty() ? "" : ", ") + t.id;
    present = present || change.id == t.id;
  }
  if (!present)
    return Error{"unknown input \"" + change.id + "\" (the number inputs are " + known + "; the switches " + switches +
                 "; the levels " + levels + ")"};
  // The bounds are the parameter table's (the module's widgets say the same; a test keeps it so).
  const VornelParam* p = vornel_param_find(change.id.c_str());
  // No bounds are tested for a name the table lacks, nor for a switch outside the module's inputs.
  if (p == nullptr || (p->module_input < 0 && p->kind != VORNEL_PARAM_LEVEL)) return std::string();
  char lo[32], hi[32], text[200];
  vornel_shortest(p->lower, lo, sizeof lo);
  vornel_shortest(p->upper, hi, sizeof hi);
  if (p->kind == VORNEL_PARAM_LEVEL) {  // levels have no widget to pass: their bounds are the filter's
    // Bounds are inclusive and fractions are refused: with bounds 0..10, 10 passes and 2.5 does
    // not. `force` has no effect on levels.
    if (change.value >= p->lower && change.value <= p->upper && change.value == std::floor(change.value))
      return std::string();
    char given[40];
    if (vornel_shortest(change.value, given, sizeof given) == 0) given[0] = '\0';
    return Error{change.id + " takes a whole number of levels in " + lo + ".." + hi + " (0 is off), not " + given};
  }
  if (change.value >= p->lower && change.value <= p->upper) return std::string();
  std::snprintf(text, sizeof text, "%s=%g is outside the widget's range %s..%s", change.id.c_str(), change.value, lo,
                hi);
  if (!force) return Error{std::string(text) + " (--force uses it anyway)"};
  return std::string(text) + "; used anyway (--force)";
}

// Gives one change per coefficient, in index order; expand_looks overwrites their times with those
// of the control that caused them.
std::vector<Change> coefficient_changes(const VornelCoefficients& c) {
  std::vector<Change> changes;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    changes.push_back({VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(&c, i), 0});
  return changes;
}

std::string look_synopsis() {
  std::string text;
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k)
      text += (text.empty() ? "[" : " [") + look_option(kVornelLooks[i].controls[k]) + " V]";
  return text;
}

std::string look_options_help() {
  std::string text;
  for (int i = 0; i < kVornelLookCount; ++i) {
    const VornelLook& look = kVornelLooks[i];
    for (int k = 0; k < look.control_count; ++k) {
      const VornelLookControl& c = look.controls[k];
      char lo[32], hi[32], def[32], line[400];
      vornel_shortest(c.lower, lo, sizeof lo);
      vornel_shortest(c.upper, hi, sizeof hi);
      vornel_shortest(c.default_value, def, sizeof def);
      std::snprintf(line, sizeof line, "  %-22s %s: %s (%s..%s, default %s); sets the look\n",
                    (look_option(c) + " V").c_str(), c.label, c.help, lo, hi, def);
      text += line;
    }
  }
  return text;
}

// Each look's control values carry over from one change to the next, starting from the defaults.
// With defaults 1 and 2, setting the first to 5 yields coefficients for (5, 2), and then setting
// the second to 7 yields those for (5, 7). This follows list order, not frame numbers.
Result<std::vector<Change>> expand_looks(const std::vector<Change>& changes) {
  std::vector<std::vector<double>> values;
  for (int i = 0; i < kVornelLookCount; ++i) {
    values.emplace_back(VORNEL_LOOK_MOST_CONTROLS);
    vornel_look_defaults(&kVornelLooks[i], values.back().data());
  }
  std::vector<Change> out;
  for (const Change& ch : changes) {
    const VornelLook* look = nullptr;
    const VornelLookControl* control = vornel_look_control_find(ch.id.c_str(), &look);
    if (control == nullptr) {
      out.push_back(ch);
      continue;
    }
    // The subtraction gives the look's index, which holds only because `look` points into
    // kVornelLooks; the control's index is found the same way.
    std::vector<double>& v = values[static_cast<size_t>(look - kVornelLooks)];
    v[static_cast<size_t>(control - look->controls)] = ch.value;
    VornelCoefficients c;
    if (!vornel_look_coefficients(look, v.data(), &c)) {
      char lo[32], hi[32], value[32];
      vornel_shortest(control->lower, lo, sizeof lo);
      vornel_shortest(control->upper, hi, sizeof hi);
      vornel_shortest(ch.value, value, sizeof value);
      return Error{look_option(*control) + " (" + control->label + ") takes " + lo + ".." + hi + ", not " + value};
    }
    // The whole set is emitted at the control's own frame and seconds, so the coefficients change
    // together.
    for (Change coefficient : coefficient_changes(c)) {
      coefficient.frame = ch.frame;
      coefficient.seconds = ch.seconds;
      out.push_back(coefficient);
    }
  }
  return out;
}

}  // namespace vornel::cli
