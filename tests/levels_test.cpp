// SPDX-License-Identifier: MIT
// The keep-levels form against a plain scalar model written here from its definition: every
// vector kernel and the filter state on every path the dispatch can be forced to, pixel for
// pixel and history word for history word; then what the form is for: a steady level stays
// exactly that level and a trail fades to exactly the background, where the engine's form
// settles below it; and the session's switch.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "forced_kernel.h"
#include "vornel/vornel_dispatch.h"
#include "vornel/vornel_levels.h"
#include "vornel/vornel_levels_kernel.h"
#include "vornel/vornel_step.h"
#include "vornel_presets.h"
#include "vornel_session.h"

namespace {

// ---- the model ----

// The coefficients as the form uses them: each rounded to single precision by a conversion
// the compiler cannot keep in a wider register.
struct ModelCoefficients {
  float a[4], b[4], r, g;
};

float to_single(double v) {
  volatile float f = static_cast<float>(v);
  return f;
}

ModelCoefficients model_coefficients(const VornelCoefficients& c) {
  const double a[4] = {c.a0, c.a1, c.a2, c.a3}, b[4] = {c.b0, c.b1, c.b2, c.b3};
  ModelCoefficients m;
  double sa[4], sb[4];
  for (int i = 0; i < 4; ++i) {
    m.a[i] = to_single(a[i]);
    m.b[i] = to_single(b[i]);
    sa[i] = m.a[i];
    sb[i] = m.b[i];
  }
  m.r = to_single(1.0 / sb[0]);
  m.g = to_single(((sa[0] + sa[1]) + (sa[2] + sa[3])) - ((sb[0] + sb[1]) + (sb[2] + sb[3])));
  return m;
}

// One channel's new level (1/128 of an output level) from the input bytes xs (x[n-3] .. x[n])
// and the levels ys (y[n-3] .. y[n-1], the first unused).
int model_level(const ModelCoefficients& m, const int xs[4], const int ys[4]) {
  const int X = 128 * xs[3];
  float t = m.g * static_cast<float>(X);
  // a1 x[n-1], a2 x[n-2], a3 x[n-3], then b1 y[n-1], b2 y[n-2], b3 y[n-3]; a zero weight adds nothing.
  for (int i = 1; i <= 3; ++i)
    if (m.a[i] != 0.0f) t += m.a[i] * static_cast<float>(128 * xs[3 - i] - X);
  for (int j = 1; j <= 3; ++j)
    if (m.b[j] != 0.0f) t -= m.b[j] * static_cast<float>(ys[4 - j] - X);
  float v = t * m.r;
  const float lo = static_cast<float>(-X), hi = static_cast<float>(32640 - X);
  if (std::isnan(v) || v < lo) v = lo;
  if (v > hi) v = hi;
  return X + static_cast<int>(std::trunc(v));
}

int model_byte(int level) { return (level + 64) / 128; }

// A pixel's three levels.
typedef std::array<int, 3> Levels;

// The filter state: the recorded inputs and output levels, newest last.
struct Model {
  std::deque<std::vector<uint32_t>> x;
  std::deque<std::vector<Levels>> y;
  size_t n = 0;

  void prime(const std::vector<uint32_t>& frame) {
    n = frame.size();
    x.assign(4, frame);
    std::vector<Levels> levels(n);
    for (size_t p = 0; p < n; ++p)
      for (int c = 0; c < 3; ++c) levels[p][c] = 128 * static_cast<int>((frame[p] >> (8 * c)) & 255);
    y.assign(4, levels);
  }

