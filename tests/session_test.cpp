// SPDX-License-Identifier: MIT
// The frame session against a plain model of what every host must show: the frames since the
// last start, each with the settings in effect when it was filtered, stepped by a fresh filter
// state from that start (primed with the first when the start is warm). A frame asked for again
// takes the place of the last one in that list. The model steps the core directly, so the
// session's own bookkeeping (its clock, undo, alpha state, packing) is what is tested.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <clocale>
#include <functional>
#include <locale.h>
#include <limits>
#include <string>
#include <vector>

#include "vornel/vornel_step.h"
#include "vornel_clock.h"
#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"

namespace {

using Words = std::vector<uint32_t>;

// A moving clip: a bright bar on a dark ground, colours and alpha different in each channel.
Words clip_frame(int n, int w, int h) {
  Words f(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool bar = (x + 3 * n) % w < 3;
      const uint32_t r = bar ? 240 : 20 + 3 * y, g = bar ? 200 - n : 10 + x, b = (x * 7 + y * 13 + n * 5) & 0xFF;
      const uint32_t a = bar ? 255 : (64 + 9 * n + x) & 0xFF;
      f[static_cast<size_t>(y) * w + x] = a << 24 | r << 16 | g << 8 | b;
    }
  return f;
}

// The words with the alpha in each colour channel: the alpha as the filter sees it.
Words alpha_as_colour(const Words& f) {
  Words a(f.size());
  for (size_t i = 0; i < f.size(); ++i) a[i] = (f[i] >> 24) * 0x010101u;
  return a;
}

// Steps a fresh core state over frames since a start; the last step's output.
Words model_run(const std::vector<std::pair<Words, VornelSettings>>& since, bool warm, int w, int h) {
  MyInstance* my = construct();
  Words out(static_cast<size_t>(w) * h);
  FrameBufferType first = {const_cast<uint32_t*>(since.front().first.data()), w, h, nullptr, 0};
  if (warm) vornel_prime(my, &first);
  for (const auto& [frame, s] : since) {
    FrameBufferType in = {const_cast<uint32_t*>(frame.data()), w, h, nullptr, 0};
    FrameBufferType o = {out.data(), w, h, nullptr, 0};
    vornel_step(my, &in, &o, s.record != 0, &s.coefficients);
  }
  destruct(my);
  return out;
}

// What the host must show: the colours through the model, the alpha kept or through the model.
struct Model {
  std::vector<std::pair<Words, VornelSettings>> since;  // colours
  std::vector<std::pair<Words, VornelSettings>> alpha_since;
  bool warm = true, alpha_warm = true;
  int w = 0, h = 0;

