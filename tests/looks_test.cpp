// SPDX-License-Identifier: MIT
// The looks (vornel_looks.h): each look's coefficients at its values, and back to the look; the
// looks in the setting text; and a steady picture under each look through the frame session,
// in the module's own arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vornel_looks.h"
#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"

namespace {

VornelCoefficients look_coefficients(const char* id, std::vector<double> values) {
  const VornelLook* look = vornel_look_find(id);
  VornelCoefficients c = vornel_coefficients_default();
  EXPECT_NE(look, nullptr) << id;
  if (look != nullptr) {
    EXPECT_TRUE(vornel_look_coefficients(look, values.data(), &c)) << id;
  }
  return c;
}

std::string text_of(const VornelCoefficients& c) {
  char text[400];
  return vornel_setting_format(&c, text, sizeof text) ? text : "?";
}

struct Case {
  const char* look;
  std::vector<double> values;
  VornelCoefficients want;  // to 1e-7: the exact values lie on single precision's grid
  const char* found;        // the look found from the coefficients, and its values
  std::vector<double> found_values;
};

// 0.5^(1/3) and 0.5^(1/8), the poles of trails halving every 3 and 8 frames.
const double p3 = 0.7937005259840998, p8 = 0.9170040432046712;

const Case kCases[] = {
    {"trail", {3, 1}, {1 - p3, 0, 0, 0, 1, -p3, 0, 0}, "trail", {3, 1}},
    {"trail", {8, 0.9}, {1 - 0.9 * p8, -0.1 * p8, 0, 0, 1, -p8, 0, 0}, "trail", {8, 0.9}},
    {"trail", {0.5, 0}, {1, -0.25, 0, 0, 1, -0.25, 0, 0}, "trail", {0.5, 0}},
    {"trail", {120, 0.5}, {1 - 0.5 * 0.9942404238, -0.5 * 0.9942404238, 0, 0, 1, -0.9942404238, 0, 0}, "trail", {120, 0.5}},
    {"echo", {3, 0.5}, {0.5, 0, 0, 0, 1, 0, 0, -0.5}, "echo", {3, 0.5}},
    {"echo", {2, 0.9}, {0.1, 0, 0, 0, 1, 0, -0.9, 0}, "echo", {2, 0.9}},
    {"echo", {1, 0.2}, {0.8, 0, 0, 0, 1, -0.2, 0, 0}, "echo", {1, 0.2}},  // a trail shorter than half a frame
    {"echo", {1, 0.75}, {0.25, 0, 0, 0, 1, -0.75, 0, 0}, "trail", {2.4094208396532095, 1}},  // the trails preset
    {"echo", {2.6, 0.5}, {0.5, 0, 0, 0, 1, 0, 0, -0.5}, "echo", {3, 0.5}},  // a delay is whole frames
    {"denoise", {1}, {0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0}, "denoise", {1}},  // the smooth preset
    {"denoise", {0.5}, {0.625, 0.125, 0.125, 0.125, 1, 0, 0, 0}, "denoise", {0.5}},
    {"denoise", {0}, {1, 0, 0, 0, 1, 0, 0, 0}, nullptr, {}},  // the identity is no look
    {"motion", {4}, {4, -4, 0, 0, 1, 0, 0, 0}, "motion", {4}},  // the motion preset
    {"motion", {0.5}, {0.5, -0.5, 0, 0, 1, 0, 0, 0}, "motion", {0.5}},
};

// Each look at its values gives its coefficients, on single precision's grid with the look's
// gain at DC exactly (so the module's sums are exact), and the coefficients give the look back.
TEST(Looks, EachLookGivesItsCoefficientsAndTheCoefficientsGiveTheLook) {
  for (const Case& k : kCases) {
    const VornelCoefficients c = look_coefficients(k.look, k.values);
    SCOPED_TRACE(std::string(k.look) + " -> " + text_of(c));
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) {
      const double v = vornel_coefficient_get(&c, i);
      EXPECT_NEAR(v, vornel_coefficient_get(&k.want, i), 1e-7) << VORNEL_COEFFICIENT_NAMES[i];
      EXPECT_EQ(static_cast<double>(static_cast<float>(v)), v) << VORNEL_COEFFICIENT_NAMES[i] << " is a float";
    }
    EXPECT_EQ(c.a0 + c.a1 + c.a2 + c.a3, vornel_look_find(k.look)->dc_gain * (c.b0 + c.b1 + c.b2 + c.b3));
    double values[VORNEL_LOOK_MOST_CONTROLS] = {-1, -1};
    const int found = vornel_look_of(&c, values);
    if (k.found == nullptr) {
      EXPECT_EQ(found, -1);
      continue;
    }
    ASSERT_GE(found, 0);
    EXPECT_STREQ(kVornelLooks[found].id, k.found);
    for (size_t v = 0; v < k.found_values.size(); ++v)
      EXPECT_NEAR(values[v], k.found_values[v], 1e-5 * k.found_values[v] + 1e-7) << "value " << v;
  }
}