  std::vector<uint32_t> step(const std::vector<uint32_t>& in, bool record, const VornelCoefficients& c) {
    if (in.size() != n) {
      x.clear(), y.clear();
      n = in.size();
    }
    std::deque<std::vector<uint32_t>> xs = x;
    if (record) xs.push_back(in);
    while (xs.size() > 4) xs.pop_front();
    std::vector<uint32_t> out(n, 0);
    std::vector<Levels> levels(n, Levels{0, 0, 0});
    if (xs.size() == 4 && y.size() == 4) {
      const ModelCoefficients m = model_coefficients(c);
      for (size_t p = 0; p < n; ++p) {
        uint32_t word = 0;
        for (int ch = 0; ch < 3; ++ch) {
          int xv[4], yv[4];
          for (int i = 0; i < 4; ++i) {
            xv[i] = static_cast<int>((xs[i][p] >> (8 * ch)) & 255);
            yv[i] = y[i][p][ch];
          }
          levels[p][ch] = model_level(m, xv, yv);
          word |= static_cast<uint32_t>(model_byte(levels[p][ch])) << (8 * ch);
        }
        out[p] = word;
      }
    }
    if (record) {
      x = xs;
      y.push_back(levels);
      while (y.size() > 4) y.pop_front();
    }
    return out;
  }
};

// The history frame's layout: blocks of 32 pixels, in each a run of 32 words a channel.
size_t history_word(size_t p, int channel) { return 96 * (p / 32) + 32 * static_cast<size_t>(channel) + p % 32; }
size_t history_words(size_t n) { return 96 * ((n + 31) / 32); }

// ---- helpers ----

// The instruction sets this CPU runs, with the name VORNEL_KERNEL gives each.
struct Path {
  const char* name;
  int isa;
};
std::vector<Path> paths() {
  std::vector<Path> list = {{"portable", VORNEL_ISA_PORTABLE}};
  const int cpu = vornel_cpu_isa();
  if (cpu >= VORNEL_ISA_SSE2) list.push_back({"sse2", VORNEL_ISA_SSE2});
  if (cpu >= VORNEL_ISA_AVX2) list.push_back({"avx2", VORNEL_ISA_AVX2});
  return list;
}

struct LevelsPtr {
  VornelLevels* s = vornel_levels_new();
  ~LevelsPtr() { vornel_levels_free(s); }
};

std::vector<uint32_t> flat(size_t n, uint32_t level) { return std::vector<uint32_t>(n, level * 0x010101u); }

std::vector<uint32_t> step(VornelLevels* s, const std::vector<uint32_t>& in, bool record, const VornelCoefficients& c) {
  std::vector<uint32_t> out(in.size(), 0xDEADBEEFu);
  EXPECT_EQ(vornel_levels_step(s, in.data(), out.data(), static_cast<int>(in.size()), 1, record, &c), 1);
  return out;
}

VornelCoefficients preset(const char* name) {
  VornelCoefficients c = vornel_coefficients_default();
  EXPECT_EQ(vornel_setting_parse(name, &c), 1) << name;
  return c;
}

// Coefficient sets: the presets, the low-pass, the grid and continuous values, divisors at and
// near zero, huge ones.
std::vector<VornelCoefficients> coefficient_sets(std::mt19937& rng) {
  std::vector<VornelCoefficients> sets;
  for (int i = 0; i < kVornelPresetCount; ++i) sets.push_back(kVornelPresets[i].c);
  sets.push_back(preset("lowpass"));
  sets.push_back(preset("a0:0.05 b1:-0.95"));
  sets.push_back({1, 0, 0, 0, 0, 0, 0, 0});          // b0 = 0
  sets.push_back({0.5, 0, 0, 0, 1e-30, 0.2, 0, 0});  // a huge quotient
  sets.push_back({1e30, -1e30, 0, 0, 1, 0, 0, 0});
  sets.push_back({0.5, 1e37, 0, 0, 1, 0, 0, 0});  // 128 a1 is past the largest float
  // One output term: feedback of either sign, at |b / b0| = 1, on y[n-2] alone, with a gain at
  // DC just either side of 1 / (2 * 32640) off 1, and b0 not 1.
  sets.push_back({0.5, 0, 0, 0, 1, 0.5, 0, 0});
  sets.push_back({1.5, 0, 0, 0, 1, 0.75, 0, 0});
  sets.push_back({0, 0, 0, 0, 1, -1, 0, 0});
  sets.push_back({2, 0, 0, 0, 1, 1, 0, 0});
  sets.push_back({0.3, 0, 0, 0, 1, 0, -0.7, 0});
  sets.push_back({0.25 + 1.0 / 65536, 0, 0, 0, 1, -0.75, 0, 0});
  sets.push_back({0.25 + 1.0 / 65280, 0, 0, 0, 1, -0.75, 0, 0});
  sets.push_back({0.25 - 1.0 / 65000, 0, 0, 0, 1, -0.75, 0, 0});
  sets.push_back({0.5, 0, 0, 0, 2, -1.5, 0, 0});
  sets.push_back({0.5, 0, 0, 0, -2, 1.5, 0, 0});
  sets.push_back({0, 0, 0, 0, 1, 0, 0, 0});
  for (int i = 0; i < 40; ++i) {
    VornelCoefficients c;
    for (int k = 0; k < VORNEL_COEFFICIENT_COUNT; ++k) {
      double v = i % 2 ? static_cast<int>(rng() % 2001) / 100.0 - 10.0
                       : std::uniform_real_distribution<double>(-10.0, 10.0)(rng);
      if (rng() % 3 == 0 && k != 4) v = 0;  // terms left out
      *vornel_coefficient_at(&c, k) = v;
    }
    sets.push_back(c);
  }
  return sets;
}

// ---- the kernels ----

// Every instruction set's groups, with the reference kernel's tail, against the model on
// random inputs and history levels at every tail length: outputs, new history words and the
// input's copy.
TEST(LevelsKernels, EveryPathIsTheModelBitForBit) {
  std::mt19937 rng(20270102);
  for (const Path& path : paths()) {
    SCOPED_TRACE(path.name);
    const VornelLevelsGroups groups = vornel_levels_groups_for(path.isa);
    EXPECT_EQ(groups == nullptr, path.isa == VORNEL_ISA_PORTABLE);
    for (const VornelCoefficients& c : coefficient_sets(rng)) {
      const size_t n = 1 + rng() % 131;
      std::vector<uint32_t> x[4];
      std::vector<uint16_t> y[3];
      for (auto& f : x) {
        f.resize(n);
        for (auto& w : f) w = static_cast<uint32_t>(rng());
      }
      for (auto& f : y) {
        f.resize(history_words(n));
        for (auto& w : f) w = static_cast<uint16_t>(rng() % 32641);
      }
      const VornelLevelsHistory h = {x[0].data(), x[1].data(), x[2].data(), x[3].data(),
                                     y[0].data(), y[1].data(), y[2].data()};
      const VornelLevelsCoefficients k = vornel_levels_prepare(&c);
      std::vector<uint32_t> out(n, 0xDEADBEEFu), copy(n, 0);
      std::vector<uint16_t> levels(history_words(n), 0xBEEF);
      vornel_levels_kernel(groups, out.data(), &h, n, &k, copy.data(), levels.data());
      const ModelCoefficients m = model_coefficients(c);
      for (size_t p = 0; p < n; ++p) {
        uint32_t word = 0;
        for (int ch = 0; ch < 3; ++ch) {
          const size_t at = history_word(p, ch);
          int xv[4], yv[4] = {0, y[0][at], y[1][at], y[2][at]};
          for (int i = 0; i < 4; ++i) xv[i] = static_cast<int>((x[i][p] >> (8 * ch)) & 255);
          const int level = model_level(m, xv, yv);
          ASSERT_EQ(levels[at], level) << "pixel " << p << " channel " << ch << " of " << n;
          word |= static_cast<uint32_t>(model_byte(level)) << (8 * ch);
        }
        ASSERT_EQ(out[p], word) << "pixel " << p << " of " << n;
        ASSERT_EQ(copy[p], x[3][p]);
      }
      // The last block's words past the frame are 0.
      for (size_t p = n; p % 32 != 0; ++p)
        for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(levels[history_word(p, ch)], 0) << "pixel " << p << " past " << n;
      // In place, without the copies: the same output.
      std::vector<uint32_t> in_place = x[3];
      const VornelLevelsHistory hi = {x[0].data(), x[1].data(), x[2].data(), in_place.data(),
                                      y[0].data(), y[1].data(), y[2].data()};
      vornel_levels_kernel(groups, in_place.data(), &hi, n, &k, nullptr, nullptr);
      ASSERT_EQ(in_place, out);
    }
  }
}

// ---- the filter state ----

// A stream of recorded and frozen steps, primes, size changes, restarts and undos on every
// forced path: each output is the model's.
TEST(LevelsState, StepsFreezesPrimesAndUndosAreTheModels) {
  std::mt19937 rng(7);
  for (const Path& path : paths()) {
    SCOPED_TRACE(path.name);
    ForcedPath forced(path.name);
    LevelsPtr s;
    ASSERT_NE(s.s, nullptr);
    Model model;
    size_t n = 37;
    std::vector<VornelCoefficients> sets = coefficient_sets(rng);
    std::vector<uint32_t> last_in;
    bool last_record = false;
    Model before;
    bool can_undo = false;
    for (int frame = 0; frame < 160; ++frame) {
      SCOPED_TRACE(frame);
      if (frame == 90) n = 21;  // a new size empties the histories
      std::vector<uint32_t> in(n);
      for (auto& w : in) w = static_cast<uint32_t>(rng());
      const VornelCoefficients& c = sets[(frame / 7) % 6 == 5 ? rng() % sets.size() : 1 + (frame / 30) % 3];
      const int what = static_cast<int>(rng() % 20);
      if (what == 0) {
        ASSERT_EQ(vornel_levels_prime(s.s, in.data(), static_cast<int>(n), 1), 1);
        model.prime(in);
        can_undo = false;
        EXPECT_EQ(vornel_levels_undo(s.s), 0) << "nothing to undo after a prime";
        continue;
      }
      if (what == 1) {
        vornel_levels_restart(s.s);
        model = Model();
        model.n = n;
        can_undo = false;
        continue;
      }
      if (what == 2 && can_undo) {
        ASSERT_EQ(vornel_levels_undo(s.s), 1);
        model = before;
        EXPECT_EQ(vornel_levels_undo(s.s), 0) << "one step back only";
        can_undo = false;
        // The step again gives what it gave.
        const std::vector<uint32_t> again = step(s.s, last_in, last_record, c);
        ASSERT_EQ(again, model.step(last_in, last_record, c));
        can_undo = true;
        continue;
      }
      const bool record = rng() % 4 != 0;
      before = model;
      const std::vector<uint32_t> got = step(s.s, in, record, c);
      ASSERT_EQ(got, model.step(in, record, c));
      last_in = in, last_record = record, can_undo = true;
      if (record) {
        EXPECT_EQ(vornel_levels_newest_input_is(s.s, in.data(), static_cast<int>(n), 1), 1);
      }
    }
  }
}

// A cold start: four cleared frames, then the recursion from black, as in the engine's form.
TEST(LevelsState, AColdStartOutputsFourClearedFramesFirst) {
  LevelsPtr s;
  const VornelCoefficients trails = preset("trails");
  for (int frame = 0; frame < 4; ++frame) EXPECT_EQ(step(s.s, flat(5, 125), true, trails), flat(5, 0)) << frame;
  // 0.25 * 125 = 31.25: 31, the engine's first value too; then it climbs to 125 itself.
  EXPECT_EQ(step(s.s, flat(5, 125), true, trails), flat(5, 31));
  std::vector<uint32_t> out;
  for (int frame = 0; frame < 200; ++frame) out = step(s.s, flat(5, 125), true, trails);
  EXPECT_EQ(out, flat(5, 125));
}

// ---- what the form is for ----

// The steady level each form settles at under a first-order trail, from a warm start on a
// still picture and after a cut to it from black and from white: the engine's form settles
// below the level (its history holds the truncated output), the keep-levels form at it.
TEST(KeepLevels, ASteadyLevelStaysAndATrailFadesToExactlyTheBackground) {
  const struct {
    const char* setting;
    int engine_settles_at;  // for a steady 200 after black
  } cases[] = {{"trails", 197}, {"longtrails", 191}, {"a0:0.05 b1:-0.95", 181}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setting);
    const VornelCoefficients c = preset(k.setting);
    // The engine's form, as it is: from black (a cold start) it settles below 200.
    MyInstance* my = construct();
    ASSERT_NE(my, nullptr);
    std::vector<uint32_t> in = flat(8, 200), out(8, 0);
    FrameBufferType fin = {in.data(), 8, 1, nullptr, 0}, fout = {out.data(), 8, 1, nullptr, 0};
    for (int frame = 0; frame < 1000; ++frame) vornel_step(my, &fin, &fout, true, &c);
    EXPECT_EQ(out, flat(8, k.engine_settles_at)) << "the engine's form";
    destruct(my);
    // The keep-levels form: 200 from the first frame on.
    for (const Path& path : paths()) {
      SCOPED_TRACE(path.name);
      ForcedPath forced(path.name);
      LevelsPtr s;
      ASSERT_EQ(vornel_levels_prime(s.s, in.data(), 8, 1), 1);
      for (int frame = 0; frame < 1000; ++frame) {
        ASSERT_EQ(step(s.s, in, true, c), in) << frame;
      }
      // A cut to black, then back to 200, and a cut to white, then to 200: each ends at exactly
      // the background and stays there.
      for (uint32_t from : {0u, 255u, 201u, 199u}) {
        SCOPED_TRACE(from);
        for (int frame = 0; frame < 600; ++frame) step(s.s, flat(8, from), true, c);
        int reached = -1;
        for (int frame = 0; frame < 2000; ++frame) {
          const std::vector<uint32_t> got = step(s.s, in, true, c);
          if (got == in && reached < 0) reached = frame;
          if (reached >= 0) {
            ASSERT_EQ(got, in) << "left the background at " << frame;
          }
        }
        EXPECT_GE(reached, 0) << "never reached the background";
      }
    }
  }
}

