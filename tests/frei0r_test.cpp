// SPDX-License-Identifier: MIT
// quivelle.so, the frei0r build: its API through dlopen as a frei0r host sees it, and real
// ffmpeg loading it through FREI0R_PATH. Its pixels must equal the module's, through the
// harness, with the input's alpha put back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <frei0r.h>
}

#include <tinyxml2.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include "filter_rig.h"
#include "guard_model.h"
#include "process.h"
#include "vornel_looks.h"
#include "vornel_name.h"
#include "vornel_params.h"

namespace {

struct Frei0r {
  void* lib = dlopen(VORNEL_FREI0R_PATH, RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F get(const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
  }
  decltype(&f0r_init) init = get<decltype(&f0r_init)>("f0r_init");
  decltype(&f0r_get_plugin_info) plugin_info = get<decltype(&f0r_get_plugin_info)>("f0r_get_plugin_info");
  decltype(&f0r_get_param_info) param_info = get<decltype(&f0r_get_param_info)>("f0r_get_param_info");
  decltype(&f0r_construct) construct = get<decltype(&f0r_construct)>("f0r_construct");
  decltype(&f0r_destruct) destruct = get<decltype(&f0r_destruct)>("f0r_destruct");
  decltype(&f0r_set_param_value) set = get<decltype(&f0r_set_param_value)>("f0r_set_param_value");
  decltype(&f0r_get_param_value) get_value = get<decltype(&f0r_get_param_value)>("f0r_get_param_value");
  decltype(&f0r_update) update = get<decltype(&f0r_update)>("f0r_update");
  decltype(&f0r_update2) update2 = get<decltype(&f0r_update2)>("f0r_update2");

  double get_double(f0r_instance_t inst, int index) {
    double v = -1;
    get_value(inst, &v, index);
    return v;
  }
  void set_double(f0r_instance_t inst, int index, double v) { set(inst, &v, index); }
  std::string get_string(f0r_instance_t inst, int index = 9) {
    f0r_param_string s = nullptr;
    get_value(inst, &s, index);
    return s ? s : "<null>";
  }
  void set_string(f0r_instance_t inst, const char* text, int index = 9) {
    f0r_param_string s = const_cast<char*>(text);
    set(inst, &s, index);
  }
  // An instance that starts as the engine's module does (no warm start), for comparisons.
  f0r_instance_t construct_cold(unsigned w, unsigned h) {
    f0r_instance_t inst = construct(w, h);
    if (inst != nullptr) set_double(inst, 11, 0.0);
    return inst;
  }
};

Frei0r& plugin() {
  static Frei0r f;
  return f;
}

// Every parameter comes from the one parameter table: its name, its type by the table's kind,
// and an explanation that states the 0..1 mapping onto the table's bounds.
TEST(Frei0r, DescribesAFilterWithItsParameters) {
  Frei0r& f = plugin();
  ASSERT_NE(f.lib, nullptr) << dlerror();
  ASSERT_NE(f.update2, nullptr);
  EXPECT_EQ(f.init(), 1);
  f0r_plugin_info_t info{};
  f.plugin_info(&info);
  EXPECT_STREQ(info.name, "Quivelle") << "GStreamer's element is named after it: frei0r-filter-quivelle";
  EXPECT_EQ(std::string(info.explanation).rfind(VORNEL_TITLE, 0), 0u) << info.explanation;
  EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
  EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
  EXPECT_EQ(info.frei0r_version, 1);
  ASSERT_EQ(info.num_params, 30);
  std::vector<int> described(static_cast<size_t>(info.num_params), 0);
  f0r_param_info_t p{};
  f.param_info(&p, 9);
  EXPECT_STREQ(p.name, "coefficients");
  EXPECT_EQ(p.type, F0R_PARAM_STRING);
  described[9] = 1;
  for (int t = 0; t < kVornelParamCount; ++t) {
    const VornelParam& param = kVornelParams[t];
    SCOPED_TRACE(param.id);
    const int type = param.kind == VORNEL_PARAM_SWITCH                                       ? F0R_PARAM_BOOL
                     : param.kind == VORNEL_PARAM_NUMBER || param.kind == VORNEL_PARAM_LEVEL ? F0R_PARAM_DOUBLE
                                                                                             : F0R_PARAM_STRING;
    ASSERT_GE(param.plugin_index, 0);
    ASSERT_LT(param.plugin_index, info.num_params);
    f.param_info(&p, param.plugin_index);
    EXPECT_STREQ(p.name, param.plugin_name);
    EXPECT_EQ(p.type, type);
    ++described[static_cast<size_t>(param.plugin_index)];
    if (param.kind == VORNEL_PARAM_NUMBER) {
      EXPECT_NE(std::strstr(p.explanation, "p in 0..1 for -10..10"), nullptr) << p.explanation;
      ASSERT_GE(param.plugin_real_index, 0);
      ASSERT_LT(param.plugin_real_index, info.num_params);
      f.param_info(&p, param.plugin_real_index);
      EXPECT_STREQ(p.name, (std::string(param.id) + "_real").c_str());
      EXPECT_EQ(p.type, F0R_PARAM_DOUBLE);
      EXPECT_NE(std::strstr(p.explanation, "in real units, -10..10"), nullptr) << p.explanation;
      ++described[static_cast<size_t>(param.plugin_real_index)];
    }
    if (param.kind == VORNEL_PARAM_LEVEL) {
      char upper[32], suggested[32];
      vornel_shortest(param.upper, upper, sizeof upper);
      vornel_shortest(param.suggested, suggested, sizeof suggested);
      EXPECT_NE(std::strstr(p.explanation, (std::string("p in 0..1 for p x ") + upper + ", rounded").c_str()), nullptr)
          << p.explanation;
      EXPECT_NE(std::strstr(p.explanation, (std::string("; ") + suggested + " is p ").c_str()), nullptr) << p.explanation;
      EXPECT_EQ(param.plugin_real_index, -1) << "a level has its one double";
    }
  }
  // The looks' parameters after the table's first ones, so that saved projects keep their
  // meaning: the choice, then each look's controls in the table's order; the table's later
  // parameters (keep levels) after them.
  f.param_info(&p, VORNEL_PLUGIN_LOOK_INDEX);
  EXPECT_STREQ(p.name, "look");
  EXPECT_EQ(p.type, F0R_PARAM_STRING);
  for (int i = 0; i < kVornelLookCount; ++i) EXPECT_NE(std::strstr(p.explanation, kVornelLooks[i].id), nullptr);
  ++described[VORNEL_PLUGIN_LOOK_INDEX];
  int index = VORNEL_PLUGIN_LOOK_INDEX;
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) {
      const VornelLookControl& control = kVornelLooks[i].controls[k];
      SCOPED_TRACE(control.id);
      EXPECT_EQ(control.plugin_index, ++index);
      ASSERT_LT(control.plugin_index, info.num_params);
      f.param_info(&p, control.plugin_index);
      EXPECT_STREQ(p.name, control.plugin_name);
      EXPECT_EQ(p.type, F0R_PARAM_DOUBLE);
      char upper[32];
      vornel_shortest(control.upper, upper, sizeof upper);
      EXPECT_NE(std::strstr(p.explanation, (std::string("p in 0..1 for p x ") + upper).c_str()), nullptr)
          << p.explanation;
      ++described[static_cast<size_t>(control.plugin_index)];
    }
  EXPECT_EQ(index + 1, VORNEL_PLUGIN_LOOK_INDEX + VORNEL_PLUGIN_LOOK_PARAM_COUNT) << "the looks' fill their range";
  EXPECT_EQ(vornel_param_find(VORNEL_PARAM_KEEP_LEVELS)->plugin_index, index + 1) << "keep levels after the looks";
  EXPECT_EQ(vornel_param_find(VORNEL_PARAM_MOTION_GUARD)->plugin_index, index + 2) << "the motion guard after it";
  for (int i = 0; i < info.num_params; ++i) EXPECT_EQ(described[static_cast<size_t>(i)], 1) << "index " << i;
}

// The eight coefficients an instance holds, read through their real-unit doubles.
VornelCoefficients held_coefficients(Frei0r& f, f0r_instance_t inst) {
  VornelCoefficients c;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    *vornel_coefficient_at(&c, i) = f.get_double(inst, vornel_param_coefficient(i)->plugin_real_index);
  return c;
}

std::string setting_text(const VornelCoefficients& c) {
  char text[400];
  return vornel_setting_format(&c, text, sizeof text) ? text : "?";
}

// A look chosen sets the coefficients from its controls; a control of the chosen look sets
// them again when it changes, one of another look only keeps its value for when that look is
// chosen; "none" leaves the coefficients as they are, and any other word changes nothing; a
// coefficient set afterwards stands until the look or its controls change again.
TEST(Frei0r, ALookAndItsControlsSetTheCoefficients) {
  Frei0r& f = plugin();
  const VornelLookControl* half_life = vornel_look_control_find("trail", nullptr);
  const VornelLookControl* strength = vornel_look_control_find("strength", nullptr);
  const VornelLookControl* feedback = vornel_look_control_find("echo_feedback", nullptr);
  const VornelLookControl* denoise = vornel_look_control_find("denoise", nullptr);
  ASSERT_TRUE(half_life && strength && feedback && denoise);
  auto look = [](const char* id, std::vector<double> values) {
    VornelCoefficients c = vornel_coefficients_default();
    EXPECT_TRUE(vornel_look_coefficients(vornel_look_find(id), values.data(), &c));
    return setting_text(c);
  };
  const std::string identity = setting_text(vornel_coefficients_default());
  f0r_instance_t inst = f.construct(8, 8);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(f.get_string(inst, VORNEL_PLUGIN_LOOK_INDEX), "none");
  EXPECT_DOUBLE_EQ(f.get_double(inst, half_life->plugin_index), 3.0 / 120);
  f.set_double(inst, half_life->plugin_index, 8.0 / 120);  // no look chosen: the value is kept
  EXPECT_EQ(setting_text(held_coefficients(f, inst)), identity);
  const struct {
    const char* look;  // the word set, or null for a double
    int index;
    double value;
    std::string want;
  } steps[] = {
      {"trail", 0, 0, look("trail", {8, 1})},
      {nullptr, strength->plugin_index, 0.5, look("trail", {8, 0.5})},
      {nullptr, half_life->plugin_index, 20.0 / 120, look("trail", {20, 0.5})},
      {nullptr, half_life->plugin_index, 0.001, look("trail", {0.5, 0.5})},  // held to the lower bound
      {nullptr, feedback->plugin_index, 0.8 / 0.9, look("trail", {0.5, 0.5})},  // another look's control
      {"echo", 0, 0, look("echo", {3, 0.8})},
      {"unknown", 0, 0, look("echo", {3, 0.8})},
      {"none", 0, 0, look("echo", {3, 0.8})},
      {nullptr, feedback->plugin_index, 0.5, look("echo", {3, 0.8})},
      {"denoise", 0, 0, look("denoise", {0.5})},
      {nullptr, denoise->plugin_index, 2.0, look("denoise", {1})},  // held to 0..1
      {nullptr, vornel_param_coefficient(5)->plugin_real_index, -0.5, ""},  // b1 by hand stands
      {nullptr, denoise->plugin_index, 0.25, look("denoise", {0.25})},
  };
  for (const auto& step : steps) {
    if (step.look != nullptr) {
      f.set_string(inst, step.look, VORNEL_PLUGIN_LOOK_INDEX);
    } else {
      f.set_double(inst, step.index, step.value);
      const VornelLookControl* k = vornel_look_control_at_plugin(step.index, nullptr);
      if (k != nullptr) {  // what it holds, in the bounds
        EXPECT_DOUBLE_EQ(f.get_double(inst, step.index), vornel_look_to_unit(k, vornel_look_from_unit(k, step.value)));
      }
    }
    const std::string got = setting_text(held_coefficients(f, inst));
    if (step.want.empty())
      EXPECT_NE(got.find("b1:-0.5 "), std::string::npos) << got;
    else
      EXPECT_EQ(got, step.want) << (step.look ? step.look : std::to_string(step.index));
  }
  EXPECT_EQ(f.get_string(inst, VORNEL_PLUGIN_LOOK_INDEX), "denoise");
  f.destruct(inst);
  // The string takes a look by its word too.
  inst = f.construct(8, 8);
  f.set_string(inst, "trail:8:0.9");
  EXPECT_EQ(setting_text(held_coefficients(f, inst)), look("trail", {8, 0.9}));
  f.destruct(inst);
}

TEST(Frei0r, MapsAndClampsTheDoubles) {
  Frei0r& f = plugin();
  f0r_instance_t inst = f.construct(16, 8);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(f.get_double(inst, 0), 1.0);                                 // record on
  const double defaults[] = {0.55, 0.5, 0.5, 0.5, 0.55, 0.5, 0.5, 0.5};  // a0 = b0 = 1
  for (int i = 1; i <= 8; ++i) EXPECT_DOUBLE_EQ(f.get_double(inst, i), defaults[i - 1]) << i;
  const struct {
    double set, get;
  } cases[] = {{0.6, 0.6}, {0.0, 0.0}, {1.0, 1.0}, {1.7, 1.0}, {-3, 0.0}, {0.5125, 0.5125}};
  for (const auto& c : cases) {
    f.set_double(inst, 2, c.set);
    EXPECT_DOUBLE_EQ(f.get_double(inst, 2), c.get) << c.set;
  }
  f.set_double(inst, 2, std::nan(""));
  EXPECT_DOUBLE_EQ(f.get_double(inst, 2), 0.5125) << "not a number is ignored";
  f.set_double(inst, 0, 0.0);
  EXPECT_EQ(f.get_double(inst, 0), 0.0);
  f.destruct(inst);
}

// The setting text in real units, with ":" (which MLT passes through) and with "=" (today's
// form, where the host passes it through) alike.
TEST(Frei0r, TheStringFormTakesRealUnitsAndIgnoresAnythingMalformed) {
  Frei0r& f = plugin();
  for (const char* mark : {":", "="}) {
    SCOPED_TRACE(mark);
    auto text = [&](std::string t) {
      for (char& ch : t)
        if (ch == '=') ch = mark[0];
      return t;
    };
    f0r_instance_t inst = f.construct(16, 8);
    const std::string good = text("a0=0.2 b1=-0.8");
    f.set_string(inst, good.c_str());
    EXPECT_DOUBLE_EQ(f.get_double(inst, 1), (0.2 + 10) / 20);
    EXPECT_DOUBLE_EQ(f.get_double(inst, 6), (-0.8 + 10) / 20);
    EXPECT_DOUBLE_EQ(f.get_double(inst, 13), 0.2) << "the real-unit double";
    EXPECT_DOUBLE_EQ(f.get_double(inst, 18), -0.8);
    EXPECT_EQ(f.get_string(inst), good);
    const std::string too_long(300, 'a');
    for (std::string bad : {"", "   ", "a0=", "a0=abc", "q=1", "a0=11", "a0=-10.5", "trailz", "a0=1 b1", "a0=1e999",
                            "lowpass=1.5", "lowpass=1e-200", "a0=nan", "a0:=1", too_long.c_str()}) {
      bad = text(bad);
      f.set_string(inst, bad.c_str());
      EXPECT_DOUBLE_EQ(f.get_double(inst, 1), (0.2 + 10) / 20) << "\"" << bad << "\" changed a0";
      EXPECT_DOUBLE_EQ(f.get_double(inst, 6), (-0.8 + 10) / 20) << "\"" << bad << "\" changed b1";
      EXPECT_EQ(f.get_string(inst), good);
    }
    f.set_string(inst, text("trails a3=0.5").c_str());
    EXPECT_DOUBLE_EQ(f.get_double(inst, 1), (0.25 + 10) / 20);
    EXPECT_DOUBLE_EQ(f.get_double(inst, 4), (0.5 + 10) / 20);
    EXPECT_DOUBLE_EQ(f.get_double(inst, 6), (-0.75 + 10) / 20);
    f.set_string(inst, text("lowpass=0.2").c_str());
    EXPECT_NEAR(f.get_double(inst, 6), (-1.76004183 + 10) / 20, 1e-8);
    f.destruct(inst);
  }
}

// The setting text has a point before the fraction under every locale: a host whose numbers
// are German (a comma) still gets a0 0.25 and b1 -0.75 from "a0:0.25 b1:-0.75", and the same
// frames as from the trails preset, which has those coefficients.
TEST(Frei0r, TheStringFormReadsAPointUnderAGermanLocale) {
  Frei0r& f = plugin();
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr || std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
    std::setlocale(LC_ALL, saved.c_str());
    GTEST_SKIP() << "no de_DE.UTF-8 locale (Debian: locales-all)";
  }
  f0r_instance_t text = f.construct(8, 4), preset = f.construct(8, 4);
  f.set_string(text, "a0:0.25 b1:-0.75");
  f.set_string(preset, "trails");
  EXPECT_EQ(f.get_double(text, 13), 0.25);
  EXPECT_EQ(f.get_double(text, 18), -0.75);
  EXPECT_EQ(f.get_string(text), "a0:0.25 b1:-0.75");
  std::vector<uint32_t> in(32), a(32), b(32);
  for (int step = 0; step < 6; ++step) {
    for (size_t p = 0; p < in.size(); ++p)
      in[p] = 0xFF000000u | static_cast<uint32_t>((p * 37 + step * 91) % 256) * 0x010101u;
    f.update(text, step * 0.04, in.data(), a.data());
    f.update(preset, step * 0.04, in.data(), b.data());
    EXPECT_EQ(a, b) << "step " << step;
  }
  f.destruct(text);
  f.destruct(preset);
  std::setlocale(LC_ALL, saved.c_str());
}

