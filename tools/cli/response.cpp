// SPDX-License-Identifier: MIT
#include "response.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "settings.h"
#include "vornel_host/instance.h"

namespace vornel::cli {
// Runs a set of coefficients through the real module and presents the result as text or as a
// picture. analyse() creates a module instance, loads the coefficients into it and hands the
// shared analysis code a callback that drives the instance with a constant one-pixel frame. The
// Response that comes back is all that summary() and plot() need, so neither touches the module.
// Failure to create the instance or to set the coefficients ends analyse() with that error.
vornel::host::Result<Response> analyse(const VornelCoefficients& coefficients, const vornel::host::Api& api,
                                       const vornel::host::ModuleDescription& description, int steps) {
  auto inst = vornel::host::HostInstance::create(api, description);
  if (!inst) return vornel::host::Error{inst.error()};
  if (auto set = (*inst)->set_coefficients(coefficients); !set) return vornel::host::Error{set.error()};
  // A 1 x 1 frame of the step value, recorded; the first computed output comes on the fifth
  // step.
  auto module = [&](const VornelCoefficients&, int value, int n) {
    (*inst)->input_frame().reset(1, 1, static_cast<uint32_t>(value) * 0x010101u);
    std::vector<int> out;
    // Four extra updates are run and their outputs dropped. For n = 3 there are seven updates, and
    // those with i = 4, 5 and 6 supply the three values.
    for (int i = 0; i < n + 4; ++i) {
      (*inst)->update();
      // The input is grey, for example 200 becomes 0xC8C8C8, and the lowest byte, blue, is taken
      // as the result.
      if (i >= 4) out.push_back(static_cast<int>((*inst)->output_frame().pixels()[0] & 0xFF));
    }
    return out;
  };
  return vornel::analysis::analyse(coefficients, steps, module);
}

std::string summary(const Response& r, bool keep_levels) {
  std::string s;
  char line[256];
  // Nine significant digits are enough to tell any two single-precision values apart.
  std::snprintf(line, sizeof line,
                "coefficients (single precision): a = %.9g %.9g %.9g %.9g, b = %.9g %.9g %.9g %.9g\n", r.c.a0, r.c.a1,
                r.c.a2, r.c.a3, r.c.b0, r.c.b1, r.c.b2, r.c.b3);
  s += line;
  if (r.divides_by_zero) {
    s += "b0 is 0: every sum is divided by zero (positive sums give 255, others 0)\n";
  }
  std::snprintf(line, sizeof line, "gain at DC %.6g, at Nyquist %.6g, peak %.6g at %.3g of Nyquist\n", r.dc_gain,
                r.nyquist_gain, r.peak_gain, r.peak_frequency);
  s += line;
  if (!r.divides_by_zero) {
    s += "poles:";
    for (const auto& p : r.poles) {
      // The + flag prints the sign of the imaginary part, so it also serves as the operator:
      // 0.5-0.2i (|p| 0.538516).
      std::snprintf(line, sizeof line, " %.6g%+.6gi (|p| %.6g)", p.real(), p.imag(), std::abs(p));
      s += line;
    }
    s += r.stable ? "\nstable: every pole lies inside the unit circle\n"
                  : "\nunstable: a pole lies on or outside the unit circle; the output runs to 0 or 255\n";
  }
  for (const std::string& warning : vornel::analysis::warnings(r, keep_levels)) s += "warning: " + warning + "\n";
  std::snprintf(line, sizeof line, "step response to a step of %d (from the first computed frame):\n", r.step_input);
  s += line;
  s += "  step   ideal      module  keep levels\n";
  // The module's steps set the number of rows, and ideal_step must be at least as long because it
  // is read unchecked. levels_step may be shorter; its absent values print as -1.
  for (size_t n = 0; n < r.module_step.size(); ++n) {
    std::snprintf(line, sizeof line, "  %4zu   %-9.4g  %-6d  %d\n", n + 1, r.ideal_step[n], r.module_step[n],
                  n < r.levels_step.size() ? r.levels_step[n] : -1);
    s += line;
  }
  return s;
}

Image plot(const Response& r) {
  const Rgba white{255, 255, 255, 255}, ink{30, 30, 40, 255}, grid{220, 222, 230, 255};
  const Rgba blue{40, 90, 200, 255}, orange{230, 120, 20, 255};
  Image img(900, 420, white);
  const int top = 40, h = 320, left1 = 50, left2 = 500, w = 380;
  auto panel = [&](int left, const std::string& title, const std::string& xlabel, double ymax) {
    img.fill_rect(left, top, w, h, Rgba{248, 248, 252, 255});
    for (int i = 0; i <= 4; ++i) {
      img.line(left, top + h * i / 4.0, left + w, top + h * i / 4.0, grid);
      char label[32];
      // Labels run from ymax at the top line down to 0 at the bottom, since y grows downwards in
      // the image.
      std::snprintf(label, sizeof label, "%.3g", ymax * (4 - i) / 4);
      img.text(left - Image::text_width(label) - 4, top + h * i / 4 - 3, label, ink);
    }
    img.line(left, top, left, top + h, ink);
    img.line(left, top + h, left + w, top + h, ink);
    img.text(left, top - 20, title, ink, 2);
    img.text(left + w - Image::text_width(xlabel), top + h + 8, xlabel, ink);
  };
  // Starting at 1 keeps the axis positive and gain 1 visible even if no magnitude is finite.
  double mmax = 1;
  for (double m : r.magnitude)
    if (std::isfinite(m)) mmax = std::max(mmax, m);
  // Adds a tenth of headroom and rounds up to one decimal: a peak of 2.5 gives 2.75, then an axis
  // top of 2.8.
  mmax = std::ceil(mmax * 1.1 * 10) / 10;
  panel(left1, "magnitude |H|", "0 .. Nyquist", mmax);
  for (size_t i = 1; i < r.magnitude.size(); ++i) {
    // An infinite magnitude is cut to the top of the axis. A NaN passes through std::min in this
    // argument order, so the test below can skip its segment.
    const double y0 = std::min(r.magnitude[i - 1], mmax), y1 = std::min(r.magnitude[i], mmax);
    if (!std::isfinite(y0) || !std::isfinite(y1)) continue;
    img.line(left1 + w * r.frequency[i - 1], top + h - h * y0 / mmax, left1 + w * r.frequency[i],
             top + h - h * y1 / mmax, blue);
  }
  const double smax = 255;
  panel(left2, "step response", "computed frames", smax);
  const size_t n = r.module_step.size();
  // Writing the bound as i + 1 < n keeps an empty response from wrapping around and a single value
  // from dividing by n - 1 = 0.
  for (size_t i = 0; i + 1 < n; ++i) {
    // Values outside 0..255 are pinned to the panel's edge, so an ideal response that runs away
    // stays inside the plot.
    auto fy = [&](double v) { return top + h - h * std::clamp(v, 0.0, smax) / smax; };
    const double x0 = left2 + w * i / static_cast<double>(n - 1), x1 = left2 + w * (i + 1) / static_cast<double>(n - 1);
    if (std::isfinite(r.ideal_step[i]) && std::isfinite(r.ideal_step[i + 1]))
      img.line(x0, fy(r.ideal_step[i]), x1, fy(r.ideal_step[i + 1]), blue);
    // The module's output is drawn as a staircase, level up to the next frame and then a vertical
    // jump, while the ideal one is joined by straight lines.
    img.line(x0, fy(r.module_step[i]), x1, fy(r.module_step[i]), orange);
    img.line(x1, fy(r.module_step[i]), x1, fy(r.module_step[i + 1]), orange);
  }
  img.text(left2 + 10, top + 8, "ideal", blue);
  img.text(left2 + 10, top + 20, "module (8-bit, truncated)", orange);
  img.text(left1, 400, r.stable ? "stable" : (r.divides_by_zero ? "b0 = 0" : "UNSTABLE"), r.stable ? ink : orange, 1);
  return img;
}

}  // namespace vornel::cli