// Every level 0..255 stays exactly itself after a warm start, under the presets and the
// low-pass whose gain at DC is 1 and under random stable settings of order one to three whose
// gain at DC is 1 (poles inside the unit circle, the numerator scaled to the denominator's sum).
TEST(KeepLevels, EveryLevelStaysUnderEveryStableSettingWithGainOneAtDc) {
  std::vector<std::pair<std::string, VornelCoefficients>> settings;
  for (const char* name : {"identity", "trails", "longtrails", "smooth", "echo", "lowpass", "lowpass:0.05"})
    settings.push_back({name, preset(name)});
  std::mt19937 rng(99);
  for (int i = 0; i < 60; ++i) {
    // Denominator (1 - p1 q)(1 - p2 q)(1 - p3 q) with real poles or a complex pair; a numerator of
    // random weights scaled so that its sum is the denominator's.
    std::uniform_real_distribution<double> u(-0.97, 0.97);
    const int order = 1 + i % 3;
    double d[4] = {1, 0, 0, 0};
    auto times = [&](double p) {  // d *= (1 - p q)
      for (int j = 3; j >= 1; --j) d[j] -= p * d[j - 1];
    };
    if (order == 2 && i % 2 == 0) {
      const double radius = std::abs(u(rng)), angle = u(rng) * 3;
      const double re = radius * std::cos(angle);
      // (1 - 2 re q + radius^2 q^2)
      d[1] = -2 * re, d[2] = radius * radius;
    } else {
      for (int j = 0; j < order; ++j) times(u(rng));
    }
    double num[4] = {0, 0, 0, 0}, sum_num = 0;
    for (int j = 0; j < order; ++j) num[j] = std::uniform_real_distribution<double>(0.1, 1)(rng), sum_num += num[j];
    const double sum_den = d[0] + d[1] + d[2] + d[3];
    VornelCoefficients c = {num[0] * sum_den / sum_num,
                            num[1] * sum_den / sum_num,
                            num[2] * sum_den / sum_num,
                            num[3] * sum_den / sum_num,
                            d[0],
                            d[1],
                            d[2],
                            d[3]};
    settings.push_back({"random " + std::to_string(i), c});
  }
  std::vector<uint32_t> levels(256);
  for (uint32_t v = 0; v < 256; ++v) levels[v] = v * 0x010101u | (v << 24);
  std::vector<uint32_t> expected(256);
  for (uint32_t v = 0; v < 256; ++v) expected[v] = v * 0x010101u;  // bits 24-31 clear, as in the engine's form
  for (const Path& path : paths()) {
    ForcedPath forced(path.name);
    for (const auto& [name, c] : settings) {
      SCOPED_TRACE(std::string(path.name) + " " + name);
      LevelsPtr s;
      ASSERT_EQ(vornel_levels_prime(s.s, levels.data(), 256, 1), 1);
      for (int frame = 0; frame < 300; ++frame) {
        ASSERT_EQ(step(s.s, levels, true, c), expected) << frame;
      }
    }
  }
}

