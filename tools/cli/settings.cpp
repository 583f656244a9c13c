#include "settings.h"

#include "vornel_presets.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vornel::cli {

const std::vector<VornelPreset>& presets() {
  static const std::string lowpass_summary = [] {
    char text[160];
    std::snprintf(text, sizeof text,
                  "third-order Butterworth low-pass, cut-off %.3g of the Nyquist frequency (--lowpass CUTOFF)",
                  VORNEL_LOWPASS_DEFAULT_CUTOFF);
    return std::string(text);
  }();
  static const std::vector<VornelPreset> list = [] {
    std::vector<VornelPreset> l(kVornelPresets, kVornelPresets + kVornelPresetCount);
    VornelPreset lowpass = {VORNEL_LOWPASS_NAME, lowpass_summary.c_str(), {}};
    vornel_butterworth_lowpass(VORNEL_LOWPASS_DEFAULT_CUTOFF, &lowpass.c);
    l.push_back(lowpass);
    return l;
  }();
  return list;
}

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
    const auto [end, ec] = std::from_chars(frame.data(), frame.data() + frame.size(), c.frame);
    if (frame.empty() || ec != std::errc() || end != frame.data() + frame.size() || c.frame < 0)
      return Error{"\"" + text + "\": the frame after @ must be a whole number of 0 or more"};
  }
  char* end = nullptr;
  c.value = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(c.value))
    return Error{"\"" + text + "\": \"" + value + "\" is not a finite number"};
  return c;
}

Result<std::string> check_change(const Change& change, const vornel::host::ModuleDescription& d, bool force) {
  const vornel::host::InputDescription* input = nullptr;
  std::string known;
  for (const auto& in : d.inputs) {
    if (in.type != "typ_NumberType") continue;
    known += (known.empty() ? "" : ", ") + in.id;
    if (in.id == change.id) input = &in;
  }
  if (input == nullptr) return Error{"unknown input \"" + change.id + "\" (the number inputs are " + known + ")"};
  const std::string* lo = input->setting("lower_bound");
  const std::string* hi = input->setting("higher_bound");
  if (lo == nullptr || hi == nullptr) {
    lo = input->setting("false_value");
    hi = input->setting("true_value");
  }
  if (lo == nullptr || hi == nullptr) return std::string();
  const double a = std::strtod(lo->c_str(), nullptr), b = std::strtod(hi->c_str(), nullptr);
  if (change.value >= std::min(a, b) && change.value <= std::max(a, b)) return std::string();
  char text[200];
  std::snprintf(text, sizeof text, "%s=%g is outside the widget's range %s..%s", change.id.c_str(), change.value,
                lo->c_str(), hi->c_str());
  if (!force) return Error{std::string(text) + " (--force uses it anyway)"};
  return std::string(text) + "; used anyway (--force)";
}

std::vector<Change> coefficient_changes(const VornelCoefficients& c) {
  std::vector<Change> changes;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    changes.push_back({VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(&c, i), 0});
  return changes;
}

}  // namespace vornel::cli