// The presets and settings people type are found as the looks they are, or as none.
TEST(Looks, SettingsAreFoundAsTheirLooksOrNone) {
  const struct {
    const char* setting;
    const char* look;  // null: no look
    double first;
  } cases[] = {
      {"trails", "trail", 2.4094208396532095},
      {"longtrails", "trail", 6.578813478960585},  // 0.1 and -0.9 as typed, not on the grid
      {"smooth", "denoise", 1},
      {"motion", "motion", 4},
      {"echo", nullptr, 0},  // the preset's echo has no feedback: no look
      {"identity", nullptr, 0},
      {"lowpass", nullptr, 0},
      {"a0:1 b1:-0.9", nullptr, 0},  // b1 keyframed alone: a gain of 10 at DC, no trail
      {"a0:0.25 b1:-0.75 b0:2", nullptr, 0},
      {"trails a0:0.2500001", nullptr, 0},  // a slider's step away
      {"a0:0.5 a1:0 a2:0 a3:0 b1:0 b2:-0.25 b3:-0.25", nullptr, 0},  // feedback through two outputs
      {"a0:0.6 a1:0.2 a2:0.2", nullptr, 0},
      {"motion a0:3", nullptr, 0},
      {"trail:200:1", nullptr, 0},  // refused by the text: the trails preset's coefficients stay
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setting);
    VornelCoefficients c = vornel_coefficients_default();
    vornel_setting_parse(k.setting, &c);
    double values[VORNEL_LOOK_MOST_CONTROLS] = {0, 0};
    const int found = vornel_look_of(&c, values);
    if (k.look == nullptr) {
      EXPECT_EQ(found, -1) << (found >= 0 ? kVornelLooks[found].id : "");
      continue;
    }
    ASSERT_GE(found, 0);
    EXPECT_STREQ(kVornelLooks[found].id, k.look);
    EXPECT_NEAR(values[0], k.first, 1e-9);
  }
}

