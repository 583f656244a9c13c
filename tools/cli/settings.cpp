#include "settings.h"

#include "vornel_presets.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vornel::cli {

const std::vector<Preset>& presets() {
  static const std::vector<Preset> list = [] {
    std::vector<Preset> l;
    for (int i = 0; i < kVornelPresetCount; ++i) {
      Preset p;
      p.name = kVornelPresets[i].name;
      p.summary = kVornelPresets[i].summary;
      for (size_t k = 0; k < 8; ++k) p.c[k] = kVornelPresets[i].c[k];
      l.push_back(p);
    }
    l.push_back(butterworth_lowpass(kDefaultLowpassCutoff));
    return l;
  }();
  return list;
}

std::optional<Preset> find_preset(const std::string& name) {
  for (const Preset& p : presets())
    if (p.name == name) return p;
  return std::nullopt;
}

Preset butterworth_lowpass(double cutoff) {
  Preset p;
  p.name = VORNEL_LOWPASS_NAME;
  char summary[160];
  std::snprintf(summary, sizeof summary,
                "third-order Butterworth low-pass, cut-off %.3g of the Nyquist frequency (--lowpass CUTOFF)", cutoff);
  p.summary = summary;
  vornel_butterworth_lowpass(cutoff, p.c.data());
  return p;
}

bool parse_change(const std::string& text, Change* change, std::string* error) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    *error = "expected NAME=VALUE or NAME=VALUE@FRAME, got \"" + text + "\"";
    return false;
  }
  change->id = text.substr(0, eq);
  std::string value = text.substr(eq + 1);
  change->frame = 0;
  const size_t at = value.find('@');
  if (at != std::string::npos) {
    const std::string frame = value.substr(at + 1);
    value = value.substr(0, at);
    const auto [end, ec] = std::from_chars(frame.data(), frame.data() + frame.size(), change->frame);
    if (frame.empty() || ec != std::errc() || end != frame.data() + frame.size() || change->frame < 0) {
      *error = "\"" + text + "\": the frame after @ must be a whole number of 0 or more";
      return false;
    }
  }
  char* end = nullptr;
  change->value = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(change->value)) {
    *error = "\"" + text + "\": \"" + value + "\" is not a finite number";
    return false;
  }
  return true;
}

bool check_change(const Change& change, const vornel::host::ModuleDescription& d, bool force, std::string* error,
                  std::string* warning) {
  const vornel::host::InputDescription* input = nullptr;
  std::string known;
  for (const auto& in : d.inputs) {
    if (in.type != "typ_NumberType") continue;
    known += (known.empty() ? "" : ", ") + in.id;
    if (in.id == change.id) input = &in;
  }
  if (input == nullptr) {
    *error = "unknown input \"" + change.id + "\" (the number inputs are " + known + ")";
    return false;
  }
  const std::string* lo = input->setting("lower_bound");
  const std::string* hi = input->setting("higher_bound");
  if (lo == nullptr || hi == nullptr) {
    lo = input->setting("false_value");
    hi = input->setting("true_value");
  }
  if (lo == nullptr || hi == nullptr) return true;
  const double a = std::strtod(lo->c_str(), nullptr), b = std::strtod(hi->c_str(), nullptr);
  if (change.value >= std::min(a, b) && change.value <= std::max(a, b)) return true;
  char text[200];
  std::snprintf(text, sizeof text, "%s=%g is outside the widget's range %s..%s", change.id.c_str(), change.value,
                lo->c_str(), hi->c_str());
  if (!force) {
    *error = std::string(text) + " (--force uses it anyway)";
    return false;
  }
  *warning = std::string(text) + "; used anyway (--force)";
  return true;
}

std::vector<Change> preset_changes(const Preset& p) {
  std::vector<Change> changes;
  for (size_t i = 0; i < 8; ++i) changes.push_back({kCoefficientIds[i], p.c[i], 0});
  return changes;
}

}  // namespace vornel::cli
