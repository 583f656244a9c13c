// SPDX-License-Identifier: MIT
// The one parameter table against the module it describes, and the setting text every host
// shares. The module's descriptor texts and info text are literal (fixed byte for byte); the
// table must say what they say, input by input, so that the hosts that read the table show
// the module's own names, bounds, steps and defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "filter_rig.h"
#include "vornel_guard.h"
#include "vornel_params.h"
#include "vornel_presets.h"

namespace {

using namespace vornel::host;

// A missing setting becomes NaN, which equals nothing, not even itself, so an EXPECT_EQ on it
// fails instead of passing by chance against a bound of 0.
double number(const std::string* text) { return text ? std::strtod(text->c_str(), nullptr) : std::nan(""); }

// Compares in both directions: first each table row that names a module input against that input's
// descriptor, then each number input of the module against the ids collected on the way.
TEST(Params, TheTableSaysWhatTheModulesDescriptorsSay) {
  const ModuleDescription& d = test_description();
  std::set<std::string> described;
  for (int t = 0; t < kVornelParamCount; ++t) {
    const VornelParam& p = kVornelParams[t];
    // Rows with a negative index have no descriptor to compare with. The skip must come before the
    // cast to size_t, which would turn -1 into a huge index.
    if (p.module_input < 0) continue;
    SCOPED_TRACE(p.id);
    ASSERT_LT(static_cast<size_t>(p.module_input), d.inputs.size());
    const InputDescription& in = d.inputs[static_cast<size_t>(p.module_input)];
    described.insert(in.id);
    EXPECT_EQ(in.id, p.id);
    EXPECT_EQ(in.type, "typ_NumberType");
    // ASSERT rather than EXPECT, because the next line dereferences the value. A failure here ends
    // the whole test, so later rows go unchecked.
    ASSERT_TRUE(in.default_value);
    EXPECT_EQ(std::strtod(in.default_value->c_str(), nullptr), p.default_value);
    EXPECT_EQ(in.display_name, p.label);
    if (p.kind == VORNEL_PARAM_SWITCH) {
      ASSERT_TRUE(in.setting("widget_type"));
      EXPECT_EQ(*in.setting("widget_type"), "radio_button");
      // A switch has no bounds of its own in the descriptor: its false and true values stand in
      // the table as lower and upper.
      EXPECT_EQ(number(in.setting("false_value")), p.lower);
      EXPECT_EQ(number(in.setting("true_value")), p.upper);
      ASSERT_TRUE(in.setting("help"));
      EXPECT_EQ(*in.setting("help"), p.help);
    } else {
      ASSERT_EQ(p.kind, VORNEL_PARAM_NUMBER);
      ASSERT_TRUE(in.setting("widget_type"));
      EXPECT_EQ(*in.setting("widget_type"), "number_selector");
      EXPECT_EQ(number(in.setting("lower_bound")), p.lower);
      EXPECT_EQ(number(in.setting("higher_bound")), p.upper);
      EXPECT_EQ(number(in.setting("step_size")), p.step);
      ASSERT_TRUE(in.setting("help"));
      EXPECT_EQ(*in.setting("help"), p.id) << "the module's help names the coefficient; the table's explains it";
    }
  }
  // The loop above starts from the table and cannot notice a number input that has no row; this
  // one can.
  for (const InputDescription& in : d.inputs) {
    if (in.type == "typ_NumberType") {
      EXPECT_TRUE(described.count(in.id)) << in.id << " is not in the table";
    }
  }
  // The set merges duplicates, so two rows pointing at one input count once. The fixed number also
  // fails if the first loop skipped rows it should have compared.
  EXPECT_EQ(described.size(), 9u);
}

// The module's input slots (its Inputs, which setInput and update use) are the table's: the
// record switch and a0..b3 in the coefficients' order; the frame is no parameter.
TEST(Params, TheModulesInputSlotsAreTheTables) {
  EXPECT_EQ(vornel_param_find(VORNEL_PARAM_RECORD)->module_input, static_cast<int>(in_record));
  const int coefficient_slots[VORNEL_COEFFICIENT_COUNT] = {in_a0, in_a1, in_a2, in_a3, in_b0, in_b1, in_b2, in_b3};
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    EXPECT_EQ(vornel_param_coefficient(i)->module_input, coefficient_slots[i]) << VORNEL_COEFFICIENT_NAMES[i];
  for (int t = 0; t < kVornelParamCount; ++t) EXPECT_NE(kVornelParams[t].module_input, static_cast<int>(in_frame));
}

// The motion guard is a level after keep levels: off by default (every host gives the engine
// module's frames unless asked), a value to start from within its bounds, and a plug-in double
// whose every level comes back as itself through the 0..1 mapping, also as MLT writes a double
// (six digits) and as a single-precision slider holds it.
TEST(Params, TheMotionGuardIsALevelOffByDefault) {
  const VornelParam* p = vornel_param_find(VORNEL_PARAM_MOTION_GUARD);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, VORNEL_PARAM_LEVEL);
  EXPECT_EQ(p->default_value, VORNEL_GUARD_OFF);
  EXPECT_EQ(p->lower, VORNEL_GUARD_OFF);
  EXPECT_EQ(p->upper, VORNEL_GUARD_MAX);
  EXPECT_EQ(p->step, 1);
  EXPECT_EQ(p->suggested, VORNEL_GUARD_SUGGESTED);
  EXPECT_GT(p->suggested, p->lower);
  EXPECT_LE(p->suggested, p->upper);
  EXPECT_NE(std::string(p->help).find(std::to_string(VORNEL_GUARD_SUGGESTED)), std::string::npos) << p->help;
  EXPECT_EQ(p->module_input, -1);
  EXPECT_EQ(p->plugin_real_index, -1);
  EXPECT_EQ(p->plugin_index, vornel_param_find(VORNEL_PARAM_KEEP_LEVELS)->plugin_index + 1);
  EXPECT_EQ(p->plugin_index + 1, VORNEL_PLUGIN_PARAM_COUNT);
  for (int t = 0; t < kVornelParamCount; ++t) {
    if (kVornelParams[t].kind != VORNEL_PARAM_LEVEL) {
      EXPECT_EQ(kVornelParams[t].suggested, 0) << kVornelParams[t].id;
    }
  }
  for (int level = 0; level <= VORNEL_GUARD_MAX; ++level) {
    const double unit = vornel_param_to_unit(p, level);
    char six[32];
    std::snprintf(six, sizeof six, "%g", unit);
    for (double given : {unit, std::strtod(six, nullptr), static_cast<double>(static_cast<float>(unit))})
      EXPECT_EQ(vornel_param_clamp(p, vornel_param_from_unit(p, given)), level) << given;
  }
  // Between two levels, to the nearest (a half up); outside, to the bounds.
  const struct {
    double given, level;
  } cases[] = {{23.49, 23}, {23.5, 24}, {-0.5, 0}, {-7, 0}, {254.5, 255}, {1e9, 255}, {0.49999999999999994, 0}};
  for (const auto& c : cases) EXPECT_EQ(vornel_param_clamp(p, c.given), c.level) << c.given;
  // A coefficient is not rounded.
  EXPECT_EQ(vornel_param_clamp(vornel_param_find("a0"), 0.25), 0.25);
}