// A look in the setting text is the look's coefficients; its values are separated by ':' and
// the ones left off take their defaults; anything malformed or out of bounds is refused and
// changes nothing.
TEST(Looks, TheSettingTextReadsLooks) {
  const struct {
    const char* text;
    const char* look;
    std::vector<double> values;
  } good[] = {
      {"trail:8:0.9", "trail", {8, 0.9}},
      {"trail=8:0.9", "trail", {8, 0.9}},
      {"trail:8", "trail", {8, 1}},
      {"echo:2", "echo", {2, 0.5}},
      {"echo:1:0.3", "echo", {1, 0.3}},
      {"denoise:0.25", "denoise", {0.25}},
      {"motion:2.5", "motion", {2.5}},
      {"a0:3 trail:4:0.5", "trail", {4, 0.5}},  // left to right: the look replaces all eight
  };
  for (const auto& k : good) {
    SCOPED_TRACE(k.text);
    VornelCoefficients c = vornel_coefficients_default();
    ASSERT_TRUE(vornel_setting_parse(k.text, &c));
    const VornelCoefficients want = look_coefficients(k.look, k.values);
    EXPECT_EQ(text_of(c), text_of(want));
  }
  VornelCoefficients preset = vornel_coefficients_default();
  ASSERT_TRUE(vornel_setting_parse("echo", &preset));
  EXPECT_EQ(text_of(preset), text_of(vornel_find_preset("echo")->c)) << "a bare word is the preset";
  VornelCoefficients mixed = vornel_coefficients_default();
  ASSERT_TRUE(vornel_setting_parse("trail:8 b0:2", &mixed));
  EXPECT_EQ(mixed.b0, 2) << "a coefficient after the look changes it";
  for (const char* bad : {"trail:", "trail:8:", "trail:8:0.9:1", "trail::0.5", "trail:200", "trail:0.4",
                          "trail:8:1.5", "trail:nan", "trail:inf:1", "trail:8x", "echo:0", "echo:4", "echo:3:0.95",
                          "echo:3:-0.1", "denoise:x", "denoise:1.01", "denoise:0.5:1", "motion:4:1", "motion:0.1",
                          "motion:11", "trails:8", "trail:8 nonsense"}) {
    VornelCoefficients c = {0.5, 0, 0, 0, 1, -0.5, 0, 0};
    EXPECT_FALSE(vornel_setting_parse(bad, &c)) << bad;
    EXPECT_EQ(text_of(c), "a0:0.5 a1:0 a2:0 a3:0 b0:1 b1:-0.5 b2:0 b3:0") << bad;
  }
}

// Coefficients that are exactly a look are written as that look, with the fewest digits that
// give them, and read back as the same doubles; any other setting is no look's text.
TEST(Looks, ALooksTextReadsBackAsTheSameCoefficients) {
  const struct {
    const char* look;
    std::vector<double> values;
    const char* text;
  } written[] = {
      {"trail", {3, 1}, "trail:3:1"},       {"trail", {8, 0.9}, "trail:8:0.9"},
      {"trail", {120, 0}, "trail:120:0"},   {"echo", {3, 0.5}, "echo:3:0.5"},
      {"denoise", {0.5}, "denoise:0.5"},    {"motion", {4}, "motion:4"},
  };
  for (const auto& k : written) {
    const VornelCoefficients c = look_coefficients(k.look, k.values);
    char text[100];
    ASSERT_GT(vornel_setting_format_look(&c, text, sizeof text), 0u) << k.text;
    EXPECT_STREQ(text, k.text);
    char small[6];
    EXPECT_EQ(vornel_setting_format_look(&c, small, sizeof small), 0u) << "too small a buffer is refused";
  }
  std::mt19937_64 rng(5);
  for (int n = 0; n < 2000; ++n) {
    const VornelLook& look = kVornelLooks[n % kVornelLookCount];
    double values[VORNEL_LOOK_MOST_CONTROLS];
    for (int k = 0; k < look.control_count; ++k)
      values[k] = std::uniform_real_distribution<double>(look.controls[k].lower, look.controls[k].upper)(rng);
    VornelCoefficients c;
    ASSERT_TRUE(vornel_look_coefficients(&look, values, &c));
    char text[100];
    if (vornel_setting_format_look(&c, text, sizeof text) == 0) {
      // (An echo of one frame is written as the trail it is; only the identity is no look.)
      ADD_FAILURE() << look.id << " gave " << text_of(c) << ", which is written as no look";
      continue;
    }
    VornelCoefficients back = vornel_coefficients_default();
    ASSERT_TRUE(vornel_setting_parse(text, &back)) << text;
    EXPECT_EQ(text_of(back), text_of(c)) << text;
  }
  for (const char* other : {"identity", "echo", "lowpass", "trails b0:2", "a0:0.1 b1:-0.9"}) {
    VornelCoefficients c = vornel_coefficients_default();
    ASSERT_TRUE(vornel_setting_parse(other, &c));
    char text[100];
    EXPECT_EQ(vornel_setting_format_look(&c, text, sizeof text), 0u) << other;
  }
}