  Words frame(char action, const Words& in, const VornelSettings& s, int width, int height) {
    if (action == 'S') {
      since.clear();
      alpha_since.clear();
      warm = s.warm_start != 0;
    }
    if (action == 'A') since.pop_back();
    w = width, h = height;
    since.emplace_back(in, s);
    Words out = model_run(since, warm, w, h);
    if (s.alpha == VORNEL_ALPHA_FILTER) {
      if (action == 'A' && !alpha_since.empty()) alpha_since.pop_back();
      if (alpha_since.empty()) alpha_warm = s.warm_start != 0;
      alpha_since.emplace_back(alpha_as_colour(in), s);
      const Words a = model_run(alpha_since, alpha_warm, w, h);
      for (size_t i = 0; i < out.size(); ++i) out[i] = (out[i] & 0xFFFFFFu) | (a[i] & 0xFF) << 24;
    } else {
      alpha_since.clear();
      const uint32_t kept = s.alpha == VORNEL_ALPHA_NONE ? 0 : 0xFF000000u;  // none: as the filter writes it
      for (size_t i = 0; i < out.size(); ++i) out[i] = (out[i] & 0xFFFFFFu) | (in[i] & kept);
    }
    return out;
  }
};

struct Frame {
  double time;
  char action;  // what the host must do: S a start, N the next frame, A the last frame again
  int events;   // the session's VORNEL_FRAME_* bits
  std::function<void(VornelSettings&)> edit = nullptr;  // a change of settings before this frame
  int clip = -1;                                         // the clip's frame; -1: the frame's number
  int width = 12, height = 6;
  bool flush = false;  // the host restarts before this frame
};

struct Case {
  std::string name;
  std::function<void(VornelSettings&)> settings;
  std::vector<Frame> frames;
};

const int kS = VORNEL_FRAME_START, kSeek = VORNEL_FRAME_SEEK, kResize = VORNEL_FRAME_RESIZE,
          kAgain = VORNEL_FRAME_AGAIN;
const double kNone = std::numeric_limits<double>::quiet_NaN();

void trails(VornelSettings& s) { ASSERT_TRUE(vornel_setting_parse("trails", &s.coefficients)); }
void lowpass(VornelSettings& s) { ASSERT_TRUE(vornel_setting_parse("lowpass:0.3", &s.coefficients)); }
std::function<void(VornelSettings&)> a0(double v) {
  return [v](VornelSettings& s) { s.coefficients.a0 = v; };
}
void first_order(VornelSettings& s) {
  s.coefficients = vornel_coefficients_default();
  s.coefficients.a0 = 0.05;
  s.coefficients.b1 = -0.95;
}

std::vector<Frame> steady(int n, double step, double first = 0) {
  std::vector<Frame> f;
  for (int i = 0; i < n; ++i) f.push_back({first + i * step, i == 0 ? 'S' : 'N', i == 0 ? kS : 0});
  return f;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"steady in seconds", trails, steady(8, 1.0 / 25)});
  c.push_back({"steady in nanoseconds, the low-pass", lowpass, steady(8, 40e6)});
  c.push_back({"frames without a time are the next frames", trails,
               {{kNone, 'S', kS}, {kNone, 'N', 0}, {kNone, 'N', 0}, {kNone, 'N', 0}, {kNone, 'N', 0}}});
  c.push_back({"milliseconds, a repeat with edits, then the next frame", trails,
               {{0, 'S', kS},
                {40, 'N', 0},
                {80, 'N', 0},
                {120, 'N', 0},
                {160, 'N', 0},
                {160, 'A', kAgain, a0(0.3)},
                {160, 'A', kAgain, a0(0.35)},
                {160, 'A', kAgain, a0(0.25)},
                {200, 'N', 0},
                {240, 'N', 0}}});
  c.push_back({"a repeat while the histories fill (cold start)",
               [](VornelSettings& s) {
                 trails(s);
                 s.warm_start = 0;
               },
               {{0, 'S', kS}, {1, 'N', 0}, {1, 'A', kAgain}, {2, 'N', 0}, {3, 'N', 0}, {3, 'A', kAgain}, {4, 'N', 0},
                {5, 'N', 0}}});
  c.push_back({"the first frame again is a start again", trails,
               {{0, 'S', kS}, {0, 'S', kS | kAgain, a0(0.5)}, {1, 'N', 0}, {2, 'N', 0}}});
  c.push_back({"backwards in seconds restarts", trails,
               {{0, 'S', kS}, {0.04, 'N', 0}, {0.08, 'N', 0}, {0.04, 'S', kS | kSeek}, {0.08, 'N', 0}, {0.12, 'N', 0}}});
  c.push_back({"a jump beyond 30 intervals restarts, a few drops do not", trails,
               {{0, 'S', kS}, {1, 'N', 0}, {2, 'N', 0}, {5, 'N', 0}, {6, 'N', 0}, {37, 'S', kS | kSeek},
                {38, 'N', 0}, {39, 'N', 0}}});
  c.push_back({"seek restart off: time going backwards goes on",
               [](VornelSettings& s) {
                 trails(s);
                 s.seek_restart = 0;
               },
               {{10, 'S', kS}, {11, 'N', 0}, {12, 'N', 0}, {3, 'N', 0}, {4, 'N', 0}, {400, 'N', 0}}});
  c.push_back({"a new size restarts, warm", trails,
               {{0, 'S', kS}, {1, 'N', 0}, {2, 'N', 0}, {3, 'S', kS | kResize, nullptr, -1, 8, 5}, {4, 'N', 0, nullptr, -1, 8, 5},
                {5, 'S', kS | kResize}, {6, 'N', 0}}});
  c.push_back({"a new size restarts, cold",
               [](VornelSettings& s) {
                 trails(s);
                 s.warm_start = 0;
               },
               {{0, 'S', kS}, {1, 'N', 0}, {2, 'N', 0}, {3, 'N', 0}, {4, 'N', 0}, {5, 'S', kS | kResize, nullptr, -1, 7, 3},
                {6, 'N', 0, nullptr, -1, 7, 3}}});
  c.push_back({"record off freezes, and a repeat while frozen", trails,
               {{0, 'S', kS},
                {1, 'N', 0},
                {2, 'N', 0},
                {3, 'N', 0, [](VornelSettings& s) { s.record = 0; }},
                {4, 'N', 0},
                {4, 'A', kAgain, a0(0.5)},
                {5, 'N', 0, [](VornelSettings& s) { s.record = 1; }},
                {5, 'A', kAgain, [](VornelSettings& s) { s.record = 0; }},
                {6, 'N', 0}}});
  c.push_back({"a flush starts afresh and the clock counts from it", trails,
               {{0, 'S', kS}, {1, 'N', 0}, {2, 'N', 0}, {1, 'S', kS, nullptr, -1, 12, 6, true}, {2, 'N', 0}, {2, 'A', kAgain}}});
  c.push_back({"alpha filtered, with repeats and a seek",
               [](VornelSettings& s) {
                 trails(s);
                 s.alpha = VORNEL_ALPHA_FILTER;
               },
               {{0, 'S', kS}, {1, 'N', 0}, {2, 'N', 0}, {2, 'A', kAgain, a0(0.5)}, {2, 'A', kAgain, a0(0.25)}, {3, 'N', 0},
                {1, 'S', kS | kSeek}, {2, 'N', 0}}});
  c.push_back({"alpha filtered from the middle on starts the alpha there", trails,
               {{0, 'S', kS}, {1, 'N', 0}, {2, 'N', 0, [](VornelSettings& s) { s.alpha = VORNEL_ALPHA_FILTER; }},
                {3, 'N', 0}, {3, 'A', kAgain}, {4, 'N', 0, [](VornelSettings& s) { s.alpha = VORNEL_ALPHA_KEEP; }},
                {5, 'N', 0}}});
  c.push_back({"frames without alpha, with a repeat and a new size",
               [](VornelSettings& s) {
                 trails(s);
                 s.alpha = VORNEL_ALPHA_NONE;
               },
               {{0, 'S', kS}, {1, 'N', 0}, {2, 'N', 0}, {2, 'A', kAgain, a0(0.5)}, {3, 'S', kS | kResize, nullptr, -1, 5, 4},
                {4, 'N', 0, nullptr, -1, 5, 4}}});
  // A host that gives frames without a time one constant time (ffmpeg's frei0r filter passes
  // a missing timestamp as INT64_MIN milliseconds): new pictures with the same settings are the
  // next frames; the same picture again, or an edit, is the last frame again.
  const double kConstant = -9.2233720368547758e18;
  c.push_back({"one constant time: new pictures are the next frames", trails,
               {{kConstant, 'S', kS}, {kConstant, 'N', 0}, {kConstant, 'N', 0}, {kConstant, 'N', 0},
                {kConstant, 'A', kAgain}, {kConstant, 'A', kAgain, a0(0.5)}, {kConstant, 'N', 0}}});
  // An editor paused on frame 25 of a red bar with a first-order trail: four edits of a0, then
  // the saved a0 back, give the render's frame 25; frame 26 follows as in the render.
  std::vector<Frame> paused = steady(26, 1.0 / 25);
  for (int i = 0; i < 26; ++i) paused[static_cast<size_t>(i)].clip = i;
  for (double v : {0.05, 0.051, 0.052, 0.053, 0.05}) paused.push_back({25 * (1.0 / 25), 'A', kAgain, a0(v), 25});
  paused.push_back({26 * (1.0 / 25), 'N', 0, nullptr, 26});
  c.push_back({"an editor's paused frame edited four times and put back", first_order, paused});
  return c;
}