TEST(Params, TheCoefficientsDefaultsAreTheModulesAndTheMappingSpansTheBounds) {
  const VornelCoefficients c = vornel_params_default_coefficients();
  const VornelCoefficients module = vornel_coefficients_default();
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) {
    SCOPED_TRACE(VORNEL_COEFFICIENT_NAMES[i]);
    EXPECT_EQ(vornel_coefficient_get(&c, i), vornel_coefficient_get(&module, i));
    const VornelParam* p = vornel_param_coefficient(i);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vornel_param_from_unit(p, 0), p->lower);
    EXPECT_EQ(vornel_param_from_unit(p, 1), p->upper);
    EXPECT_EQ(vornel_param_from_unit(p, -3), p->lower) << "clamped";
    EXPECT_EQ(vornel_param_from_unit(p, 7), p->upper) << "clamped";
    // Since the mapping clamps, these values come back only if they lie within every coefficient's
    // bounds. The tolerance allows for rounding on the way to the unit range and back.
    for (double v : {-10.0, -0.75, 0.0, 0.25, 1.0, 10.0})
      EXPECT_NEAR(vornel_param_from_unit(p, vornel_param_to_unit(p, v)), v, 1e-12);
  }
  EXPECT_EQ(vornel_param_coefficient(8), nullptr);
  EXPECT_EQ(vornel_param_coefficient(-1), nullptr);
  VornelCoefficients x = module;
  EXPECT_EQ(vornel_coefficient_at(&x, 8), nullptr) << "no coefficient past b3";
  EXPECT_EQ(vornel_coefficient_at(&x, -1), nullptr);
  // An index out of range reads as 0.0, so a caller cannot tell it from a coefficient that is
  // really zero.
  EXPECT_EQ(vornel_coefficient_get(&x, 12), 0.0);
}

// The setting text written for any coefficients reads back as the same doubles, through
// either mark; the shortest text reads back exactly.
TEST(Params, TheSettingTextReadsBackExactly) {
  // The fixed seed repeats the same sets on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(11);
  std::vector<VornelCoefficients> sets;
  for (int i = 0; i < kVornelPresetCount; ++i) sets.push_back(kVornelPresets[i].c);
  VornelCoefficients low;
  ASSERT_TRUE(vornel_butterworth_lowpass(0.2, &low));
  sets.push_back(low);
  for (int k = 0; k < 200; ++k) {
    VornelCoefficients c;
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      *vornel_coefficient_at(&c, i) = std::uniform_real_distribution<double>(-10, 10)(rng);
    sets.push_back(c);
  }
  for (const VornelCoefficients& c : sets) {
    char text[400];
    const size_t n = vornel_setting_format(&c, text, sizeof text);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(std::string(text).find('='), std::string::npos) << "written with ':' only: " << text;
    for (bool equals : {false, true}) {
      std::string t = text;
      if (equals)
        for (char& ch : t)
          if (ch == ':') ch = '=';
      // Starts from the defaults, so a coefficient the parser passed over keeps its default and
      // shows as a mismatch wherever the set differs from it.
      VornelCoefficients back = vornel_params_default_coefficients();
      ASSERT_TRUE(vornel_setting_parse(t.c_str(), &back)) << t;
      for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
        EXPECT_EQ(vornel_coefficient_get(&back, i), vornel_coefficient_get(&c, i)) << t;
    }
    char small[20];
    EXPECT_EQ(vornel_setting_format(&c, small, sizeof small), 0u) << "too small a buffer is refused";
  }
  // Pins the exact spelling: 0.1 must not become 0.10000000000000001, and 1e-5 carries a two-digit
  // exponent, as printf writes it.
  const struct {
    double v;
    const char* text;
  } shortest[] = {{-10, "-10"}, {0.25, "0.25"}, {-0.75, "-0.75"}, {0, "0"}, {1e-5, "1e-05"}, {0.1, "0.1"}};
  for (const auto& s : shortest) {
    char text[40];
    ASSERT_GT(vornel_shortest(s.v, text, sizeof text), 0u);
    EXPECT_STREQ(text, s.text);
  }
}

}  // namespace
