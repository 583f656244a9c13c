// SPDX-License-Identifier: MIT
#include "response_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "vornel_session.h"

namespace vornel::analysis {
namespace {

using cd = std::complex<double>;

// Roots of c[0] z^n + ... + c[n] (c[0] != 0) by the Durand-Kerner iteration.
std::vector<cd> roots(std::vector<double> c) {
  const size_t n = c.size() - 1;
  std::vector<cd> z(n);
  // Powers of 0.4+0.9i give distinct starting points (1, 0.4+0.9i, -0.65+0.72i), not all real:
  // with real coefficients, real estimates would stay real and never reach a complex pair.
  for (size_t i = 0; i < n; ++i) z[i] = std::pow(cd(0.4, 0.9), static_cast<double>(i));
  auto p = [&](cd x) {
    cd v = 0;
    // Horner's scheme. Dividing by c[0] makes the polynomial monic, which the correction p/d
    // relies on.
    for (double k : c) v = v * x + k / c[0];
    return v;
  };
  for (int iter = 0; iter < 2000; ++iter) {
    double moved = 0;
    for (size_t i = 0; i < n; ++i) {
      cd d = 1;
      for (size_t j = 0; j < n; ++j)
        if (j != i) d *= z[i] - z[j];
      // Two estimates that coincide make d zero; the small fixed step parts them, and is large
      // enough to keep the loop from ending on this sweep.
      const cd step = d == cd(0) ? cd(1e-9) : p(z[i]) / d;
      // Updated in place, so the estimates after this one in the same sweep already use the new
      // value.
      z[i] -= step;
      moved = std::max(moved, std::abs(step));
    }
    if (moved < 1e-15) break;
  }
  for (cd& r : z) {
    // Clears what rounding leaves of a part that should be zero, so a real root comes out as real.
    if (std::fabs(r.imag()) < 1e-12) r.imag(0);
    if (std::fabs(r.real()) < 1e-12) r.real(0);
  }
  return z;
}

// H at w radians per frame: the a polynomial over the b polynomial in z^-1, with qk running
// through 1, q, q^2, q^3. A zero denominator gives a non-finite result, which the peak search in
// analyse passes over.
cd transfer(const VornelCoefficients& c, double w) {
  const cd q = std::polar(1.0, -w);  // z^-1
  const double a[4] = {c.a0, c.a1, c.a2, c.a3}, b[4] = {c.b0, c.b1, c.b2, c.b3};
  cd num = 0, den = 0, qk = 1;
  for (int k = 0; k < 4; ++k) {
    num += a[k] * qk;
    den += b[k] * qk;
    qk *= q;
  }
  return num / den;
}

double single(double v) { return static_cast<double>(static_cast<float>(v)); }

// How far the gain at DC may be from 1 and still keep a steady level (a design's rounding).
constexpr double kGainTolerance = 0.01;

// Outputs that must agree at the end of the settle run for a level to count as settled.
constexpr size_t kSettledTail = 32;

}  // namespace

Response analyse(const VornelCoefficients& coefficients, int steps, const ModuleStep& module) {
  Response r;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    *vornel_coefficient_at(&r.c, i) = single(vornel_coefficient_get(&coefficients, i));
  const VornelCoefficients& c = r.c;
  r.divides_by_zero = c.b0 == 0.0;
  // Below every magnitude, so the first finite one replaces it; it stays -1 if none is finite.
  r.peak_gain = -1;
  // Both ends are included, 513 points in all, so that front() is DC and back() is Nyquist; i =
  // 256 gives f = 0.5, a quarter turn per frame.
  for (int i = 0; i <= 512; ++i) {
    const double f = i / 512.0;
    const double m = std::abs(transfer(c, M_PI * f));
    r.frequency.push_back(f);
    r.magnitude.push_back(m);
    if (std::isfinite(m) && m > r.peak_gain) r.peak_gain = m, r.peak_frequency = f;
  }
  r.dc_gain = r.magnitude.front();
  r.nyquist_gain = r.magnitude.back();
  r.dc_transfer = (c.a0 + c.a1 + c.a2 + c.a3) / (c.b0 + c.b1 + c.b2 + c.b3);

  // roots divides by its leading coefficient, so with b0 = 0 the poles stay empty and stable stays
  // false.
  if (!r.divides_by_zero) {
    r.poles = roots({c.b0, c.b1, c.b2, c.b3});
    for (const cd& p : r.poles) r.largest_pole = std::max(r.largest_pole, std::abs(p));
    r.stable = r.largest_pole < 1.0;
  }

  // Ideal: the module's own start (four recorded frames of the step in the input history,
  // cleared frames in the output history), in exact arithmetic.
  const double x = r.step_input;
  const double a_sum = c.a0 + c.a1 + c.a2 + c.a3;
  double y1 = 0, y2 = 0, y3 = 0;  // y[n-1], y[n-2], y[n-3]
  for (int n = 0; n < steps; ++n) {
    // All four input frames hold x, so the input side is the constant x * a_sum. With a0 = 0.5, b0
    // = 1, b1 = -0.5 and the rest 0, x = 200 gives 100, 150, 175 and on towards 200.
    const double y = (x * a_sum - c.b1 * y1 - c.b2 * y2 - c.b3 * y3) / c.b0;
    r.ideal_step.push_back(y);
    y3 = y2, y2 = y1, y1 = y;
  }
  // Runs at least kSettleSteps even when fewer steps are asked for, so the warnings judge a long
  // run; module_step is just its beginning. The callback gets the caller's coefficients, not the
  // rounded copy.
  r.settle_run = module(coefficients, r.step_input, std::max(steps, kSettleSteps));
  r.module_step.assign(r.settle_run.begin(), r.settle_run.begin() + std::min<size_t>(steps, r.settle_run.size()));
  r.levels_settle_run = session_step_keeping_levels(coefficients, r.step_input, std::max(steps, kSettleSteps));
  r.levels_step.assign(r.levels_settle_run.begin(),
                       r.levels_settle_run.begin() + std::min<size_t>(steps, r.levels_settle_run.size()));
  return r;
}

int settled_level(const Response& r, bool keep_levels) {
  const std::vector<int>& run = keep_levels ? r.levels_settle_run : r.settle_run;
  // Also covers an empty run, for which back() would be undefined.
  if (run.size() < kSettledTail) return -1;
  const int last = run.back();
  for (size_t i = run.size() - kSettledTail; i < run.size(); ++i)
    if (run[i] != last) return -1;
  return last;
}

namespace {

std::vector<int> session_step_in(const VornelCoefficients& c, int value, int steps, bool keep_levels) {
  std::vector<int> out;
  VornelSettings s;
  vornel_settings_default(&s);
  s.coefficients = c, s.record = 1, s.warm_start = 0, s.keep_levels = keep_levels;
  VornelSession* probe = nullptr;
  if (vornel_session_open(&probe, &s) != VORNEL_OK) return out;
  // Puts the value in the three low bytes: 200 (0xC8) becomes 0xC8C8C8. It must lie in 0..255, or
  // it would carry into the next byte.
  const uint32_t in = static_cast<uint32_t>(value) * 0x010101u;
  uint32_t px = 0;
  for (int i = 0; i < steps + 4; ++i) {
    // A failed frame ends the run early but still reaches the close below; settled_level answers
    // -1 if fewer than kSettledTail outputs remain.
    if (vornel_session_frame(probe, NAN, &in, 4, &px, 4, 1, 1) < 0) break;
    if (i >= 4) out.push_back(static_cast<int>(px & 0xFF));
  }
  vornel_session_close(&probe);
  return out;
}

}  // namespace

std::vector<int> session_step(const VornelCoefficients& c, int value, int steps) {
  return session_step_in(c, value, steps, false);
}

std::vector<int> session_step_keeping_levels(const VornelCoefficients& c, int value, int steps) {
  return session_step_in(c, value, steps, true);
}

std::vector<std::string> warnings(const Response& r, bool keep_levels) {
  std::vector<std::string> w;
  char line[256];
  // Has to come before the stability test: here stable is false and largest_pole 0, which would be
  // reported as a pole on the unit circle.
  if (r.divides_by_zero) {
    w.push_back("b0 is 0: every sum is divided by zero, so each channel goes to 0 or 255.");
    return w;
  }
  if (!r.stable) {
    std::snprintf(line, sizeof line,
                  "Unstable: a pole lies %s the unit circle (largest |p| = %.4g); the picture runs to black and "
                  "white.",
                  r.largest_pole > 1.0 ? "outside" : "on", r.largest_pole);
    w.push_back(line);
    return w;
  }
  const int level = settled_level(r, keep_levels);
  const double ideal = r.step_input * r.dc_transfer;
  // The level an 8-bit channel can show: a gain of 1.5 makes 200 ideally 300, shown as 255, so
  // settling at 255 is not reported as drift.
  const double shown = std::clamp(ideal, 0.0, 255.0);
  // Where the engine's form loses the level and the keep-levels form holds it, the way out.
  const int kept = settled_level(r, true);
  char way_out[160] = "";
  if (!keep_levels && kept >= 0 && std::fabs(kept - shown) < 1)
    std::snprintf(way_out, sizeof way_out, " The keep-levels switch (%s; vornel run --keep-levels) holds it at %d.",
                  VORNEL_PARAM_KEEP_LEVELS, kept);
  const std::vector<int>& run = keep_levels ? r.levels_settle_run : r.settle_run;
  // A gain at DC other than 1 brightens or darkens what stands still; 0 is motion detection's.
  if (r.dc_transfer != 0 && std::fabs(r.dc_transfer - 1) > kGainTolerance) {
    std::snprintf(line, sizeof line, "Gain at DC %.4g, not 1: a steady %d comes out as %.4g%s.", r.dc_transfer,
                  r.step_input, shown, ideal > 255 ? " (white)" : ideal < 0 ? " (black)" : "");
    w.push_back(line);
  }
  if (level < 0) {
    // The same tail that settled_level examines, cut to the run's length; an empty run yields
    // end() for both, hence the checks before dereferencing.
    const auto [lo, hi] = std::minmax_element(run.end() - std::min(kSettledTail, run.size()), run.end());
    std::snprintf(line, sizeof line,
                  "Never settles: after %zu frames a steady %d still moves between %d and %d (ideal %.4g).",
                  run.size(), r.step_input, lo != run.end() ? *lo : 0, hi != run.end() ? *hi : 0, shown);
    w.push_back(line);
  } else if (level == 0 && shown >= 1) {
    std::snprintf(line, sizeof line,
                  "Goes black: 8-bit truncation kills the feedback; a steady %d settles at 0 (ideal %.4g).%s",
                  r.step_input, shown, way_out);
    w.push_back(line);
  } else if (std::fabs(level - shown) >= 1) {
    // Less than one level off is put down to whole-number output: for an ideal of 199.6, settling
    // at 199 passes and 198 is reported.
    std::snprintf(line, sizeof line, "Static areas drift: a steady %d settles at %d (ideal %.4g).%s", r.step_input,
                  level, shown, way_out);
    w.push_back(line);
  }
  return w;
}

}  // namespace vornel::analysis