void run_case(const Case& c, int in_pad, int out_pad, bool in_place) {
  VornelSettings s;
  vornel_settings_default(&s);
  c.settings(s);
  VornelSession* session = nullptr;
  ASSERT_EQ(vornel_session_open(&session, &s), VORNEL_OK);
  Model model;
  int last_clip = 0;
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const Frame& f = c.frames[i];
    SCOPED_TRACE(c.name + ", frame " + std::to_string(i) + " at " + std::to_string(f.time));
    if (f.edit) {
      f.edit(s);
      ASSERT_EQ(vornel_session_set(session, &s), VORNEL_OK);
    }
    if (f.flush) vornel_session_flush(session);
    // The clip's frame: as the row says; the last one again for a frame asked for again without
    // an edit (an editor shows the same picture); else one of its own.
    const bool same_picture = f.action == 'A' && !f.edit && f.clip < 0;
    const int clip = f.clip >= 0 ? f.clip
                     : same_picture ? last_clip
                                    : static_cast<int>(std::lround(f.time)) % 97 + static_cast<int>(i);
    last_clip = clip;
    const Words in = clip_frame(clip, f.width, f.height);
    const Words expected = model.frame(f.action, in, s, f.width, f.height);
    // The host's frames: rows `pad` words longer than the picture, or one buffer for both.
    const int in_row = f.width + in_pad, out_row = in_place ? in_row : f.width + out_pad;
    std::vector<uint32_t> host_in(static_cast<size_t>(in_row) * f.height, 0xDEADBEEFu);
    for (int y = 0; y < f.height; ++y)
      std::memcpy(&host_in[static_cast<size_t>(y) * in_row], &in[static_cast<size_t>(y) * f.width], 4u * f.width);
    std::vector<uint32_t> host_out(static_cast<size_t>(out_row) * f.height, 0xDEADBEEFu);
    uint32_t* out = in_place ? host_in.data() : host_out.data();
    const int events = vornel_session_frame(session, f.time, host_in.data(), 4 * in_row, out, 4 * out_row, f.width,
                                            f.height);
    ASSERT_EQ(events, f.events);
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x)
        ASSERT_EQ(out[static_cast<size_t>(y) * out_row + x], expected[static_cast<size_t>(y) * f.width + x])
            << "pixel " << x << "," << y;
      for (int x = f.width; x < out_row; ++x)
        ASSERT_EQ(out[static_cast<size_t>(y) * out_row + x], 0xDEADBEEFu) << "past the row's end";
    }
  }
  vornel_session_close(&session);
  EXPECT_EQ(session, nullptr);
}