// The real-unit doubles take the coefficient as given, clamped to its bounds. A parameter
// takes effect when its value changes: a host that sets every parameter at once (GStreamer at
// construction, MLT on every frame) leaves the ones at their defaults without effect, so they
// do not undo the string or each other.
TEST(Frei0r, RealDoublesAndEveryFormTakeEffectWhenTheyChange) {
  Frei0r& f = plugin();
  f0r_instance_t inst = f.construct(16, 8);
  const struct {
    double set, get;
  } cases[] = {{0.25, 0.25}, {-0.75, -0.75}, {10, 10}, {12.5, 10}, {-30, -10}, {0, 0}};
  for (const auto& c : cases) {
    f.set_double(inst, 14, c.set);  // a1_real
    EXPECT_DOUBLE_EQ(f.get_double(inst, 14), c.get) << c.set;
    EXPECT_DOUBLE_EQ(f.get_double(inst, 2), (c.get + 10) / 20) << "the same coefficient in 0..1";
  }
  f.set_double(inst, 14, std::nan(""));
  EXPECT_DOUBLE_EQ(f.get_double(inst, 14), 0) << "not a number is ignored";
  // Everything set in index order, as GStreamer does at construction: the string "trails"
  // stands, because the doubles around it keep their defaults.
  f0r_instance_t all = f.construct(16, 8);
  for (int i = 1; i <= 8; ++i) f.set_double(all, i, f.get_double(all, i));
  f.set_string(all, "trails");
  for (int i = 13; i <= 20; ++i) f.set_double(all, i, i == 13 || i == 17 ? 1.0 : 0.0);
  EXPECT_DOUBLE_EQ(f.get_double(all, 13), 0.25);
  EXPECT_DOUBLE_EQ(f.get_double(all, 18), -0.75);
  // Set again with the same values, as MLT does on the next frame: nothing changes. A changed
  // double then takes effect over the string.
  for (int frame = 0; frame < 2; ++frame) {
    f.set_string(all, "trails");
    f.set_double(all, 13, frame == 0 ? 1.0 : 0.5);
  }
  EXPECT_DOUBLE_EQ(f.get_double(all, 13), 0.5);
  EXPECT_DOUBLE_EQ(f.get_double(all, 18), -0.75);
  f.destruct(all);
  f.destruct(inst);
}