// ---- the session's switch ----

std::vector<uint32_t> session_frame(VornelSession* s, double t, const std::vector<uint32_t>& in) {
  std::vector<uint32_t> out(in.size());
  EXPECT_GE(vornel_session_frame(s, t, in.data(), static_cast<ptrdiff_t>(4 * in.size()), out.data(),
                                 static_cast<ptrdiff_t>(4 * in.size()), static_cast<int>(in.size()), 1),
            0);
  return out;
}

// The session with keep_levels: the model's frames (alpha kept), a switch of form starts
// afresh (warm), and a frame asked for again is filtered again from before it.
TEST(KeepLevels, TheSessionsSwitchFiltersInTheFormAndSwitchingStartsAfresh) {
  VornelSettings set;
  vornel_settings_default(&set);
  EXPECT_EQ(set.keep_levels, 0) << "the engine's arithmetic by default";
  ASSERT_EQ(vornel_settings_set(&set, "keep_levels", 1), 1);
  EXPECT_EQ(set.keep_levels, 1);
  EXPECT_EQ(vornel_settings_get(&set, "keep_levels"), 1);
  set.coefficients = preset("longtrails");
  VornelSession* s = nullptr;
  ASSERT_EQ(vornel_session_open(&s, &set), VORNEL_OK);
  std::mt19937 rng(3);
  Model model;
  const size_t n = 19;
  std::vector<uint32_t> in(n);
  for (int frame = 0; frame < 40; ++frame) {
    for (auto& w : in) w = static_cast<uint32_t>(rng());
    if (frame == 0) model.prime(in);
    std::vector<uint32_t> expected = model.step(in, true, set.coefficients);
    for (size_t p = 0; p < n; ++p) expected[p] |= in[p] & 0xFF000000u;  // the alpha kept
    ASSERT_EQ(session_frame(s, frame, in), expected) << frame;
  }
  // The same time again with other settings: filtered again from before the last frame.
  VornelSettings other = set;
  other.coefficients = preset("trails");
  ASSERT_EQ(vornel_session_set(s, &other), VORNEL_OK);
  Model undone = model;
  {
    // The model before the last frame: replay from the prime is simplest.
    undone = Model();
    std::mt19937 replay(3);
    std::vector<uint32_t> f(n);
    for (int frame = 0; frame < 39; ++frame) {
      for (auto& w : f) w = static_cast<uint32_t>(replay());
      if (frame == 0) undone.prime(f);
      undone.step(f, true, set.coefficients);
    }
  }
  std::vector<uint32_t> expected = undone.step(in, true, other.coefficients);
  for (size_t p = 0; p < n; ++p) expected[p] |= in[p] & 0xFF000000u;
  EXPECT_EQ(session_frame(s, 39, in), expected);
  // Off: the engine's form from a warm start at the next frame.
  other.keep_levels = 0;
  ASSERT_EQ(vornel_session_set(s, &other), VORNEL_OK);
  const std::vector<uint32_t> black = flat(n, 0), still = flat(n, 200);
  std::vector<uint32_t> out(n);
  const int events = vornel_session_frame(s, 40, black.data(), 4 * n, out.data(), 4 * n, static_cast<int>(n), 1);
  EXPECT_TRUE(events & VORNEL_FRAME_START) << events;
  // A cut from black to a still 200: the engine's form settles at 197, keeping levels at 200.
  for (int frame = 41; frame < 400; ++frame) out = session_frame(s, frame, still);
  EXPECT_EQ(out, flat(n, 197)) << "trails in the engine's form";
  other.keep_levels = 1;
  ASSERT_EQ(vornel_session_set(s, &other), VORNEL_OK);
  out = session_frame(s, 400, black);
  EXPECT_EQ(out, black) << "a warm start on black";
  for (int frame = 401; frame < 800; ++frame) out = session_frame(s, frame, still);
  EXPECT_EQ(out, flat(n, 200)) << "trails keeping levels";
  vornel_session_close(&s);
}

}  // namespace