class SessionRules : public testing::TestWithParam<Case> {};

TEST_P(SessionRules, FramesAreTheModelsWithPackedPaddedAndInPlaceRows) {
  run_case(GetParam(), 0, 0, false);
  run_case(GetParam(), 3, 1, false);
  run_case(GetParam(), 0, 0, true);
  run_case(GetParam(), 5, 5, true);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionRules, testing::ValuesIn(cases()), [](const auto& info) {
  std::string n;
  for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// A bottom-up picture (negative strides) gives the rows of the top-down one.
TEST(Session, BottomUpRowsAreTheTopDownOnes) {
  const int w = 9, h = 4;
  VornelSettings s;
  vornel_settings_default(&s);
  trails(s);
  VornelSession *down = nullptr, *up = nullptr;
  ASSERT_EQ(vornel_session_open(&down, &s), VORNEL_OK);
  ASSERT_EQ(vornel_session_open(&up, &s), VORNEL_OK);
  for (int n = 0; n < 6; ++n) {
    const Words in = clip_frame(n, w, h);
    Words a(in.size()), flipped(in.size()), b(in.size());
    for (int y = 0; y < h; ++y)
      std::memcpy(&flipped[static_cast<size_t>(h - 1 - y) * w], &in[static_cast<size_t>(y) * w], 4u * w);
    ASSERT_GE(vornel_session_frame(down, n, in.data(), 4 * w, a.data(), 4 * w, w, h), 0);
    const uint32_t* last_in = &flipped[static_cast<size_t>(h - 1) * w];
    uint32_t* last_out = &b[static_cast<size_t>(h - 1) * w];
    ASSERT_GE(vornel_session_frame(up, n, last_in, -4 * w, last_out, -4 * w, w, h), 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(b[static_cast<size_t>(h - 1 - y) * w + x], a[static_cast<size_t>(y) * w + x]) << n;
  }
  vornel_session_close(&down);
  vornel_session_close(&up);
}

TEST(Session, BadFramesAreRefusedAndWriteNothing) {
  VornelSession* session = nullptr;
  ASSERT_EQ(vornel_session_open(&session, nullptr), VORNEL_OK);
  uint32_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {0};
  struct Bad {
    const char* what;
    const void* in;
    void* out;
    ptrdiff_t in_stride, out_stride;
    int w, h, error;
  };
  const Bad bad[] = {
      {"no input", nullptr, out, 16, 16, 4, 2, VORNEL_ERROR_INVALID},
      {"no output", in, nullptr, 16, 16, 4, 2, VORNEL_ERROR_INVALID},
      {"no width", in, out, 16, 16, 0, 2, VORNEL_ERROR_INVALID},
      {"negative height", in, out, 16, 16, 4, -2, VORNEL_ERROR_INVALID},
      {"input rows shorter than the picture", in, out, 12, 16, 4, 2, VORNEL_ERROR_INVALID},
      {"output rows shorter than the picture", in, out, 16, -12, 4, 2, VORNEL_ERROR_INVALID},
      {"2^30 pixels", in, out, 4 << 15, 4 << 15, 1 << 15, 1 << 15, VORNEL_ERROR_SIZE},
      {"a size whose product overflows an int", in, out, 4 * 65536, 4 * 65536, 65536, 65536, VORNEL_ERROR_SIZE},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(vornel_session_frame(session, 0, b.in, b.in_stride, b.out, b.out_stride, b.w, b.h), b.error) << b.what;
    for (uint32_t v : out) EXPECT_EQ(v, 0u) << b.what;
  }
  EXPECT_EQ(vornel_session_frame(nullptr, 0, in, 16, out, 16, 4, 2), VORNEL_ERROR_INVALID);
  EXPECT_EQ(vornel_session_set(session, nullptr), VORNEL_ERROR_INVALID);
  EXPECT_EQ(vornel_session_open(nullptr, nullptr), VORNEL_ERROR_INVALID);
  vornel_session_flush(nullptr);
  vornel_session_close(nullptr);
  // After the refusals the session still starts at its first good frame.
  EXPECT_EQ(vornel_session_frame(session, 0, in, 16, out, 16, 4, 2), VORNEL_FRAME_START);
  vornel_session_close(&session);
}

// The settings by the table's ids, as hosts hand them over: numbers clamped to the table's
// bounds, switches by the module's rule for its record input, choices by position.
TEST(Session, SettingsByIdFollowTheTable) {
  VornelSettings s;
  vornel_settings_default(&s);
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    EXPECT_EQ(vornel_settings_get(&s, p.id), p.default_value) << p.id;
  }
  struct Set {
    const char* id;
    double value;
    int accepted;
    double then;
  };
  const Set sets[] = {
      {"a0", 0.25, 1, 0.25},        {"b1", -12, 1, -10},          {"b3", 1e300, 1, 10},
      {"a2", std::nan(""), 0, 0},   {"record", 0.4, 1, 0},         {"record", 0.5, 1, 1},
      {"record", 1e300, 1, 1},      {"record", 0.49999999999999994, 1, 0}, {"warm_start", 0, 1, 0},
      {"seek_restart", 0.7, 1, 1},  {"alpha", 1, 1, VORNEL_ALPHA_FILTER},   {"alpha", 0.4, 1, VORNEL_ALPHA_KEEP},
      {"alpha", 2, 0, VORNEL_ALPHA_KEEP}, {"alpha", -1, 0, VORNEL_ALPHA_KEEP}, {"no-such", 1, 0, 0},
      {"keep_levels", 1, 1, 1},     {"motion_guard", 24, 1, 24},   {"motion_guard", 23.5, 1, 24},
      {"motion_guard", 23.49, 1, 23}, {"motion_guard", std::nan(""), 0, 23}, {"motion_guard", -3, 1, 0},
      {"motion_guard", 0.5, 1, 1},  {"motion_guard", 300, 1, 255}, {"motion_guard", 254.6, 1, 255},
      {"motion_guard", 1e300, 1, 255}, {"motion_guard", -1e300, 1, 0},
  };
  for (const Set& t : sets) {
    EXPECT_EQ(vornel_settings_set(&s, t.id, t.value), t.accepted) << t.id << " " << t.value;
    if (vornel_param_find(t.id) != nullptr) {
      EXPECT_EQ(vornel_settings_get(&s, t.id), t.then) << t.id << " " << t.value;
    }
  }
  EXPECT_TRUE(std::isnan(vornel_settings_get(&s, "no-such")));
  // The alpha's positions are the table's words.
  const VornelParam* alpha = vornel_param_find(VORNEL_PARAM_ALPHA);
  EXPECT_EQ(vornel_param_choice(alpha, "keep"), VORNEL_ALPHA_KEEP);
  EXPECT_EQ(vornel_param_choice(alpha, "filter"), VORNEL_ALPHA_FILTER);
}

// The setting text reads and writes its numbers with a point under any locale, the process's
// (setlocale) or the thread's own (uselocale), and leaves the caller's locale as it was.
TEST(Session, TheSettingTextIsTheSameUnderEveryLocale) {
  VornelCoefficients c_numbers = vornel_coefficients_default();
  ASSERT_TRUE(vornel_setting_parse("a0:0.25 b1:-0.75 lowpass:0.3 a3:1e-3", &c_numbers));
  char c_text[400];
  ASSERT_GT(vornel_setting_format(&c_numbers, c_text, sizeof c_text), 0u);
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
    SCOPED_TRACE(name);
    for (bool thread_only : {false, true}) {
      locale_t german = (locale_t)0, before = (locale_t)0;
      if (thread_only) {
        german = newlocale(LC_ALL_MASK, name, (locale_t)0);
        ASSERT_NE(german, (locale_t)0) << "the locale is not installed (Debian: locales-all)";
        before = uselocale(german);
      } else {
        ASSERT_NE(std::setlocale(LC_ALL, name), nullptr) << "the locale is not installed (Debian: locales-all)";
      }
      ASSERT_STREQ(localeconv()->decimal_point, ",") << "not a locale with a decimal comma";
      VornelCoefficients c = vornel_coefficients_default();
      ASSERT_TRUE(vornel_setting_parse("a0:0.25 b1:-0.75 lowpass:0.3 a3:1e-3", &c));
      EXPECT_EQ(std::memcmp(&c, &c_numbers, sizeof c), 0);
      char text[400];
      ASSERT_GT(vornel_setting_format(&c, text, sizeof text), 0u);
      EXPECT_STREQ(text, c_text);
      char shortest[40];
      ASSERT_GT(vornel_shortest(0.1, shortest, sizeof shortest), 0u);
      EXPECT_STREQ(shortest, "0.1");
      EXPECT_FALSE(vornel_setting_parse("a0:0,25", &c)) << "a comma separates words";
      EXPECT_STREQ(localeconv()->decimal_point, ",") << "the caller's locale changed";
      if (thread_only) {
        uselocale(before);
        freelocale(german);
      }
    }
    std::setlocale(LC_ALL, saved.c_str());
  }
}

TEST(Session, VersionIsTheHeaders) {
  const std::string text = std::to_string(VORNEL_VERSION_MAJOR) + "." + std::to_string(VORNEL_VERSION_MINOR) + "." +
                           std::to_string(VORNEL_VERSION_PATCH);
  EXPECT_EQ(std::string(vornel_version()), text);
  EXPECT_EQ(vornel_version_api(), static_cast<unsigned>(VORNEL_API_VERSION));
}

// The clock alone, in the units hosts give.
TEST(Clock, RestartsOnBackwardsAndOnJumpsOfMoreThanThirtyIntervals) {
  struct Row {
    const char* name;
    std::vector<double> times;
    std::vector<int> restarts;
  };
  const double kNan = std::nan("");
  const Row rows[] = {
      {"steady milliseconds", {0, 40, 80, 120}, {0, 0, 0, 0}},
      {"backwards seconds", {0, 0.04, 0.08, 0.04, 0.08}, {0, 0, 0, 1, 0}},
      {"a jump of 31 intervals in nanoseconds", {0, 40e6, 80e6, 80e6 + 31 * 40e6}, {0, 0, 0, 1}},
      {"a jump of exactly 30 intervals", {0, 1, 31}, {0, 0, 0}},
      {"the interval is the shortest step", {0, 10, 11, 42}, {0, 0, 0, 1}},
      {"no interval yet: any step ahead", {0, 1000}, {0, 0}},
      {"a repeat says nothing", {0, 1, 1, 2}, {0, 0, 0, 0}},
      {"a time that is not a number says nothing", {0, 1, kNan, 2, kNan}, {0, 0, 0, 0, 0}},
      {"after a restart the interval is learned again", {0, 1, 0, 100}, {0, 0, 1, 0}},
  };
  for (const Row& r : rows) {
    VornelClock clock;
    vornel_clock_reset(&clock);
    for (size_t i = 0; i < r.times.size(); ++i)
      EXPECT_EQ(vornel_clock_note(&clock, r.times[i]), r.restarts[i]) << r.name << ", time " << i;
  }
}

// Undo on the core: after any step (warm-up, steady, frozen, a size change) the histories are
// back as before it, so that stepping again gives what the step gave had it come first.
TEST(Undo, PutsTheHistoriesBackAfterEveryKindOfStep) {
  const int w = 7, h = 3;
  VornelCoefficients c = vornel_coefficients_default();
  ASSERT_TRUE(vornel_setting_parse("lowpass:0.4", &c));
  MyInstance* a = construct();
  MyInstance* b = construct();
  vornel_keep_undo(a, 1);
  EXPECT_EQ(vornel_undo(a), 0);
  Words out_a(w * h), out_b(w * h), scratch(w * h);
  for (int n = 0; n < 12; ++n) {
    const bool record = n != 7;
    const int width = n == 9 ? 5 : w;
    const Words in = clip_frame(n, width, h), other = clip_frame(n + 40, width, h);
    FrameBufferType fin = {const_cast<uint32_t*>(in.data()), width, h, nullptr, 0};
    FrameBufferType fother = {const_cast<uint32_t*>(other.data()), width, h, nullptr, 0};
    FrameBufferType fa = {out_a.data(), width, h, nullptr, 0}, fb = {out_b.data(), width, h, nullptr, 0};
    FrameBufferType fs = {scratch.data(), width, h, nullptr, 0};
    // a: a wrong frame first, undone, then the right one; b: the right one only.
    vornel_step(a, &fother, &fs, record, &c);
    ASSERT_EQ(vornel_undo(a), 1) << n;
    EXPECT_EQ(vornel_undo(a), 0) << "one step back only";
    vornel_step(a, &fin, &fa, record, &c);
    vornel_step(b, &fin, &fb, record, &c);
    ASSERT_EQ(std::memcmp(out_a.data(), out_b.data(), 4u * width * h), 0) << "frame " << n;
  }
  vornel_restart(a);
  EXPECT_EQ(vornel_undo(a), 0) << "nothing to undo after a restart";
  destruct(a);
  destruct(b);
}

}  // namespace