// Odd sizes, buffers that are not vector-aligned, and one buffer for input and output: the
// colour bytes are the module's (the harness run on the same frames), the alpha the input's.
TEST(Frei0r, UpdatesEqualTheModuleAndKeepTheAlpha) {
  Frei0r& f = plugin();
  std::mt19937 rng(5);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{13, 7}, {1, 1}, {97, 3}, {64, 48}}) {
    for (bool in_place : {false, true}) {
      f0r_instance_t inst = f.construct_cold(static_cast<unsigned>(w), static_cast<unsigned>(h));
      ASSERT_NE(inst, nullptr);
      f.set_string(inst, "a0=0.4 a1=0.3 b1=-0.3");
      FilterRig rig;
      rig.set(in_a0, 0.4);
      rig.set(in_a1, 0.3);
      rig.set(in_b1, -0.3);
      const size_t n = static_cast<size_t>(w) * h;
      std::vector<uint32_t> in_store(n + 1), out_store(n + 1);
      uint32_t* in = in_store.data() + 1;  // 4-byte aligned, not 8 or more
      uint32_t* out = in_place ? in : out_store.data() + 1;
      for (int step = 0; step < 9; ++step) {
        for (size_t p = 0; p < n; ++p) in[p] = static_cast<uint32_t>(rng());
        const std::vector<uint32_t> input(in, in + n);
        const std::vector<uint32_t> want = rig.step(w, h, input);
        if (step % 2) {
          f.update(inst, step, in, out);
        } else {
          f.update2(inst, step, in, nullptr, nullptr, out);
        }
        for (size_t p = 0; p < n; ++p) {
          ASSERT_EQ(out[p] & 0x00FFFFFFu, want[p]) << w << "x" << h << " step " << step << " pixel " << p;
          ASSERT_EQ(out[p] >> 24, input[p] >> 24) << "alpha, " << w << "x" << h << (in_place ? " in place" : "");
        }
      }
      f.destruct(inst);
    }
  }
  EXPECT_EQ(f.construct(0, 5), nullptr);
  EXPECT_EQ(f.construct(1u << 15, 1u << 15), nullptr);
}

// The motion guard, parameter 29 as a double p for the threshold p x 255 rounded to a whole
// level: each frame of a guarded instance is the model's guard of its input over the frame of
// an instance without it, in both forms of the filter, and p = 0 is off.
TEST(Frei0r, TheMotionGuardIsTheModelsGuardOverTheUnguardedFrames) {
  Frei0r& f = plugin();
  const VornelParam& guard = *vornel_param_find(VORNEL_PARAM_MOTION_GUARD);
  const int index = guard.plugin_index;
  const struct {
    double p;
    int threshold;
  } cases[] = {{24.0 / 255, 24}, {0.0941, 24}, {0.5 / 255, 1}, {0.49 / 255, 0}, {1, 255}, {0, 0}};
  const int w = 29, h = 3;
  const size_t n = static_cast<size_t>(w) * h;
  for (bool keep_levels : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(keep_levels ? "keep levels" : "engine") + ", p " + std::to_string(c.p));
      f0r_instance_t plain = f.construct(w, h), guarded = f.construct(w, h);
      ASSERT_NE(plain, nullptr);
      ASSERT_NE(guarded, nullptr);
      for (f0r_instance_t inst : {plain, guarded}) {
        f.set_string(inst, "trails");
        f.set_double(inst, vornel_param_find(VORNEL_PARAM_KEEP_LEVELS)->plugin_index, keep_levels ? 1.0 : 0.0);
      }
      f.set_double(guarded, index, c.p);
      EXPECT_EQ(vornel_param_from_unit(&guard, f.get_double(guarded, index)), c.threshold);
      std::mt19937 rng(static_cast<unsigned>(c.threshold + 1));
      size_t from_input = 0;
      for (int step = 0; step < 8; ++step) {
        // A still background, noise of a few levels, and a block that moves by 4 pixels a frame.
        std::vector<uint32_t> in(n);
        for (size_t i = 0; i < n; ++i) {
          const int x = static_cast<int>(i % w);
          const uint32_t level = (x >= 4 * step && x < 4 * step + 6) ? 230u : 60u + rng() % 8;
          in[i] = level * 0x010101u | 0xff000000u;
        }
        std::vector<uint32_t> a(n), b(n);
        f.update(plain, step, in.data(), a.data());
        f.update(guarded, step, in.data(), b.data());
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(b[i], vornel::test_support::guard_model(in[i], a[i], c.threshold)) << "step " << step << " pixel " << i;
          from_input += (b[i] != a[i]);
        }
      }
      EXPECT_EQ(from_input > 0, c.threshold > 0 && c.threshold < 170) << "the moving block follows the input";
      f.destruct(plain);
      f.destruct(guarded);
    }
  }
}

// Time going backwards, or jumping ahead by more than thirty frame intervals (about a second),
// restarts the histories (a seek or a cut in an editor); steady time, a small jitter, a
// repeated time or a few dropped frames do not; with "seek restart" off nothing restarts. A
// repeated time is the frame before it asked for again, so it comes after the warm-up here,
// where the identity filter shows the frame at hand.
TEST(Frei0r, SeeksRestartTheHistories) {
  Frei0r& f = plugin();
  const int w = 4, h = 2, n = w * h;
  auto frames = [](std::initializer_list<int> numbers, double interval) {
    std::vector<double> t;
    for (int k : numbers) t.push_back(k * interval);
    return t;
  };
  const struct {
    const char* name;
    std::vector<double> times;
    bool seek_restart;
    int restart_at;  // the step after which the output is black again for four steps; -1: never
  } cases[] = {
      {"steady", {0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.24, 0.28, 0.32, 0.36}, true, -1},
      {"jitter and a repeat", {0, 0.04, 0.09, 0.12, 0.16, 0.18, 0.18, 0.24, 0.29, 0.32}, true, -1},
      {"dropped frames", frames({0, 1, 2, 4, 5, 6, 9, 10, 11, 13, 14, 15}, 0.03125), true, -1},
      {"a jump of 30 intervals", frames({0, 1, 2, 3, 4, 5, 35, 36, 37, 38, 39}, 0.03125), true, -1},
      {"a jump of 31 intervals", frames({0, 1, 2, 3, 4, 5, 36, 37, 38, 39, 40}, 0.03125), true, 6},
      {"backwards", {0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.04, 0.08, 0.12, 0.16, 0.2}, true, 6},
      {"a jump ahead", {0, 0.04, 0.08, 0.12, 0.16, 0.2, 5.0, 5.04, 5.08, 5.12, 5.16}, true, 6},
      {"milliseconds, as ffmpeg passes them", {0, 40, 80, 120, 160, 200, 40, 80, 120, 160, 200}, true, 6},
      {"a jump in milliseconds", frames({0, 1, 2, 3, 4, 5, 105, 106, 107, 108, 109}, 40), true, 6},
      {"backwards, restart off", {0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.04, 0.08, 0.12, 0.16, 0.2}, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f0r_instance_t inst = f.construct_cold(w, h);
    f.set_double(inst, 10, c.seek_restart ? 1.0 : 0.0);
    std::vector<uint32_t> in(n), out(n);
    for (size_t step = 0; step < c.times.size(); ++step) {
      for (int p = 0; p < n; ++p) in[p] = 0xFF000000u | static_cast<uint32_t>(step * 20 + 10) * 0x010101u;
      f.update(inst, c.times[step], in.data(), out.data());
      const bool black = step < 4 || (c.restart_at >= 0 && static_cast<int>(step) >= c.restart_at &&
                                      static_cast<int>(step) < c.restart_at + 4);
      EXPECT_EQ(out[0] & 0x00FFFFFFu, black ? 0u : in[0] & 0x00FFFFFFu) << "step " << step;
    }
    f.destruct(inst);
  }
}

// With "warm start" (the default) a filter of gain 1 at DC starts at its steady state: trails
// on a flat 125 give 125 from the first frame, where the engine's warm-up gives four black
// frames and then fades in (16, 43, 63, 79, ...). After a seek it starts warm again.
TEST(Frei0r, AWarmStartBeginsAtTheSteadyState) {
  Frei0r& f = plugin();
  const int n = 6 * 4;
  std::vector<uint32_t> in(n, 0xFF7D7D7Du), out(n);
  f0r_instance_t warm = f.construct(6, 4);
  f0r_instance_t cold = f.construct_cold(6, 4);
  EXPECT_EQ(f.get_double(warm, 11), 1.0) << "on by default";
  for (f0r_instance_t inst : {warm, cold}) f.set_string(inst, "trails");
  const uint32_t cold_start[] = {0, 0, 0, 0, 31, 54, 71, 84};
  for (int step = 0; step < 8; ++step) {
    f.update(warm, step * 0.04, in.data(), out.data());
    for (uint32_t p : out) ASSERT_EQ(p & 0x00FFFFFFu, 0x7D7D7Du) << "warm, step " << step;
    f.update(cold, step * 0.04, in.data(), out.data());
    EXPECT_EQ(out[0] & 0xFFu, cold_start[step]) << "cold, step " << step;
  }
  f.update(warm, 0.0, in.data(), out.data());  // a seek back
  EXPECT_EQ(out[0] & 0x00FFFFFFu, 0x7D7D7Du) << "warm again after a restart";
  f.destruct(warm);
  f.destruct(cold);
}

// "alpha": keep puts the input's alpha back; filter runs it through the same recursion, so a
// moving shape on a transparent layer leaves its trail in the alpha too. The filtered alpha
// equals the module run on the alpha as a colour channel, at sizes that are not a multiple of
// three pixels and in place too.
TEST(Frei0r, AlphaIsKeptOrFiltered) {
  Frei0r& f = plugin();
  std::mt19937 rng(9);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{7, 5}, {1, 1}, {16, 2}}) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << (in_place ? " in place" : ""));
      const size_t n = static_cast<size_t>(w) * h;
      f0r_instance_t inst = f.construct_cold(w, h);
      f.set_string(inst, "a0=0.4 b1=-0.6");
      EXPECT_EQ(f.get_string(inst, 12), "keep");
      f.set_string(inst, "filter", 12);
      EXPECT_EQ(f.get_string(inst, 12), "filter");
      f.set_string(inst, "sideways", 12);
      EXPECT_EQ(f.get_string(inst, 12), "filter") << "an unknown value changes nothing";
      FilterRig colour, alpha;
      for (FilterRig* r : {&colour, &alpha}) r->set(in_a0, 0.4), r->set(in_b1, -0.6);
      std::vector<uint32_t> in_store(n), out_store(n);
      for (int step = 0; step < 10; ++step) {
        for (uint32_t& p : in_store) p = static_cast<uint32_t>(rng());
        const std::vector<uint32_t> input = in_store;
        std::vector<uint32_t> alpha_in(n);
        for (size_t p = 0; p < n; ++p) alpha_in[p] = input[p] >> 24;
        const std::vector<uint32_t> want_colour = colour.step(w, h, input);
        const std::vector<uint32_t> want_alpha = alpha.step(w, h, alpha_in);
        uint32_t* out = in_place ? in_store.data() : out_store.data();
        f.update(inst, step, in_store.data(), out);
        for (size_t p = 0; p < n; ++p) {
          ASSERT_EQ(out[p] & 0x00FFFFFFu, want_colour[p]) << "step " << step << " pixel " << p;
          ASSERT_EQ(out[p] >> 24, want_alpha[p] & 0xFFu) << "alpha, step " << step << " pixel " << p;
        }
      }
      f.set_string(inst, "keep", 12);
      for (uint32_t& p : in_store) p = static_cast<uint32_t>(rng());
      const std::vector<uint32_t> input = in_store;
      f.update(inst, 10, in_store.data(), in_place ? in_store.data() : out_store.data());
      const uint32_t* out = in_place ? in_store.data() : out_store.data();
      for (size_t p = 0; p < n; ++p) ASSERT_EQ(out[p] >> 24, input[p] >> 24) << "kept, pixel " << p;
      f.destruct(inst);
    }
  }
}