// The plug-in's 0..1 doubles: p = value / upper, back into the bounds.
TEST(Looks, ThePluginsUnitFormSpansEachControl) {
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) {
      const VornelLookControl& c = kVornelLooks[i].controls[k];
      SCOPED_TRACE(c.id);
      EXPECT_EQ(vornel_look_from_unit(&c, 1), c.upper);
      EXPECT_EQ(vornel_look_from_unit(&c, 7), c.upper);
      EXPECT_EQ(vornel_look_from_unit(&c, 0), c.lower);
      EXPECT_EQ(vornel_look_from_unit(&c, -1), c.lower);
      EXPECT_EQ(vornel_look_from_unit(&c, vornel_look_to_unit(&c, c.default_value)), c.default_value);
      EXPECT_TRUE(c.default_value >= c.lower && c.default_value <= c.upper);
      EXPECT_EQ(vornel_look_control_find(c.id, nullptr), &c) << "control ids are unique";
      const VornelLook* owner = nullptr;
      EXPECT_EQ(vornel_look_control_at_plugin(c.plugin_index, &owner), &c);
      EXPECT_EQ(owner, &kVornelLooks[i]);
    }
  EXPECT_EQ(vornel_look_control_find("a0", nullptr), nullptr);
  EXPECT_EQ(vornel_look_find(VORNEL_LOOK_NONE), nullptr);
}

// Every level of a steady picture comes out as itself under each look with a gain of 1, from
// the first frame of a warm start on and for as long as it stays: the module's sums are exact.
// Coefficients off the grid may not: rounded one by one to single precision, their sum can be
// short of 1 by more than the rounding of the result hides.
std::vector<int> steady_drift(const VornelCoefficients& c, int frames) {
  VornelSettings s;
  vornel_settings_default(&s);
  s.coefficients = c;
  VornelSession* session = nullptr;
  EXPECT_EQ(vornel_session_open(&session, &s), VORNEL_OK);
  std::vector<uint32_t> in(256), out(256);
  for (uint32_t v = 0; v < 256; ++v) in[v] = v * 0x010101u;
  std::vector<int> drift(256, 0);
  for (int f = 0; f < frames && session != nullptr; ++f) {
    EXPECT_GE(vornel_session_frame(session, f, in.data(), 1024, out.data(), 1024, 256, 1), 0);
    for (int v = 0; v < 256; ++v)
      if ((out[v] & 0xffffffu) != in[v] && drift[v] == 0) drift[v] = static_cast<int>(out[v] & 255) - v;
  }
  vornel_session_close(&session);
  return drift;
}

TEST(Looks, ASteadyPictureComesOutAsItselfUnderEveryLookWithGainOne) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < kVornelLookCount; ++i) {
    const VornelLook& look = kVornelLooks[i];
    if (look.dc_gain != 1) continue;
    for (int n = 0; n < 12; ++n) {
      double values[VORNEL_LOOK_MOST_CONTROLS];
      for (int k = 0; k < look.control_count; ++k)
        values[k] = n == 0 ? look.controls[k].upper
                           : std::uniform_real_distribution<double>(look.controls[k].lower, look.controls[k].upper)(rng);
      VornelCoefficients c;
      ASSERT_TRUE(vornel_look_coefficients(&look, values, &c));
      const std::vector<int> drift = steady_drift(c, 120);
      for (int v = 0; v < 256; ++v) ASSERT_EQ(drift[v], 0) << look.id << " " << text_of(c) << " at " << v;
    }
  }
  // The same trail (half-life 14.76, strength 0.069) with its coefficients as computed, off the
  // grid: their sum in single precision is short of 1 by more than the result's rounding hides.
  const VornelCoefficients off_grid = {0.93405135188575628, -0.88818399205703391, 0, 0, 1, -0.95413264017127764, 0, 0};
  const std::vector<int> drift = steady_drift(off_grid, 120);
  int drifting = 0;
  for (int v = 0; v < 256; ++v) drifting += drift[v] != 0;
  EXPECT_GT(drifting, 0) << "the fixture shows the fault it guards against";
}

}  // namespace
