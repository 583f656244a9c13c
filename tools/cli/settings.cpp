#include "settings.h"

#include <charconv>
#include <cmath>
#include <complex>
#include <cstdlib>

namespace vornel::cli {

const char* const kCoefficientIds[8] = {"a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"};

const std::vector<Preset>& presets() {
  static const std::vector<Preset> list = {
      {"identity", "the newest frame unchanged (the module's defaults)", {1, 0, 0, 0, 1, 0, 0, 0}},
      {"trails", "first-order recursion: moving things leave a fading trail", {0.25, 0, 0, 0, 1, -0.75, 0, 0}},
      {"longtrails", "first-order recursion with a long memory: slow, smeared trails", {0.1, 0, 0, 0, 1, -0.9, 0, 0}},
      {"smooth", "four-frame average: temporal denoising of still scenes", {0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0}},
      {"echo", "a ghost of the picture three frames back", {0.6, 0, 0, 0.4, 1, 0, 0, 0}},
      {"motion", "frame difference, four times: only what moved lights up", {4, -4, 0, 0, 1, 0, 0, 0}},
      butterworth_lowpass(kDefaultLowpassCutoff),
  };
  return list;
}

std::optional<Preset> find_preset(const std::string& name) {
  for (const Preset& p : presets())
    if (p.name == name) return p;
  return std::nullopt;
}

Preset butterworth_lowpass(double cutoff) {
  // H(s) = 1 / (s^3 + 2 s^2 + 2 s + 1) with s = c (1 - q) / (1 + q), q = z^-1, and c from the
  // pre-warped cut-off; multiplied through by (1 + q)^3.
  const double c = 1.0 / std::tan(M_PI * cutoff / 2);
  auto mul = [](const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> r(x.size() + y.size() - 1, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t j = 0; j < y.size(); ++j) r[i + j] += x[i] * y[j];
    return r;
  };
  auto power = [&](const std::vector<double>& x, int n) {
    std::vector<double> r = {1.0};
    for (int i = 0; i < n; ++i) r = mul(r, x);
    return r;
  };
  const std::vector<double> minus = {1, -1}, plus = {1, 1};
  std::vector<double> den(4, 0.0);
  const double weights[4] = {1, 2, 2, 1};  // of s^3, s^2, s, 1
  for (int k = 0; k < 4; ++k) {
    const int sp = 3 - k;  // the power of s
    const std::vector<double> term = mul(power(minus, sp), power(plus, 3 - sp));
    for (int i = 0; i < 4; ++i) den[i] += weights[k] * std::pow(c, sp) * term[i];
  }
  const std::vector<double> num = power(plus, 3);
  Preset p;
  p.name = "lowpass";
  char summary[160];
  std::snprintf(summary, sizeof summary,
                "third-order Butterworth low-pass, cut-off %.3g of the Nyquist frequency (--lowpass CUTOFF)", cutoff);
  p.summary = summary;
  for (int i = 0; i < 4; ++i) {
    p.c[static_cast<size_t>(i)] = num[static_cast<size_t>(i)] / den[0];
    p.c[static_cast<size_t>(4 + i)] = den[static_cast<size_t>(i)] / den[0];
  }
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