// Alpha switched to "filter" mid-clip starts its state as the colours started: primed with
// the frame at hand when warm, so an opaque layer stays opaque; cold, it warms up as the
// engine does (four frames of alpha 0). Switched off and on again, it starts afresh.
TEST(Frei0r, AlphaSwitchedToFilterMidClipStartsAsTheColoursDid) {
  Frei0r& f = plugin();
  for (bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    f0r_instance_t inst = warm ? f.construct(5, 3) : f.construct_cold(5, 3);
    f.set_string(inst, "trails");
    std::vector<uint32_t> in(15, 0xFF505050u), out(15);
    int step = 0;
    for (; step < 6; ++step) f.update(inst, step * 0.04, in.data(), out.data());
    for (int round = 0; round < 2; ++round) {
      f.set_string(inst, "filter", 12);
      for (int k = 0; k < 6; ++k, ++step) {
        f.update(inst, step * 0.04, in.data(), out.data());
        const uint32_t want = warm || k >= 4 ? 0xFFu : 0u;
        if (!warm && k >= 4) {
          EXPECT_GT(out[0] >> 24, 0u) << "cold, fading in from black, frame " << k;
          EXPECT_LT(out[0] >> 24, 0xFFu) << "cold, fading in from black, frame " << k;
        } else {
          EXPECT_EQ(out[0] >> 24, want) << "round " << round << ", frame " << k << " after the switch";
        }
        EXPECT_EQ(out[0] & 0x00FFFFFFu, warm ? 0x505050u : out[0] & 0x00FFFFFFu);
      }
      f.set_string(inst, "keep", 12);
      f.update(inst, step * 0.04, in.data(), out.data());
      ++step;
      EXPECT_EQ(out[0] >> 24, 0xFFu);
    }
    f.destruct(inst);
  }
}

// One instance filters one frame at a time. Two threads calling f0r_update on one instance
// at once (MLT's slices) must not race the histories: a call that comes while another runs
// passes its input through unfiltered. Here the filter maps the steady input to black (the
// motion preset, warm), so a passed-through frame is seen as the input itself.
TEST(Frei0r, ACallWhileAnotherRunsPassesThrough) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two cores to overlap two calls";
  Frei0r& f = plugin();
  const unsigned w = 1024, h = 512;
  f0r_instance_t inst = f.construct(w, h);
  f.set_string(inst, "motion");  // a steady input gives black
  const std::vector<uint32_t> in(static_cast<size_t>(w) * h, 0xFF808080u);
  std::atomic<bool> passed_through{false}, stop{false};
  std::atomic<int> wrong{0};
  auto worker = [&] {
    std::vector<uint32_t> out(in.size());
    for (int k = 0; k < 2000 && !stop; ++k) {
      f.update(inst, 0, in.data(), out.data());
      if (out == in) {
        passed_through = true;
        stop = true;
      } else if ((out[0] & 0x00FFFFFFu) != 0) {
        ++wrong;
      }
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_TRUE(passed_through) << "the calls never overlapped";
  EXPECT_EQ(wrong, 0) << "a filtered frame was neither the filter's nor the input";
  f.destruct(inst);
}

// An index outside the plug-in's parameters (0..20) is no parameter: f0r_get_param_info leaves
// the description as it was, f0r_set_param_value changes nothing (a value of every kind: a
// double and a bool 0, a string), and f0r_get_param_value writes nothing. -1 is where the
// table marks a parameter without a real-unit double, and must not reach record.
TEST(Frei0r, AnIndexOutsideTheParametersIsNoParameter) {
  Frei0r& f = plugin();
  f0r_instance_t inst = f.construct(4, 2);
  ASSERT_NE(inst, nullptr);
  f.set_string(inst, "a0:0.3 b1:-0.6");
  f.set_string(inst, "filter", 12);
  // Every parameter's value, as a double or as its string's text.
  auto values = [&] {
    std::vector<std::string> v;
    for (int i = 0; i < VORNEL_PLUGIN_PARAM_COUNT; ++i) {
      f0r_param_info_t info{};
      f.param_info(&info, i);
      v.push_back(info.type == F0R_PARAM_STRING ? f.get_string(inst, i) : std::to_string(f.get_double(inst, i)));
    }
    return v;
  };
  const std::vector<std::string> before = values();
  const char sentinel_text[] = "untouched";
  for (int index : {-1, -2, VORNEL_PLUGIN_PARAM_COUNT, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(index);
    f0r_param_info_t info{sentinel_text, -7, sentinel_text};
    f.param_info(&info, index);
    EXPECT_EQ(info.name, sentinel_text);
    EXPECT_EQ(info.type, -7);
    EXPECT_EQ(info.explanation, sentinel_text);

    double zero = 0;
    f.set(inst, &zero, index);
    f.set_string(inst, "a0:5", index);
    f.set_string(inst, "keep", index);
    EXPECT_EQ(values(), before) << "a parameter changed";

    double got = -123.5;
    f.get_value(inst, &got, index);
    EXPECT_EQ(got, -123.5);
    f0r_param_string text = const_cast<char*>(sentinel_text);
    f.get_value(inst, &text, index);
    EXPECT_EQ(text, sentinel_text);
  }
  f.destruct(inst);
}

// A frame asked for again is the same frame: an editor (Kdenlive, Shotcut) shows its paused
// frame again at the same time after each change of a parameter. A red bar moves on black (on
// a half-transparent layer) under an a0/b1 trail, frames at n/25 s. At frame 25, four renders
// with a0 edited (0.05, 0.051, 0.052, 0.053; by the string or by the real double) each give
// the frame that a0 would have given there, and with the saved a0 put back the frame is the
// straight render's frame 25 byte for byte, and frame 26 follows as in the straight render.
// With the alpha kept and filtered, warm and cold, and with one buffer for input and output.
TEST(Frei0r, AFrameAskedForAgainIsTheSameFrame) {
  Frei0r& f = plugin();
  const int w = 40, h = 6, n = w * h, paused = 25;
  auto clip = [&](int frame) {
    std::vector<uint32_t> in(n, 0x40000000u);
    for (int y = 1; y < h - 1; ++y)
      for (int x = 0; x < 4; ++x) in[static_cast<size_t>(y * w + (frame + x) % w)] = 0xFFFF0000u;
    return in;
  };
  auto at = [](int frame) { return frame / 25.0; };
  auto text = [](double a0) { return "a0:" + std::to_string(a0) + " b1:-0.95"; };
  const double edits[] = {0.05, 0.051, 0.052, 0.053};
  for (bool by_string : {true, false}) {
    for (const char* alpha : {"keep", "filter"}) {
      for (bool warm : {true, false}) {
        for (bool in_place : {false, true}) {
          SCOPED_TRACE(testing::Message() << (by_string ? "string" : "real double") << ", alpha " << alpha
                                          << (warm ? ", warm" : ", cold") << (in_place ? ", in place" : ""));
          auto open = [&] {
            f0r_instance_t inst = warm ? f.construct(w, h) : f.construct_cold(w, h);
            f.set_string(inst, text(0.05).c_str());
            f.set_string(inst, alpha, 12);
            return inst;
          };
          auto set_a0 = [&](f0r_instance_t inst, double a0) {
            if (by_string) {
              f.set_string(inst, text(a0).c_str());
            } else {
              f.set_double(inst, 13, a0);
            }
          };
          auto render = [&](f0r_instance_t inst, int frame) {
            std::vector<uint32_t> in = clip(frame), out(n);
            f.update(inst, at(frame), in.data(), in_place ? in.data() : out.data());
            return in_place ? in : out;
          };
          // The straight render, and for each edit the render that took it at the paused frame.
          f0r_instance_t straight = open();
          std::vector<std::vector<uint32_t>> want;
          for (int frame = 0; frame <= paused + 1; ++frame) want.push_back(render(straight, frame));
          std::vector<std::vector<uint32_t>> edited;
          for (double a0 : edits) {
            f0r_instance_t other = open();
            for (int frame = 0; frame < paused; ++frame) render(other, frame);
            set_a0(other, a0);
            edited.push_back(render(other, paused));
            f.destruct(other);
          }
          ASSERT_NE(edited[0], edited[3]) << "the edits change the frame";
          ASSERT_NE(want[paused], clip(paused)) << "the trail filters the frame";

          f0r_instance_t inst = open();
          for (int frame = 0; frame <= paused; ++frame) ASSERT_EQ(render(inst, frame), want[frame]) << frame;
          for (size_t e = 0; e < std::size(edits); ++e) {
            set_a0(inst, edits[e]);
            EXPECT_EQ(render(inst, paused), edited[e]) << "a0 " << edits[e];
          }
          set_a0(inst, 0.05);
          EXPECT_EQ(render(inst, paused), want[paused]) << "the saved a0 put back";
          EXPECT_EQ(render(inst, paused + 1), want[paused + 1]) << "the next frame";
          f.destruct(inst);
          f.destruct(straight);
        }
      }
    }
  }
}

// The Kdenlive effect description as Kdenlive reads it. Kdenlive's parameter model knows min,
// max, factor and decimals and no offset: what it shows is the stored (MLT) value times the
// factor, and what it stores is the shown value divided by the factor. An offset attribute is
// ignored by Kdenlive, so a description that relies on one shows and stores wrong values.
struct KdenliveParameter {
  std::string type, name;
  double factor = 1, min = 0, max = 0;
  int decimals = 0;
  bool has_offset = false;
  std::string default_value, paramlist;
  double shown(double stored) const { return stored * factor; }
  double stored(double shown) const { return shown / factor; }
};
std::vector<KdenliveParameter> kdenlive_parameters(std::string* tag) {
  tinyxml2::XMLDocument doc;
  EXPECT_EQ(doc.LoadFile(VORNEL_KDENLIVE_XML), tinyxml2::XML_SUCCESS) << VORNEL_KDENLIVE_XML;
  const tinyxml2::XMLElement* effect = doc.FirstChildElement("effect");
  std::vector<KdenliveParameter> out;
  if (effect == nullptr) return out;
  *tag = effect->Attribute("tag") ? effect->Attribute("tag") : "";
  for (const auto* e = effect->FirstChildElement("parameter"); e; e = e->NextSiblingElement("parameter")) {
    KdenliveParameter p;
    p.type = e->Attribute("type") ? e->Attribute("type") : "";
    p.name = e->Attribute("name") ? e->Attribute("name") : "";
    p.factor = e->DoubleAttribute("factor", 1);
    p.has_offset = e->Attribute("offset") != nullptr;
    p.min = e->DoubleAttribute("min", 0);
    p.max = e->DoubleAttribute("max", 0);
    p.decimals = e->IntAttribute("decimals", 0);
    p.default_value = e->Attribute("default") ? e->Attribute("default") : "";
    p.paramlist = e->Attribute("paramlist") ? e->Attribute("paramlist") : "";
    out.push_back(p);
  }
  return out;
}

// The description against the parameter table and the plug-in: every table parameter once,
// by the plug-in index Kdenlive must use for it (the real-unit double for a coefficient),
// keyframeable coefficients whose shown bounds and default are the table's, and values that,
// stored by Kdenlive's rule and set into the plug-in, give the coefficient that was shown.
// No control that overrides others (the string, the 0..1 doubles), and MLT kept to one slice.
TEST(Frei0r, TheKdenliveDescriptionFollowsTheTableByKdenlivesRule) {
  Frei0r& f = plugin();
  std::string tag;
  const auto params = kdenlive_parameters(&tag);
  EXPECT_EQ(tag, "frei0r.quivelle");
  std::map<std::string, const KdenliveParameter*> by_name;
  for (const KdenliveParameter& k : params) EXPECT_TRUE(by_name.emplace(k.name, &k).second) << "twice: " << k.name;
  ASSERT_TRUE(by_name.count("threads"));
  EXPECT_EQ(by_name["threads"]->type, "fixed");
  EXPECT_EQ(by_name["threads"]->default_value, "1");
  size_t described = 1;
  for (int t = 0; t < kVornelParamCount; ++t) {
    const VornelParam& param = kVornelParams[t];
    SCOPED_TRACE(param.id);
    const bool number = param.kind == VORNEL_PARAM_NUMBER;
    const int index = number ? param.plugin_real_index : param.plugin_index;
    EXPECT_FALSE(by_name.count(std::to_string(param.plugin_index)) && number) << "the 0..1 double is not shown";
    ASSERT_TRUE(by_name.count(std::to_string(index))) << "index " << index;
    const KdenliveParameter& k = *by_name[std::to_string(index)];
    ++described;
    EXPECT_FALSE(k.has_offset) << "Kdenlive has no offset";
    f0r_instance_t inst = f.construct(8, 8);
    if (param.kind == VORNEL_PARAM_SWITCH) {
      EXPECT_EQ(k.type, "bool");
      EXPECT_EQ(std::stod(k.default_value), param.default_value);
      EXPECT_EQ(std::stod(k.default_value), f.get_double(inst, index));
    } else if (param.kind == VORNEL_PARAM_LEVEL) {
      // Shown in levels, stored as the plug-in's p = level / upper (Kdenlive's factor, no offset).
      EXPECT_EQ(k.type, "animated");
      EXPECT_EQ(param.lower, 0) << "Kdenlive's factor maps 0 to 0";
      EXPECT_EQ(k.min, param.lower);
      EXPECT_EQ(k.max, param.upper);
      EXPECT_EQ(k.factor, param.upper - param.lower);
      EXPECT_EQ(k.decimals, 0) << "whole levels";
      EXPECT_EQ(std::stod(k.default_value), param.default_value);
      EXPECT_EQ(vornel_param_from_unit(&param, f.get_double(inst, index)), param.default_value);
      // Every level, stored by Kdenlive's rule in full or as MLT writes a double ("%g", six
      // digits), reaches the plug-in as that level.
      for (int shown = 0; shown <= 255; ++shown) {
        char six[32];
        std::snprintf(six, sizeof six, "%g", k.stored(shown));
        for (double stored : {k.stored(shown), std::strtod(six, nullptr)}) {
          f0r_instance_t probe = f.construct(8, 8);
          f.set_double(probe, index, stored);
          EXPECT_EQ(vornel_param_from_unit(&param, f.get_double(probe, index)), shown) << "stored " << stored;
          f.destruct(probe);
        }
      }
    } else if (number) {
      EXPECT_EQ(k.type, "animated") << "keyframeable, as MLT animates frei0r doubles";
      EXPECT_EQ(k.min, param.lower);
      EXPECT_EQ(k.max, param.upper);
      EXPECT_LE(std::pow(10.0, -k.decimals), param.step) << "decimals show the table's step";
      EXPECT_DOUBLE_EQ(k.shown(std::stod(k.default_value)), param.default_value) << "the default as shown";
      const int c = vornel_coefficient_index(param.id);
      for (double shown : {k.min, -0.75, 0.0, 0.25, 1.0, 0.0181, k.max}) {
        f0r_instance_t probe = f.construct(8, 8);
        f.set_double(probe, index, k.stored(shown));
        f.set_double(probe, index, k.stored(shown) + 1);  // moved away and back, as a slider is
        f.set_double(probe, index, k.stored(shown));
        // The coefficient as the plug-in holds it, read through its 0..1 form.
        const double held = vornel_param_from_unit(&param, f.get_double(probe, param.plugin_index));
        EXPECT_NEAR(held, shown, 1e-12) << "shown " << shown << ", coefficient " << VORNEL_COEFFICIENT_NAMES[c];
        f.destruct(probe);
      }
    } else {
      EXPECT_EQ(k.type, "list");
      EXPECT_EQ(k.paramlist, param.choices);
      char word[32];
      EXPECT_EQ(k.default_value, vornel_param_choice_word(&param, static_cast<int>(param.default_value), word, 32));
      std::stringstream values(k.paramlist);
      for (std::string v; std::getline(values, v, ';');) {
        f0r_instance_t probe = f.construct(8, 8);
        f.set_string(probe, v.c_str(), index);
        EXPECT_EQ(f.get_string(probe, index), v) << v;
        f.destruct(probe);
      }
    }
    f.destruct(inst);
  }
  EXPECT_FALSE(by_name.count("9")) << "the string would override the sliders";
  EXPECT_EQ(described, params.size()) << "a parameter that is not in the table";
}

// The looks' effect whole, against the table of looks and the plug-in, by Kdenlive 22.12's
// rules (its source): found by a search that its name contains, after letters other than a-z
// and digits are dropped, ignoring case; shown values (default, min, max) divided by the factor
// when stored. Its parameters: one slice, the look (the first control, a new effect on the
// first look), each look's controls keyframeable in the table's order, then the switches and
// the alpha exactly as the coefficients' effect has them. A value shown and stored by
// Kdenlive's rule reaches the plug-in as that value.
TEST(Frei0r, TheKdenliveLooksEffectIsTheTableOfLooksWhole) {
  tinyxml2::XMLDocument doc, experts;
  ASSERT_EQ(doc.LoadFile(VORNEL_KDENLIVE_LOOKS_XML), tinyxml2::XML_SUCCESS) << VORNEL_KDENLIVE_LOOKS_XML;
  ASSERT_EQ(experts.LoadFile(VORNEL_KDENLIVE_XML), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* effect = doc.RootElement();
  ASSERT_STREQ(effect->Name(), "effect");
  EXPECT_STREQ(effect->Attribute("tag"), "frei0r.quivelle");
  EXPECT_STREQ(effect->Attribute("id"), "frei0r.quivelle_looks");
  EXPECT_STRNE(effect->Attribute("id"), experts.RootElement()->Attribute("id")) << "each effect its own id";
  EXPECT_EQ(effect->NextSiblingElement(), nullptr);
  std::string name = effect->FirstChildElement("name")->GetText();
  EXPECT_EQ(name, VORNEL_TITLE) << "the one name and description";
  EXPECT_EQ(std::string(experts.RootElement()->FirstChildElement("name")->GetText()), VORNEL_TITLE " (the coefficients)");
  std::string searched;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') searched += static_cast<char>(std::tolower(c));
  for (const char* word : {"trail", "echo", "denoise"}) EXPECT_NE(searched.find(word), std::string::npos) << word;
  ASSERT_NE(effect->FirstChildElement("description"), nullptr);

  std::vector<const tinyxml2::XMLElement*> params;
  for (const auto* e = effect->FirstChildElement("parameter"); e; e = e->NextSiblingElement("parameter")) params.push_back(e);
  size_t at = 0;
  ASSERT_GT(params.size(), 2u);
  EXPECT_STREQ(params[at]->Attribute("type"), "fixed");
  EXPECT_STREQ(params[at]->Attribute("name"), "threads");
  EXPECT_STREQ(params[at++]->Attribute("default"), "1");
  const tinyxml2::XMLElement* look = params[at++];
  EXPECT_STREQ(look->Attribute("type"), "list");
  EXPECT_EQ(std::string(look->Attribute("name")), std::to_string(VORNEL_PLUGIN_LOOK_INDEX));
  EXPECT_STREQ(look->Attribute("default"), kVornelLooks[0].id);
  std::string words = VORNEL_LOOK_NONE, labels = VORNEL_LOOK_NONE_LABEL;
  for (int i = 0; i < kVornelLookCount; ++i) words += std::string(";") + kVornelLooks[i].id, labels += std::string(",") + kVornelLooks[i].label;
  EXPECT_EQ(std::string(look->Attribute("paramlist")), words);
  EXPECT_EQ(std::string(look->FirstChildElement("paramlistdisplay")->GetText()), labels);
  Frei0r& f = plugin();
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) {
      const VornelLookControl& c = kVornelLooks[i].controls[k];
      SCOPED_TRACE(c.id);
      ASSERT_LT(at, params.size());
      const tinyxml2::XMLElement* e = params[at++];
      EXPECT_STREQ(e->Attribute("type"), "animated") << "keyframeable";
      EXPECT_EQ(std::string(e->Attribute("name")), std::to_string(c.plugin_index));
      EXPECT_EQ(e->DoubleAttribute("default"), c.default_value);
      EXPECT_EQ(e->DoubleAttribute("min"), c.lower);
      EXPECT_EQ(e->DoubleAttribute("max"), c.upper);
      EXPECT_EQ(e->DoubleAttribute("factor"), c.upper) << "the plug-in takes value / upper";
      EXPECT_EQ(e->Attribute("offset"), nullptr);
      EXPECT_LE(std::pow(10.0, -e->IntAttribute("decimals")), c.step);
      EXPECT_STREQ(e->FirstChildElement("name")->GetText(), c.label);
      std::string help = c.help;
      help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
      EXPECT_EQ(help.rfind(std::string(e->FirstChildElement("comment")->GetText()).substr(0, 20), 0), 0u) << help;
      for (double shown : {c.lower, c.default_value, c.upper}) {
        f0r_instance_t probe = f.construct(8, 8);
        f.set_string(probe, kVornelLooks[i].id, VORNEL_PLUGIN_LOOK_INDEX);
        f.set_double(probe, c.plugin_index, shown / e->DoubleAttribute("factor"));
        EXPECT_NEAR(vornel_look_from_unit(&c, f.get_double(probe, c.plugin_index)), shown, 1e-12);
        f.destruct(probe);
      }
    }
  // The rest: the switches and the alpha, each as the coefficients' effect has it.
  std::map<std::string, const tinyxml2::XMLElement*> expert;
  for (const auto* e = experts.RootElement()->FirstChildElement("parameter"); e; e = e->NextSiblingElement("parameter"))
    expert[e->Attribute("name")] = e;
  size_t rest = 0;
  for (int t = 0; t < kVornelParamCount; ++t) {
    const VornelParam& p = kVornelParams[t];
    if (p.kind == VORNEL_PARAM_NUMBER) continue;
    SCOPED_TRACE(p.id);
    ASSERT_LT(at, params.size());
    const tinyxml2::XMLElement* e = params[at++];
    ++rest;
    const tinyxml2::XMLElement* same = expert[e->Attribute("name")];
    ASSERT_NE(same, nullptr) << e->Attribute("name");
    EXPECT_EQ(std::string(e->Attribute("name")), std::to_string(p.plugin_index));
    tinyxml2::XMLPrinter a, b;
    e->Accept(&a);
    same->Accept(&b);
    EXPECT_STREQ(a.CStr(), b.CStr());
  }
  EXPECT_EQ(at, params.size()) << "a parameter that is in neither table";
  EXPECT_GT(rest, 0u);
}

// The description whole, against the table: the effect's own element, then the fixed one
// slice, then one element per table parameter in the table's order, each with exactly the
// attributes Kdenlive reads (type, plug-in index, default, bounds, choices: the table's values
// written as the table's shortest decimals or words) and the table's label as its name. The
// only texts of the file's own are the effect's name, description and author, the comments,
// each of which starts with its parameter's help, and the words shown for the choices, one for
// each of the table's. Nothing else may be in the file.
TEST(Frei0r, TheKdenliveDescriptionIsTheTableWhole) {
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(VORNEL_KDENLIVE_XML), tinyxml2::XML_SUCCESS) << VORNEL_KDENLIVE_XML;
  using Attributes = std::map<std::string, std::string>;
  auto attributes = [](const tinyxml2::XMLElement* e) {
    Attributes a;
    for (const tinyxml2::XMLAttribute* at = e->FirstAttribute(); at; at = at->Next()) a[at->Name()] = at->Value();
    return a;
  };
  // The element children of e by name, in order, and their texts.
  auto children = [](const tinyxml2::XMLElement* e) {
    std::vector<std::pair<std::string, std::string>> c;
    for (const tinyxml2::XMLElement* k = e->FirstChildElement(); k; k = k->NextSiblingElement())
      c.emplace_back(k->Name(), k->GetText() ? k->GetText() : "");
    return c;
  };
  auto shortest = [](double v) {
    char buf[32];
    EXPECT_GT(vornel_shortest(v, buf, sizeof buf), 0u);
    return std::string(buf);
  };
  // The help up to its first ',', ';' or '(', with a capital: the start of the comment.
  auto help_start = [](const char* help) {
    std::string h(help, std::strcspn(help, ",;("));
    while (!h.empty() && h.back() == ' ') h.pop_back();
    if (!h.empty()) h[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(h[0])));
    return h;
  };

  const tinyxml2::XMLElement* effect = doc.RootElement();
  ASSERT_NE(effect, nullptr);
  EXPECT_STREQ(effect->Name(), "effect");
  EXPECT_EQ(attributes(effect), (Attributes{{"tag", "frei0r.quivelle"}, {"id", "frei0r.quivelle"}, {"type", "video"}}));
  EXPECT_EQ(effect->NextSiblingElement(), nullptr) << "one effect";

  std::vector<const tinyxml2::XMLElement*> parameters;
  std::vector<std::string> own;
  for (const tinyxml2::XMLElement* k = effect->FirstChildElement(); k; k = k->NextSiblingElement()) {
    if (std::strcmp(k->Name(), "parameter") == 0) {
      parameters.push_back(k);
    } else {
      EXPECT_TRUE(parameters.empty()) << k->Name() << " after the parameters";
      EXPECT_EQ(attributes(k), Attributes{}) << k->Name();
      EXPECT_EQ(k->FirstChildElement(), nullptr) << k->Name();
      EXPECT_NE(k->GetText(), nullptr) << k->Name();
      own.push_back(k->Name());
    }
  }
  EXPECT_EQ(own, (std::vector<std::string>{"name", "description", "author"}));
  ASSERT_EQ(parameters.size(), static_cast<size_t>(1 + kVornelParamCount));
  EXPECT_EQ(attributes(parameters[0]), (Attributes{{"type", "fixed"}, {"name", "threads"}, {"default", "1"}}));
  EXPECT_EQ(children(parameters[0]), (std::vector<std::pair<std::string, std::string>>{{"name", "Slices"}}));

  for (int t = 0; t < kVornelParamCount; ++t) {
    const VornelParam& param = kVornelParams[t];
    SCOPED_TRACE(param.id);
    const tinyxml2::XMLElement* e = parameters[static_cast<size_t>(1 + t)];
    Attributes want;
    std::vector<std::string> child_names = {"name", "comment"};
    if (param.kind == VORNEL_PARAM_SWITCH) {
      want = {{"type", "bool"}, {"name", std::to_string(param.plugin_index)}, {"default", shortest(param.default_value)}};
    } else if (param.kind == VORNEL_PARAM_NUMBER) {
      // The shown digits are the file's choice, as fine as the table's step at least.
      const std::string decimals = e->Attribute("decimals") ? e->Attribute("decimals") : "";
      EXPECT_LE(std::pow(10.0, -std::atoi(decimals.c_str())), param.step) << "decimals " << decimals;
      want = {{"type", "animated"},
              {"name", std::to_string(param.plugin_real_index)},
              {"default", shortest(param.default_value)},
              {"min", shortest(param.lower)},
              {"max", shortest(param.upper)},
              {"decimals", decimals}};
    } else if (param.kind == VORNEL_PARAM_LEVEL) {
      want = {{"type", "animated"},
              {"name", std::to_string(param.plugin_index)},
              {"default", shortest(param.default_value)},
              {"min", shortest(param.lower)},
              {"max", shortest(param.upper)},
              {"factor", shortest(param.upper - param.lower)},
              {"decimals", "0"}};
    } else {
      char word[64];
      ASSERT_NE(vornel_param_choice_word(&param, static_cast<int>(param.default_value), word, sizeof word), nullptr);
      want = {{"type", "list"}, {"name", std::to_string(param.plugin_index)}, {"default", word},
              {"paramlist", param.choices}};
      child_names.insert(child_names.begin(), "paramlistdisplay");
    }
    EXPECT_EQ(attributes(e), want);
    const auto got = children(e);
    std::vector<std::string> names;
    for (const auto& [name, text] : got) names.push_back(name);
    ASSERT_EQ(names, child_names);
    for (const auto& [name, text] : got) {
      if (name == "name") {
        EXPECT_EQ(text, param.label);
      } else if (name == "comment") {
        EXPECT_EQ(text.rfind(help_start(param.help), 0), 0u) << text;
        if (param.kind == VORNEL_PARAM_LEVEL) {  // the value to start from, as the table suggests it
          EXPECT_NE(text.find(", " + shortest(param.suggested) + " a start"), std::string::npos) << text;
        }
      } else {
        int shown = 0, choices = 0;
        std::stringstream words(text);
        for (std::string w; std::getline(words, w, ',');) ++shown;
        for (char w[64]; vornel_param_choice_word(&param, choices, w, sizeof w) != nullptr;) ++choices;
        EXPECT_EQ(shown, choices) << text;
      }
    }
  }
}

// Real ffmpeg loads the plug-in through FREI0R_PATH and filters a testsrc2 clip (width a
// multiple of 16, see docs/editors.md). Its frames equal the module's in bytes 0-2; byte 3 is the
// input's alpha.
class Frei0rInFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VORNEL_SANITIZE
    GTEST_SKIP() << "a plug-in built with the sanitizers cannot be loaded by a plain ffmpeg; the plain build runs this";
#endif
  }
  static std::vector<std::vector<uint32_t>> run_ffmpeg(const std::string& filter) {
    setenv("FREI0R_PATH", std::filesystem::path(VORNEL_FREI0R_PATH).parent_path().c_str(), 1);
    int status = 0;
    const std::string raw =
        vornel::test_support::capture_output({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25",
                                     "-frames:v", "10", "-vf", filter, "-f", "rawvideo", "-pix_fmt", "rgba", "-"},
                                    &status);
    EXPECT_EQ(status, 0) << filter;
    std::vector<std::vector<uint32_t>> frames;
    const size_t n = 64 * 48;
    for (size_t at = 0; at + n * 4 <= raw.size(); at += n * 4) {
      std::vector<uint32_t> f(n);
      std::memcpy(f.data(), raw.data() + at, n * 4);
      frames.push_back(std::move(f));
    }
    return frames;
  }
  // The clip as ffmpeg gives it to the plug-in, run through the module with the harness.
  static void expect_module_pixels(const std::vector<std::vector<uint32_t>>& got, double a0, double a1, double b1,
                                   double record) {
    const auto input = run_ffmpeg("format=rgba");
    ASSERT_EQ(input.size(), 10u);
    ASSERT_EQ(got.size(), 10u);
    FilterRig rig;
    rig.set(in_a0, a0);
    rig.set(in_a1, a1);
    rig.set(in_b1, b1);
    rig.set(in_record, record);
    for (size_t f = 0; f < input.size(); ++f) {
      const std::vector<uint32_t> want = rig.step(64, 48, input[f]);
      for (size_t p = 0; p < want.size(); ++p) {
        ASSERT_EQ(got[f][p] & 0x00FFFFFFu, want[p]) << "frame " << f << " pixel " << p;
        ASSERT_EQ(got[f][p] >> 24, input[f][p] >> 24) << "alpha, frame " << f << " pixel " << p;
      }
    }
  }

  using Frames = std::vector<std::vector<uint32_t>>;
  static Frames split_frames(const std::string& raw, size_t n) {
    Frames frames;
    for (size_t at = 0; at + n * 4 <= raw.size(); at += n * 4) {
      std::vector<uint32_t> f(n);
      std::memcpy(f.data(), raw.data() + at, n * 4);
      frames.push_back(std::move(f));
    }
    return frames;
  }
  // A 64x48 FFV1 clip of ten testsrc2 frames through melt with the plug-in and these
  // properties (by index), one thread: the clip's frames and melt's, as RGBA words.
  // Runs melt, whose consumer writes raw frames to `out`, and returns what it wrote. melt exits
  // with status 0 whatever happened, and on a loaded machine it has been seen to leave an output
  // it never wrote to: a run that leaves other than `bytes` bytes is made once more, and said in
  // the log.
  static std::string melt_output(const std::vector<std::string>& melt, const std::string& out, size_t bytes) {
    std::string written;
    for (int attempt = 0; attempt < 2 && written.size() != bytes; ++attempt) {
      int status = 0;
      vornel::test_support::capture_output(melt, &status);
      EXPECT_EQ(status, 0) << "melt";
      written = vornel::test_support::slurp(out);
      if (written.size() != bytes)
        std::cerr << "melt left " << written.size() << " bytes of " << bytes << ", run " << attempt + 1 << "\n";
    }
    return written;
  }

  static std::pair<Frames, Frames> through_melt(const std::vector<std::string>& properties) {
    setenv("FREI0R_PATH", std::filesystem::path(VORNEL_FREI0R_PATH).parent_path().c_str(), 1);
    const std::string dir = std::filesystem::temp_directory_path() / ("vornel-mlt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int status = 0;
    vornel::test_support::capture_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc2=size=64x48:rate=25", "-frames:v", "10", "-c:v", "ffv1",
                                          "-pix_fmt", "bgr0", dir + "/in.mkv"},
                                         &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> melt = {"melt", "-silent", dir + "/in.mkv", "-filter", "frei0r.quivelle"};
    melt.insert(melt.end(), properties.begin(), properties.end());
    melt.insert(melt.end(), {"-consumer", "avformat:" + dir + "/out.raw", "f=rawvideo", "vcodec=rawvideo",
                             "pix_fmt=rgba", "real_time=-1"});
    const std::string in_raw = vornel::test_support::capture_output(
        {"ffmpeg", "-v", "error", "-i", dir + "/in.mkv", "-f", "rawvideo", "-pix_fmt", "rgba", "-"}, &status);
    const std::string out_raw = melt_output(melt, dir + "/out.raw", in_raw.size());
    std::filesystem::remove_all(dir);
    return {split_frames(in_raw, 64 * 48), split_frames(out_raw, 64 * 48)};
  }
  // Every frame is the module's on the same input frames in bytes 0-2, with the input's byte 3.
  static void expect_module_frames(const Frames& in, const Frames& out, const VornelCoefficients& c, size_t count) {
    ASSERT_EQ(in.size(), count);
    ASSERT_EQ(out.size(), count);
    FilterRig rig;
    ASSERT_TRUE(rig.host->set_coefficients(c));
    for (size_t f = 0; f < in.size(); ++f) {
      const std::vector<uint32_t> want = rig.step(64, 48, in[f]);
      for (size_t p = 0; p < want.size(); ++p) {
        ASSERT_EQ(out[f][p] & 0x00FFFFFFu, want[p]) << "frame " << f << " pixel " << p;
        ASSERT_EQ(out[f][p] >> 24, in[f][p] >> 24) << "alpha, frame " << f << " pixel " << p;
      }
    }
  }
};

TEST_F(Frei0rInFfmpeg, DoublesByIndex) {
  // a0 = a1 = 0.25 (p = 0.5125), b0 = 1 (p = 0.55); the string "doubles" is no preset, so it
  // is ignored and the doubles stand; seek restart on, warm start off
  expect_module_pixels(
      run_ffmpeg("format=rgba,frei0r=filter_name=quivelle:filter_params=y|0.5125|0.5125|0.5|0.5|0.55|0.5|0.5|0.5|"
                 "doubles|y|n"),
      0.25, 0.25, 0, 1);
}

TEST_F(Frei0rInFfmpeg, TheStringForm) {
  expect_module_pixels(
      run_ffmpeg("format=rgba,frei0r=filter_name=quivelle:filter_params=y|0.55|0.5|0.5|0.5|0.55|0.5|0.5|0.5|trails|y|n"),
      0.25, 0, -0.75, 1);
}

TEST_F(Frei0rInFfmpeg, RecordOff) {
  expect_module_pixels(
      run_ffmpeg("format=rgba,frei0r=filter_name=quivelle:filter_params=n|0.55|0.5|0.5|0.5|0.55|0.5|0.5|0.5|doubles|y|n"),
      1, 0, 0, 0);
}

// MLT's melt loads the plug-in (FREI0R_PATH) as filter frei0r.quivelle, with the string
// parameter by its index, on an FFV1 clip; its frames must equal the module's. MLT reads a
// string with "=" as keyframes, so the setting text with ":" is what reaches the plug-in; a
// preset name alone passes either way.
TEST_F(Frei0rInFfmpeg, InMlt) {
  if (vornel::test_support::find_program("melt").empty())
    GTEST_SKIP() << "melt is not installed (Debian: apt-get install -y melt)";
  const struct {
    const char* text;
    VornelCoefficients c;
  } cases[] = {
      {"9=trails", {0.25, 0, 0, 0, 1, -0.75, 0, 0}},
      {"9=a0:0.4 a1:0.1 b1:-0.5", {0.4, 0.1, 0, 0, 1, -0.5, 0, 0}},
      {"9=trails a3:0.5", {0.25, 0, 0, 0.5, 1, -0.75, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [in, out] = through_melt({c.text, "11=0"});
    expect_module_frames(in, out, c.c, 10);
  }
}

// MLT asks for a frame again where a playlist plays one producer's frame twice: with the filter
// on the producer, both come at the producer's position, so f0r_update gets frame 25's time
// twice. Frames 0..25 and then 25..26 of one clip give the frames of 0..26 played straight,
// with frame 25 twice, warm and cold.
TEST_F(Frei0rInFfmpeg, InMltAFrameAskedForAgainIsTheSameFrame) {
  if (vornel::test_support::find_program("melt").empty())
    GTEST_SKIP() << "melt is not installed (Debian: apt-get install -y melt)";
  setenv("FREI0R_PATH", std::filesystem::path(VORNEL_FREI0R_PATH).parent_path().c_str(), 1);
  const std::string dir = std::filesystem::temp_directory_path() / ("vornel-mlt-again-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int status = 0;
  vornel::test_support::capture_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=64x48:rate=25", "-frames:v", "30", "-c:v", "ffv1", "-pix_fmt",
                                        "bgr0", dir + "/in.mkv"},
                                       &status);
  ASSERT_EQ(status, 0);
  auto render = [&](const std::string& warm, const std::string& entries, size_t count) {
    std::ofstream(dir + "/project.mlt")
        << "<mlt>\n"
           "  <profile width=\"64\" height=\"48\" frame_rate_num=\"25\" frame_rate_den=\"1\" progressive=\"1\"\n"
           "           sample_aspect_num=\"1\" sample_aspect_den=\"1\" display_aspect_num=\"4\" display_aspect_den=\"3\"/>\n"
           "  <producer id=\"clip\">\n"
           "    <property name=\"resource\">"
        << dir << "/in.mkv</property>\n"
        << "    <filter>\n"
           "      <property name=\"mlt_service\">frei0r.quivelle</property>\n"
           "      <property name=\"9\">a0:0.05 b1:-0.95</property>\n"
           "      <property name=\"11\">"
        << warm << "</property>\n"
        << "      <property name=\"threads\">1</property>\n"
           "    </filter>\n"
           "  </producer>\n"
           "  <playlist id=\"main\">"
        << entries << "</playlist>\n</mlt>\n";
    return split_frames(melt_output({"melt", "-silent", dir + "/project.mlt", "-consumer", "avformat:" + dir + "/out.raw",
                                     "f=rawvideo", "vcodec=rawvideo", "pix_fmt=rgba", "real_time=-1"},
                                    dir + "/out.raw", count * 64 * 48 * 4),
                        64 * 48);
  };
  for (const char* warm : {"1", "0"}) {
    SCOPED_TRACE(std::string("warm start ") + warm);
    const Frames straight = render(warm, "<entry producer=\"clip\" in=\"0\" out=\"26\"/>", 27);
    const Frames again = render(
        warm, "<entry producer=\"clip\" in=\"0\" out=\"25\"/><entry producer=\"clip\" in=\"25\" out=\"26\"/>", 28);
    ASSERT_EQ(straight.size(), 27u);
    ASSERT_EQ(again.size(), 28u);
    ASSERT_NE(straight[25], straight[24]) << "the clip moves";
    for (size_t frame = 0; frame <= 25; ++frame) EXPECT_EQ(again[frame], straight[frame]) << "frame " << frame;
    EXPECT_EQ(again[26], straight[25]) << "frame 25 asked for again";
    EXPECT_EQ(again[27], straight[26]) << "frame 26 after it";
  }
  std::filesystem::remove_all(dir);
}

// Each coefficient's Kdenlive parameter lands on its coefficient: the real values of a setting
// that uses all eight, stored as Kdenlive stores them (shown / factor) under the parameters'
// names, through melt, give the module's frames for that setting. Then a keyframed a0, as MLT
// animates a frei0r double (discrete keyframes: 0.25 up to frame 4, 0.6 from frame 5 on),
// gives the module's frames with a0 changed at frame 5.
TEST_F(Frei0rInFfmpeg, TheKdenliveParametersLandOnTheirCoefficients) {
  if (vornel::test_support::find_program("melt").empty())
    GTEST_SKIP() << "melt is not installed (Debian: apt-get install -y melt)";
  std::string tag;
  std::map<std::string, KdenliveParameter> by_name;
  for (const KdenliveParameter& k : kdenlive_parameters(&tag)) by_name[k.name] = k;
  const VornelCoefficients c = {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05};
  auto stored = [&](int i, double shown) {
    const KdenliveParameter& k = by_name[std::to_string(vornel_param_coefficient(i)->plugin_real_index)];
    char value[64];
    std::snprintf(value, sizeof value, "%.17g", k.stored(shown));
    return std::string(value);
  };
  std::vector<std::string> properties = {"11=0", "threads=1"};
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    properties.push_back(std::to_string(vornel_param_coefficient(i)->plugin_real_index) + "=" +
                         stored(i, vornel_coefficient_get(&c, i)));
  const auto [in, out] = through_melt(properties);
  expect_module_frames(in, out, c, 10);

  const std::string a0 = std::to_string(vornel_param_coefficient(0)->plugin_real_index);
  const auto [in2, out2] = through_melt({"11=0", "threads=1", a0 + "=0|=" + stored(0, 0.25) + ";5|=" + stored(0, 0.6),
                                         "18=" + stored(5, -0.5)});
  ASSERT_EQ(out2.size(), 10u);
  FilterRig rig;
  rig.set(in_b1, -0.5);
  for (size_t frame = 0; frame < in2.size(); ++frame) {
    rig.set(in_a0, frame < 5 ? 0.25 : 0.6);
    const std::vector<uint32_t> want = rig.step(64, 48, in2[frame]);
    for (size_t p = 0; p < want.size(); ++p)
      ASSERT_EQ(out2[frame][p] & 0x00FFFFFFu, want[p]) << "keyframed, frame " << frame << " pixel " << p;
  }
}

// GStreamer's frei0r elements load the plug-in as frei0r-filter-quivelle (FREI0R_PATH, and a
// registry of the test's own so that it is found); on videotestsrc frames it must give the
// module's bytes 0-2 for every frame, with warm start off, and keep byte 3.
TEST_F(Frei0rInFfmpeg, InGStreamer) {
  if (vornel::test_support::find_program("gst-launch-1.0").empty())
    GTEST_SKIP() << "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools gstreamer1.0-plugins-bad)";
  const std::string dir = std::filesystem::temp_directory_path() / ("vornel-gst-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("FREI0R_PATH", std::filesystem::path(VORNEL_FREI0R_PATH).parent_path().c_str(), 1);
  setenv("GST_REGISTRY", (dir + "/registry.bin").c_str(), 1);
  const std::string caps = "video/x-raw,format=RGBA,width=64,height=48,framerate=25/1";
  int status = 0;
  vornel::test_support::capture_output(
      {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=12", "pattern=ball", "!", caps, "!", "filesink",
       "location=" + dir + "/in.raw"},
      &status);
  ASSERT_EQ(status, 0);
  vornel::test_support::capture_output(
      {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=12", "pattern=ball", "!", caps, "!",
       "frei0r-filter-quivelle", "coefficients=trails", "warm-start=false", "!", "filesink",
       "location=" + dir + "/out.raw"},
      &status);
  ASSERT_EQ(status, 0) << "gst-launch-1.0 with frei0r-filter-quivelle failed";
  const Frames in = split_frames(vornel::test_support::slurp(dir + "/in.raw"), 64 * 48);
  const Frames out = split_frames(vornel::test_support::slurp(dir + "/out.raw"), 64 * 48);
  std::filesystem::remove_all(dir);
  unsetenv("GST_REGISTRY");
  expect_module_frames(in, out, {0.25, 0, 0, 0, 1, -0.75, 0, 0}, 12);
  size_t lit = 0;
  for (const auto& f : out)
    for (uint32_t p : f) lit += (p & 0x00FFFFFFu) != 0;
  EXPECT_GT(lit, 64u * 48u) << "the frames were not all black";
}

// The row padding of the frames ffmpeg hands a frei0r plug-in. frei0r has no row stride: the
// plug-in reads and writes width x 4 bytes a row, packed, and ffmpeg's frei0r filter passes
// data[0] of its frames whatever their linesize. The output frame comes from libavfilter's
// frame pool, whose rows are padded; an input frame converted by another filter comes from the
// same pool, one straight from a decoder may be packed. So a width is exact when the pool's
// rows are exactly 4 x width bytes, and sheared otherwise; padding the frame to a multiple of
// 16 pixels first and cropping after keeps every width exact. The pool's row length is
// measured here through libavfilter, and real ffmpeg must follow the rule it gives.
TEST_F(Frei0rInFfmpeg, RowPaddingDecidesWhichWidthsAreExact) {
  setenv("FREI0R_PATH", std::filesystem::path(VORNEL_FREI0R_PATH).parent_path().c_str(), 1);
  const std::string identity = "frei0r=filter_name=quivelle:filter_params=y|0.55|0.5|0.5|0.5|0.55|0.5|0.5|0.5|identity|y|y";
  // The linesize of the frames libavfilter's pool gives the plug-in's output at this width.
  auto pool_linesize = [&](int w) {
    AVFilterGraph* g = avfilter_graph_alloc();
    AVFilterContext *src = nullptr, *sink = nullptr;
    char args[160];
    std::snprintf(args, sizeof args, "video_size=%dx16:pix_fmt=rgba:time_base=1/25:pixel_aspect=1/1", w);
    EXPECT_GE(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, g), 0);
    EXPECT_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g), 0);
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    EXPECT_GE(avfilter_graph_parse_ptr(g, identity.c_str(), &inputs, &outputs, nullptr), 0);
    EXPECT_GE(avfilter_graph_config(g, nullptr), 0);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_RGBA;
    f->width = w;
    f->height = 16;
    EXPECT_EQ(av_frame_get_buffer(f, 1), 0);
    std::memset(f->data[0], 0x40, static_cast<size_t>(f->linesize[0]) * 16);
    EXPECT_GE(av_buffersrc_add_frame(src, f), 0);
    AVFrame* r = av_frame_alloc();
    EXPECT_GE(av_buffersink_get_frame(sink, r), 0);
    const int linesize = r->linesize[0];
    av_frame_free(&r);
    av_frame_free(&f);
    avfilter_graph_free(&g);
    return linesize;
  };
  auto exact = [&](int w, const std::string& filter) {
    int status = 0;
    const std::string size = std::to_string(w) + "x16";
    const std::string in = vornel::test_support::capture_output(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", "6", "-vf",
         "format=rgba", "-f", "rawvideo", "-pix_fmt", "rgba", "-"},
        &status);
    const std::string out = vornel::test_support::capture_output(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", "6", "-vf",
         filter, "-f", "rawvideo", "-pix_fmt", "rgba", "-"},
        &status);
    EXPECT_EQ(status, 0) << filter;
    EXPECT_EQ(in.size(), out.size()) << filter;
    return in == out;
  };
  int exact_widths = 0, sheared_widths = 0;
  for (int w : {96, 100, 104, 112, 128, 854, 1366}) {
    SCOPED_TRACE(w);
    const bool packed = pool_linesize(w) == 4 * w;
    EXPECT_EQ(exact(w, "format=rgba," + identity), packed) << "pool rows of " << pool_linesize(w) << " bytes";
    EXPECT_TRUE(exact(w, "format=rgba,pad=ceil(iw/16)*16:ih," + identity + ",crop=" + std::to_string(w) + ":ih:0:0"))
        << "the pad workaround";
    (packed ? exact_widths : sheared_widths) += 1;
  }
  EXPECT_GT(exact_widths, 0);
  EXPECT_GT(sheared_widths, 0) << "every width was packed: the rule was not exercised";
}

}  // namespace
