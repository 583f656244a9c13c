// SPDX-License-Identifier: MIT
// The OBS filter inside real libobs, headless: frames through a test source that delivers each
// once, the filter's output (read by a probe filter after it) against vornel.so's own frames,
// the canvas that shows it, and the restarts, hotkeys, alpha, formats and properties.
#include <gtest/gtest.h>

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "obs_reference.h"
#include "process.h"
#include "obs_rig.h"
#include "rig_suite.h"
#include "vornel_obs_convert.h"
#include "vornel_looks.h"
#include "vornel_name.h"
#include "vornel_params.h"
#include "vornel_presets.h"

namespace vornel::obs_test {
namespace {

// Cases that list times count in this unit, and frames without listed times get n * kInterval, so
// frame 3 is stamped 120000000.
constexpr uint64_t kInterval = 40000000;  // 25 frames a second, in nanoseconds

// Adds nothing to RigSuite. The tests reach the rig through the inherited rig_ and hand it one run
// after another.
class ObsFilter : public RigSuite {};

// Writes each coefficient under the settings name with the same index, so the order of
// VORNEL_COEFFICIENT_NAMES must match the order vornel_coefficient_get uses. The preset and look
// settings are not touched.
void set_coefficients(obs_data_t* s, const VornelCoefficients& c) {
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    obs_data_set_double(s, VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(&c, i));
}

// The lookup is dereferenced at once, so the name must be one in the preset table.
VornelCoefficients preset(const char* name) { return vornel_find_preset(name)->c; }

// The first pixel whose colour differs (and, with `alpha`, whose alpha differs), in words.
std::string first_difference(const std::vector<uint32_t>& want, const std::vector<uint32_t>& got, int w,
                             bool alpha) {
  // A size mismatch is reported before any pixel is read, which is what lets the loop below index
  // both vectors with one bound.
  if (want.size() != got.size()) return std::to_string(got.size()) + " pixels where " + std::to_string(want.size());
  // Without alpha the top byte of each word is masked out of the comparison and of the printed
  // values alike.
  const uint32_t mask = alpha ? 0xFFFFFFFFu : 0x00FFFFFFu;
  for (size_t i = 0; i < want.size(); ++i)
    if ((want[i] & mask) != (got[i] & mask)) {
      char text[96];
      // The index is turned back into column and row: with w 64, index 200 prints as pixel (8, 3).
      std::snprintf(text, sizeof text, "pixel (%zu, %zu): want %08x, got %08x", i % w, i / w, want[i] & mask,
                    got[i] & mask);
      return text;
    }
  // An empty string stands for equal frames, so callers compare the result with "" and a failure
  // prints the pixel itself.
  return "";
}

std::vector<SourceFrame> source_frames(enum video_format format, int w, int h, const Frames& words,
                                       enum video_colorspace cs = VIDEO_CS_709,
                                       enum video_range_type range = VIDEO_RANGE_PARTIAL, uint32_t pad = 0,
                                       const std::vector<uint64_t>& times = {}) {
  // When times are given there must be one for each frame of words, since times[n] is read without
  // a check. With none given, the frames are evenly spaced from 0.
  std::vector<SourceFrame> frames;
  for (size_t n = 0; n < words.size(); ++n)
    frames.push_back(make_frame(format, w, h, words[n], times.empty() ? n * kInterval : times[n], cs, range, pad));
  return frames;
}

// Runs the frames through OBS and requires the filter's frames to be vornel.so's on the words the
// filter reads, colour and alpha; returns the run for further checks.
RunResult expect_modules_frames(Rig& rig, const std::vector<SourceFrame>& frames,
                                const std::function<void(obs_data_t*)>& settings, const Expect& e,
                                const std::string& what, const BeforeFrame& before = {}, bool filter_alpha = false) {
  // The first frame's size stands for the whole run here, and its format decides below whether
  // conversion is expected. Frames must therefore be non-empty and of one size and format; tests
  // that change size in the middle of a run call the rig directly.
  const int w = static_cast<int>(frames.front().width), h = static_cast<int>(frames.front().height);
  Frames inputs;
  // The reference gets the words after the filter's own conversion, so rounding from YUV is the
  // same on both sides and the comparison can be exact.
  for (const auto& f : frames) inputs.push_back(filter_input(f));
  auto want = reference(inputs, w, h, e);
  EXPECT_TRUE(want) << want.error();
  // When alpha is not filtered, a successful empty result takes the place of the reference, so
  // that the checks below can treat both cases alike.
  auto alpha = filter_alpha ? reference_alpha(inputs, w, h, e) : Result<Frames>(Frames{});
  EXPECT_TRUE(alpha) << alpha.error();
  auto run = rig.run(frames, settings, before);
  EXPECT_TRUE(run) << what << ": " << run.error();
  // GoogleTest's ASSERT macros need a function returning void, so failures are recorded with
  // EXPECT and this line stops before an absent result is used.
  if (!run || !want || !alpha) return {};
  EXPECT_EQ(run->seen.size(), frames.size()) << what;
  const bool converted = vornel_obs_format_kind(frames.front().format) == VORNEL_OBS_CONVERTED;
  // Bounded by both counts, because the size check above only records a mismatch and lets the
  // function go on.
  for (size_t n = 0; n < run->seen.size() && n < frames.size(); ++n) {
    const SeenFrame& seen = run->seen[n];
    // A converted format comes out of the filter as BGRA, while a format filtered in place has to
    // keep the one it came with.
    EXPECT_EQ(seen.format, converted ? VIDEO_FORMAT_BGRA : frames[n].format) << what << ", frame " << n;
    EXPECT_EQ(seen.timestamp, frames[n].timestamp) << what << ", frame " << n;
    std::vector<uint32_t> expected = (*want)[n];
    // Colour comes from the reference; the top byte comes from the reference's alpha when that is
    // filtered and from the input otherwise. A reference word ending in 102030 over an input alpha
    // of 80 gives 80102030.
    for (size_t i = 0; i < expected.size(); ++i)
      expected[i] = (expected[i] & 0x00FFFFFFu) | (filter_alpha ? (*alpha)[n][i] : inputs[n][i] & 0xFF000000u);
    const std::string diff = first_difference(expected, seen.words, w, true);
    EXPECT_EQ(diff, "") << what << ", frame " << n;
    // The filter is recursive, so one wrong frame would make the following ones wrong too. Only
    // the first is reported.
    if (!diff.empty()) break;
  }
  return std::move(*run);
}

// One way of setting the filter up, with the coefficients and start the reference must use to
// match it. The two are written separately, so a setting that is read wrongly shows up as a
// difference in the frames.
struct SettingCase {
  const char* name;
  std::function<void(obs_data_t*)> settings;
  VornelCoefficients c;
  bool warm;
};

// The struct is zeroed first, so a coefficient the design function did not write would be 0 rather
// than indeterminate.
VornelCoefficients lowpass(double cutoff) {
  VornelCoefficients c{};
  vornel_butterworth_lowpass(cutoff, &c);
  return c;
}

// None of the eight values is zero and b0 is not 1, so this case depends on every term and on how
// b0 is taken into account.
const VornelCoefficients kGeneral = {0.25, 0.25, 0.25, 0.25, 1.2, -0.1, -0.05, 0.02};

VornelCoefficients echo_look(double delay, double feedback) {
  // The order here is the order of the look's controls, delay before feedback, because the values
  // are passed by position and not by name.
  const double values[] = {delay, feedback};
  VornelCoefficients c{};
  vornel_look_coefficients(vornel_look_find("echo"), values, &c);
  return c;
}

std::vector<SettingCase> setting_cases() {
  // Each case sets only what it names and leaves the rest at the filter's defaults. Just the last
  // one touches the warm start, so the others, which expect a warm start, also check that it is on
  // by default.
  return {
      {"trails from the preset list", [](obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); },
       preset("trails"), true},
      {"smooth by its coefficients", [](obs_data_t* s) { set_coefficients(s, preset("smooth")); }, preset("smooth"),
       true},
      {"the low-pass at 0.2 from the list",
       [](obs_data_t* s) {
         // The low-pass needs two settings: the list entry that selects it and the cutoff it is
         // designed with, the same 0.2 that the expected coefficients below are made from.
         obs_data_set_string(s, "preset", VORNEL_LOWPASS_NAME);
         obs_data_set_double(s, "lowpass_cutoff", 0.2);
       },
       lowpass(0.2), true},
      {"general, b0 1.2 (a scene saved without a look)", [](obs_data_t* s) { set_coefficients(s, kGeneral); },
       kGeneral, true},
      {"an echo by its look controls",
       [](obs_data_t* s) {
         obs_data_set_string(s, "look", "echo");
         obs_data_set_double(s, "echo_delay", 2);
         obs_data_set_double(s, "echo_feedback", 0.6);
       },
       echo_look(2, 0.6), true},
      {"trails, cold start",
       [](obs_data_t* s) {
         // The setting turned off here and the false in the expected values below must change
         // together, or the first frames will not match.
         set_coefficients(s, preset("trails"));
         obs_data_set_bool(s, VORNEL_PARAM_WARM_START, false);
       },
       preset("trails"), false},
  };
}

TEST_F(ObsFilter, EverySettingGivesTheModulesFramesInBgraWithTheAlphaKept) {
  struct Size {
    int w, h;
    uint32_t pad;
  };
  // The second size has padded rows: 98 pixels take 392 bytes and the row 416. Code that took the
  // row length to be width times four would read every row after the first from the wrong place.
  for (const Size& size : {Size{96, 54, 0}, Size{98, 30, 24}}) {
    const Frames words = clip_frames(size.w, size.h, 12, true);
    const auto frames = source_frames(VIDEO_FORMAT_BGRA, size.w, size.h, words, VIDEO_CS_709, VIDEO_RANGE_PARTIAL,
                                      size.pad);
    for (const SettingCase& c : setting_cases()) {
      // A fresh Expect for each case keeps coefficients and start mode from carrying over into the
      // next.
      Expect e;
      e.c = c.c;
      e.warm = c.warm;
      expect_modules_frames(*rig_, frames, c.settings, e,
                            std::string(c.name) + " at " + std::to_string(size.w) + "x" + std::to_string(size.h));
    }
  }
}

// A source format with its colour tags and size. The table of deep formats further down uses it as
// well.
struct FormatCase {
  enum video_format format;
  enum video_colorspace cs;
  enum video_range_type range;
  int w, h;
};

TEST_F(ObsFilter, EveryFormatIsFilteredExactlyOnItsConversion) {
  // The 63x35 case has odd sides, so its 4:2:0 chroma planes are rounded up to 32x18 and the last
  // chroma column and row each cover a single line of pixels.
  const FormatCase cases[] = {
      {VIDEO_FORMAT_BGRX, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_RGBA, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_BGR3, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_I420, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_I420, VIDEO_CS_601, VIDEO_RANGE_FULL, 63, 35},
      {VIDEO_FORMAT_NV12, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_NV12, VIDEO_CS_601, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_YUY2, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_UYVY, VIDEO_CS_601, VIDEO_RANGE_FULL, 64, 36},
      {VIDEO_FORMAT_YVYU, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_I422, VIDEO_CS_709, VIDEO_RANGE_FULL, 64, 36},
      {VIDEO_FORMAT_I444, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_I40A, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_I42A, VIDEO_CS_601, VIDEO_RANGE_PARTIAL, 64, 36},
      {VIDEO_FORMAT_YUVA, VIDEO_CS_709, VIDEO_RANGE_FULL, 64, 36},
  };
  for (const FormatCase& fc : cases) {
    // The clip carries alpha only where the format can hold it.
    const bool alpha = vornel_obs_format_has_alpha(fc.format);
    const Frames words = clip_frames(fc.w, fc.h, 10, alpha);
    // Eight bytes of row padding in every case keep the row length apart from the width, so a
    // conversion that ignored linesize would fail here.
    const auto frames = source_frames(fc.format, fc.w, fc.h, words, fc.cs, fc.range, 8);
    Expect e;
    e.c = preset("trails");
    const std::string what = std::string(vornel_obs_format_name(fc.format)) + (fc.cs == VIDEO_CS_601 ? " 601" : " 709") +
                             (fc.range == VIDEO_RANGE_FULL ? " full" : " limited") + " " + std::to_string(fc.w) + "x" +
                             std::to_string(fc.h);
    expect_modules_frames(*rig_, frames, [](obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); }, e, what);
  }
}

TEST_F(ObsFilter, TimeThatGoesBackOrJumpsRestartsByTheCommonRule) {
  // A run described by its time steps, with the frames at which the reference is told to start
  // afresh.
  struct SeekCase {
    const char* name;
    std::vector<uint64_t> steps;  // the step to each frame from the one before, in frame intervals
    bool seek_restart;
    std::set<size_t> restarts;
  };
  // Builds twelve steps of one interval and replaces the one at index at. A negative step is
  // stored as its unsigned wrap and cast back to signed where the times are added up, so -5
  // survives the round trip.
  auto steps = [](size_t at, int64_t step) {
    std::vector<uint64_t> s(12, 1);
    s[at] = static_cast<uint64_t>(step);
    return s;
  };
  // Two cases mark the limits of the rule: a step of 4 intervals must not restart the filter, and
  // with the setting off even a step back must not.
  const SeekCase cases[] = {
      {"back to the start at frame 6", steps(6, -5), true, {6}},
      {"40 intervals ahead at frame 6", steps(6, 40), true, {6}},
      {"three frames dropped at frame 6", steps(6, 4), true, {}},
      {"back to the start, seek restart off", steps(6, -5), false, {}},
  };
  const Frames words = clip_frames(64, 36, 12, false);
  for (const SeekCase& sc : cases) {
    std::vector<uint64_t> times;
    // Starting at 10 leaves room to step back without going below zero. Frames 0 to 5 fall at 10
    // to 15, and a step of -5 puts frame 6 at 10 again, the time of frame 0.
    int64_t t = 10;  // in intervals
    for (size_t n = 0; n < sc.steps.size(); ++n) {
      // The first entry of steps is never used, since frame 0 has no frame before it.
      if (n > 0) t += static_cast<int64_t>(sc.steps[n]);
      times.push_back(static_cast<uint64_t>(t) * kInterval);
    }
    Expect e;
    e.c = preset("trails");
    // An empty set means the reference runs straight through, so an unwanted restart fails the
    // case just as a missing one does.
    e.restarts = sc.restarts;
    const bool restart = sc.seek_restart;
    expect_modules_frames(*rig_, source_frames(VIDEO_FORMAT_BGRA, 64, 36, words, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 0, times),
                          [restart](obs_data_t* s) {
                            obs_data_set_string(s, "preset", "trails");
                            obs_data_set_bool(s, VORNEL_PARAM_SEEK_RESTART, restart);
                          },
                          e, sc.name);
  }
}

TEST_F(ObsFilter, HotkeysFreezeAndRestartAndAMediaRestartStartsAfresh) {
  const Frames words = clip_frames(64, 36, 14, false);
  const auto frames = source_frames(VIDEO_FORMAT_I420, 64, 36, words);
  auto settings = [](obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); };
  {
    Expect e;
    e.c = preset("trails");
    // False for frames 4 to 8. The hotkey is a toggle, so it is pressed once to freeze and once
    // more to release, and each press takes effect on the frame about to go out.
    e.record = [](size_t n) { return n < 4 || n >= 9; };
    bool pressed = true;
    expect_modules_frames(*rig_, frames, settings, e, "freeze at 4, release at 9",
                          [&pressed](size_t n, obs_source_t*, obs_source_t* filter) {
                            // The results are joined with &&, so a press that fails is remembered,
                            // and the second press is then skipped.
                            if (n == 4 || n == 9) pressed = pressed && Rig::press(filter, "vornel.freeze");
                          });
    EXPECT_TRUE(pressed) << "the filter has no vornel.freeze hotkey";
  }
  {
    Expect e;
    e.c = preset("trails");
    // False for frames 3, 4 and 5. Unlike freeze, hold lasts only while the key is down, so the
    // test sends one key-down and one key-up.
    e.record = [](size_t n) { return n < 3 || n >= 6; };
    bool held = true;
    expect_modules_frames(*rig_, frames, settings, e, "hold from 3, let go at 6",
                          [&held](size_t n, obs_source_t*, obs_source_t* filter) {
                            // The last argument is true at frame 3, which presses the key, and
                            // false at frame 6, which lets it go.
                            if (n == 3 || n == 6) held = held && Rig::key(filter, "vornel.hold", n == 3);
                          });
    EXPECT_TRUE(held) << "the filter has no vornel.hold hotkey";
  }
  {
    Expect e;
    e.c = preset("longtrails");
    // The press comes just before frame 7 goes out, so frame 7 is the first to be filtered from a
    // fresh state.
    e.restarts = {7};
    bool pressed = true;
    expect_modules_frames(*rig_, frames, [](obs_data_t* s) { obs_data_set_string(s, "preset", "longtrails"); }, e,
                          "restart at 7", [&pressed](size_t n, obs_source_t*, obs_source_t* filter) {
                            if (n == 7) pressed = Rig::press(filter, "vornel.restart");
                          });
    EXPECT_TRUE(pressed) << "the filter has no vornel.restart hotkey";
  }
  {
    Expect e;
    e.c = preset("trails");
    e.restarts = {5};
    expect_modules_frames(*rig_, frames, settings, e, "media restart at 5",
                          [](size_t n, obs_source_t* source, obs_source_t*) {
                            // The callback runs before every frame, and the signal must go out
                            // once only.
                            if (n != 5) return;
                            // The signal is raised by hand on the source's own handler, with the
                            // source as its parameter. The call data allocates its storage when a
                            // value is set, so it has to be freed after the signal.
                            calldata_t cd = {};
                            calldata_set_ptr(&cd, "source", source);
                            signal_handler_signal(obs_source_get_signal_handler(source), "media_restart", &cd);
                            calldata_free(&cd);
                          });
  }
}

// Frames large enough to go in bands on the pool's threads (YUV converted band by band, BGRA in
// place), of heights that leave the last band short and of a new size half-way whose bands keep
// their height, are vornel.so's frames over the whole frame.
TEST_F(ObsFilter, FramesInBandsAreTheModulesFrames) {
  const Frames words = clip_frames(1280, 720, 6, false);
  // Going by the band height given below for eight threads, 720 rows are six bands of 104 and a
  // short one of 96, while 624 rows are exactly six bands.
  const Frames smaller = clip_frames(1280, 624, 6, false);
  for (const enum video_format format : {VIDEO_FORMAT_I420, VIDEO_FORMAT_NV12, VIDEO_FORMAT_BGRA}) {
    std::vector<SourceFrame> frames = source_frames(format, 1280, 720, words);
    Expect e;
    e.c = preset("trails");
    expect_modules_frames(*rig_, frames, [](obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); }, e,
                          std::string(vornel_obs_format_name(format)) + " 1280x720");
  }
  // 1280 x 624 after 1280 x 720 (on eight threads, 6 bands of 104 rows after 7): a new size in the
  // middle of the run starts afresh.
  std::vector<SourceFrame> frames = source_frames(VIDEO_FORMAT_I420, 1280, 720, Frames(words.begin(), words.begin() + 3));
  // The times carry on at one interval a frame across the change, so the new size is the only
  // thing that can cause a restart.
  for (size_t n = 3; n < 6; ++n) frames.push_back(make_frame(VIDEO_FORMAT_I420, 1280, 624, smaller[n], n * kInterval));
  Frames inputs;
  for (const auto& f : frames) inputs.push_back(filter_input(f));
  Expect e;
  e.c = preset("trails");
  // Two separate references, each begun from nothing, express the restart at frame 3. A single
  // reference could not, since it takes one width and height.
  auto first = reference(Frames(inputs.begin(), inputs.begin() + 3), 1280, 720, e);
  auto second = reference(Frames(inputs.begin() + 3, inputs.end()), 1280, 624, e);
  ASSERT_TRUE(first && second);
  auto run = rig_->run(frames, [](obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); });
  ASSERT_TRUE(run) << run.error();
  // Asserted rather than expected, because the loop below indexes all six frames.
  ASSERT_EQ(run->seen.size(), 6u);
  for (size_t n = 0; n < 6; ++n) {
    std::vector<uint32_t> want = n < 3 ? (*first)[n] : (*second)[n - 3];
    // I420 has no alpha, so the filter's BGRA output is expected to be opaque whatever top byte
    // the reference leaves.
    for (auto& p : want) p |= 0xFF000000u;
    EXPECT_EQ(first_difference(want, run->seen[n].words, 1280, true), "") << "a new size, frame " << n;
  }
}

TEST_F(ObsFilter, AlphaFilterRunsTheAlphaThroughTheSameRecursion) {
  const Frames words = clip_frames(50, 20, 10, true);
  // One format that is filtered in place and one that is converted first, so filtered alpha is
  // checked on both paths.
  for (const enum video_format format : {VIDEO_FORMAT_BGRA, VIDEO_FORMAT_I40A}) {
    for (const bool warm : {true, false}) {
      Expect e;
      e.c = preset("trails");
      // The same flag goes to the reference here and to the filter's settings below, and the alpha
      // reference starts by it as well as the colour.
      e.warm = warm;
      expect_modules_frames(*rig_, source_frames(format, 50, 20, words),
                            [warm](obs_data_t* s) {
                              obs_data_set_string(s, "preset", "trails");
                              obs_data_set_string(s, VORNEL_PARAM_ALPHA, "filter");
                              obs_data_set_bool(s, VORNEL_PARAM_WARM_START, warm);
                            },
                            e, std::string(vornel_obs_format_name(format)) + (warm ? " warm" : " cold"), {}, true);
    }
  }
}

// The frame session's rules as OBS meets them. A frame that comes again at the time of the last
// (the same frame, or another in its place) is filtered from the state before the last: it is
// the frame vornel.so gives with it in the last one's place, and the frames after go on as if
// it had come once. A frame of another size starts afresh, warm or cold as the settings say.
TEST_F(ObsFilter, AFrameAgainAtItsTimeIsFilteredAgainAndANewSizeStartsAfresh) {
  // Both the input and the expected result are given as indices, so a case can say that one
  // reference frame is shown twice or that a second run begins.
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> inputs;  // what each frame carries
    std::vector<uint64_t> times;                // in frame intervals
    std::vector<size_t> sizes;                  // each frame's size: 0 64x36, 1 48x28
    bool warm;
    // Vornel.so's runs on stretches of the inputs, and which of their frames each frame must be.
    std::vector<std::vector<size_t>> runs;
    std::vector<std::pair<size_t, size_t>> want;  // (run, frame in the run) for each frame
  };
  // Indexed by the size numbers in a case: 0 gives 64x36 and 1 gives 48x28.
  const int w[] = {64, 48}, h[] = {36, 28};
  const Frames large = clip_frames(w[0], h[0], 8, true), small = clip_frames(w[1], h[1], 6, true);
  Frames all = large;
  all.insert(all.end(), small.begin(), small.end());  // 0-7 at 64x36, 8-13 at 48x28
  // Lists count consecutive frames of one run: pairs(1, 0, 3) is (1,0), (1,1), (1,2).
  auto pairs = [](size_t run, size_t first, size_t count) {
    std::vector<std::pair<size_t, size_t>> p;
    for (size_t k = 0; k < count; ++k) p.push_back({run, first + k});
    return p;
  };
  auto join = [](std::vector<std::pair<size_t, size_t>> a, const std::vector<std::pair<size_t, size_t>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The first two cases both repeat time 3 and differ in the picture. A different picture there is
  // expected as the next frame of an unbroken run, so the state moves on. The same picture is
  // expected as frame 3 once more, and the frame after it as frame 4, so the state moves only
  // once.
  const Case cases[] = {
      {"another picture at the fourth frame's time, the settings as they were: the next frame",
       {all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]},
       {0, 1, 2, 3, 3, 4, 5, 6},
       {0, 0, 0, 0, 0, 0, 0, 0},
       true,
       {{0, 1, 2, 3, 4, 5, 6, 7}},
       pairs(0, 0, 8)},
      {"the fourth frame twice",
       {all[0], all[1], all[2], all[3], all[3], all[4], all[5]},
       {0, 1, 2, 3, 3, 4, 5},
       {0, 0, 0, 0, 0, 0, 0},
       true,
       {{0, 1, 2, 3, 4, 5}},
       join(join(pairs(0, 0, 4), pairs(0, 3, 1)), pairs(0, 4, 2))},
      {"a new size at frame 5, warm",
       {all[0], all[1], all[2], all[3], all[4], all[8], all[9], all[10], all[11]},
       {0, 1, 2, 3, 4, 5, 6, 7, 8},
       {0, 0, 0, 0, 0, 1, 1, 1, 1},
       true,
       {{0, 1, 2, 3, 4}, {8, 9, 10, 11}},
       join(pairs(0, 0, 5), pairs(1, 0, 4))},
      {"a new size at frame 5, cold",
       {all[0], all[1], all[2], all[3], all[4], all[8], all[9], all[10], all[11], all[12], all[13]},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1},
       false,
       {{0, 1, 2, 3, 4}, {8, 9, 10, 11, 12, 13}},
       join(pairs(0, 0, 5), pairs(1, 0, 6))},
  };
  // The cases go to the rig directly because their frames may differ in size and because what is
  // expected is looked up through the run pairs, neither of which expect_modules_frames can do.
  for (const Case& c : cases) {
    std::vector<SourceFrame> frames;
    for (size_t n = 0; n < c.inputs.size(); ++n)
      frames.push_back(make_frame(VIDEO_FORMAT_BGRA, w[c.sizes[n]], h[c.sizes[n]], c.inputs[n], c.times[n] * kInterval));
    Expect e;
    e.c = preset("trails");
    e.warm = c.warm;
    std::vector<Frames> runs;
    for (const auto& indices : c.runs) {
      Frames inputs;
      for (size_t i : indices) inputs.push_back(all[i]);
      // The run's first index settles its size: indices 0 to 7 are the large frames and 8 onwards
      // the small ones. A run must therefore not mix the two.
      const size_t size = indices.front() < large.size() ? 0 : 1;
      auto want = reference(inputs, w[size], h[size], e);
      ASSERT_TRUE(want) << c.name << ": " << want.error();
      runs.push_back(std::move(*want));
    }
    const bool warm = c.warm;
    auto run = rig_->run(frames, [warm](obs_data_t* s) {
      obs_data_set_string(s, "preset", "trails");
      obs_data_set_bool(s, VORNEL_PARAM_WARM_START, warm);
    });
    ASSERT_TRUE(run) << c.name << ": " << run.error();
    // One output for each input, including the repeated frame, which must be sent on and not
    // swallowed.
    ASSERT_EQ(run->seen.size(), frames.size()) << c.name;
    for (size_t n = 0; n < frames.size(); ++n) {
      const SeenFrame& seen = run->seen[n];
      // The sizes are asserted before the pixels, since the width is used below to turn an index
      // into a position.
      ASSERT_EQ(seen.width, frames[n].width) << c.name << ", frame " << n;
      ASSERT_EQ(seen.height, frames[n].height) << c.name << ", frame " << n;
      // For frame 4 of the case with the fourth frame twice, the pair is (0, 3), so the expected
      // picture is the fourth one of run 0.
      std::vector<uint32_t> expected = runs[c.want[n].first][c.want[n].second];
      // The alpha is taken from the input that this very frame carried, not from the reference.
      for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = (expected[i] & 0x00FFFFFFu) | (c.inputs[n][i] & 0xFF000000u);
      const std::string diff = first_difference(expected, seen.words, static_cast<int>(seen.width), true);
      EXPECT_EQ(diff, "") << c.name << ", frame " << n;
      if (!diff.empty()) break;
    }
  }
}

// The largest difference of a colour channel between two frames of BGRA words, and where.
struct ChannelDifference {
  int largest = 0;
  size_t at = 0;
};
// Compares up to the shorter of the two, so it does not notice a difference in size; the canvas
// test asserts width and height before it calls this.
ChannelDifference channel_difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  ChannelDifference d;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    for (int shift = 0; shift < 24; shift += 8) {
      // Both channels become int before the subtraction, since unsigned values would wrap when the
      // second is larger. Shifts 0, 8 and 16 cover the colours, and the alpha byte is left out.
      const int diff = std::abs(static_cast<int>(a[i] >> shift & 0xFF) - static_cast<int>(b[i] >> shift & 0xFF));
      // The strict comparison keeps the first pixel that reaches the largest difference.
      if (diff > d.largest) d = {diff, i};
    }
  return d;
}

// The canvas (output channel 0 at the frames' size, point scaling) read back through a raw video
// callback shows each frame the filter sent on. OBS draws the filter's frame as a texture with
// its own shaders on Mesa's llvmpipe: a BGRA canvas is that texture staged as it is (a channel
// may be a level off where the draw rounds); an I444 canvas is converted to BT.709 full-range
// YUV on the GPU in floating point and rounded to 8 bits, then back to RGB here with the
// filter's own conversion, rounding again, so a channel may be two levels off. The filter's
// frames differ from its input by far more, so the canvas shows the filter's frames, not the
// source's.
TEST_F(ObsFilter, TheCanvasShowsTheFiltersFramesWithinTheGpusRounding) {
  // A source format and the canvas format it is read back in, with the rounding allowed between
  // the two.
  struct CanvasCase {
    enum video_format source, canvas;
    int w, h;
    int tolerance;  // in levels of a colour channel
  };
  const CanvasCase cases[] = {
      {VIDEO_FORMAT_BGRA, VIDEO_FORMAT_BGRA, 64, 36, 1},
      {VIDEO_FORMAT_I420, VIDEO_FORMAT_BGRA, 96, 54, 1},
      {VIDEO_FORMAT_BGRA, VIDEO_FORMAT_I444, 64, 36, 2},
  };
  for (const CanvasCase& cc : cases) {
    const std::string what = std::string(vornel_obs_format_name(cc.source)) + " " + std::to_string(cc.w) + "x" +
                             std::to_string(cc.h) + " on the " + get_video_format_name(cc.canvas) + " canvas";
    const Frames words = clip_frames(cc.w, cc.h, 10, false);
    const auto frames = source_frames(cc.source, cc.w, cc.h, words);
    auto run = rig_->run_on_canvas(frames, [](obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); },
                                   cc.canvas);
    ASSERT_TRUE(run) << what << ": " << run.error();
    ASSERT_EQ(run->seen.size(), frames.size()) << what;
    // One canvas frame for each source frame, so index n means the same picture in both lists.
    ASSERT_EQ(run->canvas.size(), frames.size()) << what;
    int largest = 0, from_input = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
      const SourceFrame& canvas = run->canvas[n];
      ASSERT_EQ(canvas.format, cc.canvas) << what;
      ASSERT_EQ(canvas.width, frames[n].width) << what;
      ASSERT_EQ(canvas.height, frames[n].height) << what;
      // A BGRA canvas gives its words as they are; an I444 canvas goes through the filter's
      // conversion, using the colour tags the canvas frame carries.
      const std::vector<uint32_t> shown = filter_input(canvas);
      // Compared with what the probe received after the filter, not with the reference, so this
      // measures only what drawing and reading back add.
      const ChannelDifference d = channel_difference(run->seen[n].words, shown);
      EXPECT_LE(d.largest, cc.tolerance)
          << what << ", frame " << n << ": pixel (" << d.at % cc.w << ", " << d.at / cc.w << ")";
      largest = std::max(largest, d.largest);
      // Tracks how far the canvas is from the unfiltered input, which is what shows that the
      // filter had any effect on the canvas.
      from_input = std::max(from_input, channel_difference(filter_input(frames[n]), shown).largest);
    }
    std::printf("%s: the canvas differs from the filter's frames by at most %d, from its input by up to %d\n",
                what.c_str(), largest, from_input);
    // Being near the filter's output proves little if the input is just as near. The largest
    // distance to the input must exceed four times the tolerance, so more than 4 levels on a BGRA
    // canvas and more than 8 on I444. It need only be reached in one frame, as early frames may
    // resemble their input.
    EXPECT_GT(from_input, 4 * cc.tolerance) << what << ": the canvas shows the source's frames, not the filter's";
  }
}

// The formats the filter does not take pass on as they came, bytes and format.
TEST_F(ObsFilter, DeeperFormatsPassThroughUnchanged) {
  struct PassCase {
    enum video_format format;
    uint32_t bytes_per_pixel;
  };
  for (const PassCase pc : {PassCase{VIDEO_FORMAT_AYUV, 4}, PassCase{VIDEO_FORMAT_Y800, 1}}) {
    SourceFrame f;
    f.format = pc.format;
    f.width = 32;
    f.height = 16;
    // AYUV packs four bytes to a pixel, which makes rows of 128 bytes; Y800 has one, which makes
    // rows of 32. Both formats have a single plane, so plane 0 holds the whole picture.
    f.linesize[0] = pc.bytes_per_pixel * f.width;
    f.planes[0].resize(static_cast<size_t>(f.linesize[0]) * f.height);
    // Since 7 is odd, the bytes run through all 256 values before repeating, so a change to almost
    // any value would show.
    for (size_t i = 0; i < f.planes[0].size(); ++i) f.planes[0][i] = static_cast<uint8_t>(i * 7);
    std::vector<SourceFrame> frames(4, f);
    // The four frames share one picture and differ only in time.
    for (size_t n = 0; n < frames.size(); ++n) frames[n].timestamp = n * kInterval;
    auto run = rig_->run(frames, [](obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); });
    ASSERT_TRUE(run) << vornel_obs_format_name(pc.format) << ": " << run.error();
    ASSERT_EQ(run->seen.size(), frames.size()) << vornel_obs_format_name(pc.format);
    for (const SeenFrame& seen : run->seen) {
      EXPECT_EQ(seen.format, pc.format);
      // The raw bytes are compared because the probe fills in packed words only for BGRA, BGRX and
      // RGBA.
      EXPECT_EQ(seen.plane0, f.planes[0]) << vornel_obs_format_name(pc.format);
    }
  }
}

// The clip as a 10- or 12-bit frame: the 8-bit 4:4:4 frame's samples widened to the format's
// depth, with low bits that vary from pixel to pixel (which an 8-bit reading would lose), each
// chroma block taking its top-left sample, P010's samples in the top 10 bits.
SourceFrame deep_frame(enum video_format format, uint32_t w, uint32_t h, const std::vector<uint32_t>& words,
                       uint64_t timestamp, enum video_colorspace cs, enum video_range_type range, uint32_t pad) {
  // YA2L is the one format here with an alpha plane, so it starts from 8-bit YUVA and the others
  // from I444.
  const bool alpha = format == VIDEO_FORMAT_YA2L;
  // The 8-bit frame is made with the same matrix and range and no subsampling. Only the depth and
  // the chroma layout are left to change here.
  const SourceFrame eight = make_frame(alpha ? VIDEO_FORMAT_YUVA : VIDEO_FORMAT_I444, w, h, words, timestamp, cs, range);
  const int bits = format == VIDEO_FORMAT_I412 || format == VIDEO_FORMAT_YA2L ? 12 : 10;
  // Shifts for the chroma size: none for the two 12-bit formats, width only for I210, both
  // directions for I010 and P010.
  const uint32_t xs = bits == 12 ? 0 : 1, ys = format == VIDEO_FORMAT_I210 || bits == 12 ? 0 : 1;
  // Chroma sizes round up, so 63x35 gives 32x18 in 4:2:0. The mask low covers the bits that
  // widening adds: 3 for 10 bits and 15 for 12.
  const uint32_t cw = (w + xs) >> xs, ch = (h + ys) >> ys, low = (1u << (bits - 8)) - 1;
  const bool p010 = format == VIDEO_FORMAT_P010;
  SourceFrame f;
  f.format = format, f.width = w, f.height = h, f.timestamp = timestamp, f.colorspace = cs, f.range = range;
  auto widen = [&](int p, uint32_t x, uint32_t y) {
    const uint32_t s = eight.planes[p][static_cast<size_t>(y) * eight.linesize[p] + x];
    // Alpha fills its new bits from its own top bits, so 255 becomes 4095 and opaque stays opaque.
    // The other planes get a pattern from the position: at 10 bits a sample of 100 at x 1, y 0
    // becomes 400 | 3 = 403.
    const uint32_t v = p == 3 ? (s << (bits - 8) | s >> (16 - bits)) : (s << (bits - 8) | ((x * 3 + y) & low));
    // P010 keeps its value in the high bits of the 16-bit word, so 403 is stored as 25792.
    return p010 ? v << 6 : v;
  };
  // Row lengths are in bytes, at two for each sample. An interleaved chroma plane has two samples
  // per position: 32 positions and 8 bytes of padding make 2 * 2 * 32 + 8 = 136.
  auto plane = [&](int p, uint32_t pw, uint32_t ph, uint32_t per_row) {
    f.linesize[p] = 2 * per_row * pw + pad;
    f.planes[p].assign(static_cast<size_t>(f.linesize[p]) * ph, 0);
  };
  auto put = [&](int p, uint32_t x, uint32_t y, uint32_t v) {
    // Here x counts 16-bit samples, not bytes or pixels, and the low byte is stored first.
    uint8_t* q = f.planes[p].data() + static_cast<size_t>(y) * f.linesize[p] + 2 * x;
    q[0] = static_cast<uint8_t>(v), q[1] = static_cast<uint8_t>(v >> 8);
  };
  plane(0, w, h, 1);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) put(0, x, y, widen(0, x, y));
  // P010 puts both chroma channels in plane 1, U at even samples and V at odd ones. The planar
  // formats give each its own plane.
  if (p010) {
    plane(1, cw, ch, 2);
    // Doubling the chroma position picks the top-left pixel of its block and stays inside the
    // frame for odd sizes: with w 63 the last x is 31, which reads column 62.
    for (uint32_t y = 0; y < ch; ++y)
      for (uint32_t x = 0; x < cw; ++x) put(1, 2 * x, y, widen(1, x << 1, y << 1)), put(1, 2 * x + 1, y, widen(2, x << 1, y << 1));
  } else {
    plane(1, cw, ch, 1), plane(2, cw, ch, 1);
    for (uint32_t y = 0; y < ch; ++y)
      for (uint32_t x = 0; x < cw; ++x) put(1, x, y, widen(1, x << xs, y << ys)), put(2, x, y, widen(2, x << xs, y << ys));
  }
  if (alpha) {
    // Alpha has the frame's full size, like luma.
    plane(3, w, h, 1);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) put(3, x, y, widen(3, x, y));
  }
  return f;
}

TEST_F(ObsFilter, DeepFormatsAreFilteredExactlyOnTheirConversion) {
  // The alpha flag sets both the filter's setting and what is expected, so YA2L is checked once
  // with its alpha kept and once with it filtered.
  struct DeepCase {
    FormatCase f;
    bool filter_alpha;
  };
  const DeepCase cases[] = {
      {{VIDEO_FORMAT_I010, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36}, false},
      {{VIDEO_FORMAT_I010, VIDEO_CS_601, VIDEO_RANGE_FULL, 63, 35}, false},
      {{VIDEO_FORMAT_P010, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 63, 35}, false},
      {{VIDEO_FORMAT_P010, VIDEO_CS_2100_PQ, VIDEO_RANGE_PARTIAL, 64, 36}, false},
      {{VIDEO_FORMAT_I210, VIDEO_CS_709, VIDEO_RANGE_FULL, 63, 36}, false},
      {{VIDEO_FORMAT_I412, VIDEO_CS_709, VIDEO_RANGE_PARTIAL, 64, 36}, false},
      {{VIDEO_FORMAT_YA2L, VIDEO_CS_601, VIDEO_RANGE_PARTIAL, 64, 36}, false},
      {{VIDEO_FORMAT_YA2L, VIDEO_CS_709, VIDEO_RANGE_FULL, 64, 36}, true},
  };
  for (const DeepCase& dc : cases) {
    const FormatCase& fc = dc.f;
    const bool alpha = vornel_obs_format_has_alpha(fc.format);
    const Frames words = clip_frames(fc.w, fc.h, 10, alpha);
    std::vector<SourceFrame> frames;
    for (size_t n = 0; n < words.size(); ++n)
      frames.push_back(deep_frame(fc.format, fc.w, fc.h, words[n], n * kInterval, fc.cs, fc.range, 8));
    Expect e;
    e.c = preset("trails");
    // The colourspace is printed as a number, since this table has one besides 601 and 709.
    const std::string what = std::string(vornel_obs_format_name(fc.format)) + " cs " + std::to_string(fc.cs) +
                             (fc.range == VIDEO_RANGE_FULL ? " full" : " limited") + " " + std::to_string(fc.w) + "x" +
                             std::to_string(fc.h) + (dc.filter_alpha ? ", alpha filtered" : "");
    const bool filter_alpha = dc.filter_alpha;
    expect_modules_frames(*rig_, frames,
                          [filter_alpha](obs_data_t* s) {
                            obs_data_set_string(s, "preset", "trails");
                            if (filter_alpha) obs_data_set_string(s, VORNEL_PARAM_ALPHA, "filter");
                          },
                          e, what, {}, filter_alpha);
  }
}

TEST_F(ObsFilter, PropertiesAndDefaultsComeFromTheParameterTable) {
  obs_properties_t* props = obs_get_source_properties("vornel_filter");
  ASSERT_NE(props, nullptr);
  obs_data_t* defaults = obs_get_source_defaults("vornel_filter");
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    obs_property_t* prop = obs_properties_get(props, p.id);
    ASSERT_NE(prop, nullptr) << p.id;
    EXPECT_STREQ(obs_property_long_description(prop), p.help) << p.id;
    // Each kind of parameter in the table must appear as one type of OBS property, with its limits
    // and default read through the matching getter.
    switch (p.kind) {
      case VORNEL_PARAM_SWITCH:
        EXPECT_EQ(obs_property_get_type(prop), OBS_PROPERTY_BOOL) << p.id;
        // The table holds defaults as numbers, so a switch is on for anything other than 0.
        EXPECT_EQ(obs_data_get_default_bool(defaults, p.id), p.default_value != 0) << p.id;
        break;
      case VORNEL_PARAM_NUMBER:
        EXPECT_EQ(obs_property_get_type(prop), OBS_PROPERTY_FLOAT) << p.id;
        EXPECT_EQ(obs_property_float_min(prop), p.lower) << p.id;
        EXPECT_EQ(obs_property_float_max(prop), p.upper) << p.id;
        EXPECT_EQ(obs_property_float_step(prop), p.step) << p.id;
        EXPECT_EQ(obs_data_get_default_double(defaults, p.id), p.default_value) << p.id;
        break;
      case VORNEL_PARAM_LEVEL:
        EXPECT_EQ(obs_property_get_type(prop), OBS_PROPERTY_INT) << p.id;
        EXPECT_EQ(obs_property_int_min(prop), p.lower) << p.id;
        EXPECT_EQ(obs_property_int_max(prop), p.upper) << p.id;
        EXPECT_EQ(obs_property_int_step(prop), p.step) << p.id;
        EXPECT_EQ(obs_data_get_default_int(defaults, p.id), p.default_value) << p.id;
        break;
      case VORNEL_PARAM_CHOICE: {
        EXPECT_EQ(obs_property_get_type(prop), OBS_PROPERTY_LIST) << p.id;
        char word[32];
        size_t k = 0;
        // The loop ends when the table has no further word and leaves k as the number of words.
        // Comparing that with the list's length afterwards catches extra entries that the loop
        // alone would miss.
        for (; vornel_param_choice_word(&p, static_cast<int>(k), word, sizeof word); ++k)
          EXPECT_STREQ(obs_property_list_item_string(prop, k), word) << p.id;
        EXPECT_EQ(obs_property_list_item_count(prop), k) << p.id;
        // For a choice the table's default is the index of a word, while OBS stores the word, so
        // it is translated before comparing.
        vornel_param_choice_word(&p, static_cast<int>(p.default_value), word, sizeof word);
        EXPECT_STREQ(obs_data_get_default_string(defaults, p.id), word) << p.id;
        break;
      }
    }
  }
  obs_property_t* list = obs_properties_get(props, "preset");
  ASSERT_NE(list, nullptr);
  std::set<std::string> names;
  // Gathered into a set because only the presence of each preset matters here, not its position or
  // what else the list offers.
  for (size_t k = 0; k < obs_property_list_item_count(list); ++k) names.insert(obs_property_list_item_string(list, k));
  for (int i = 0; i < kVornelPresetCount; ++i) EXPECT_TRUE(names.count(kVornelPresets[i].name)) << kVornelPresets[i].name;
  EXPECT_TRUE(names.count(VORNEL_LOWPASS_NAME));
  // Choosing a preset in the list writes its coefficients where the sliders show them.
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "preset", "echo");
  // Setting a value does not run the property's callback. This call does, as the properties view
  // would, and a true result asks the view to refresh.
  EXPECT_TRUE(obs_property_modified(list, settings));
  const VornelCoefficients echo = preset("echo");
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    EXPECT_EQ(obs_data_get_double(settings, VORNEL_COEFFICIENT_NAMES[i]), vornel_coefficient_get(&echo, i))
        << VORNEL_COEFFICIENT_NAMES[i];
  // Settings and defaults are reference-counted and get released; the properties belong to the
  // caller and get destroyed.
  obs_data_release(settings);
  obs_data_release(defaults);
  obs_properties_destroy(props);
}

// The names of the properties at the top level, in order, and those in the coefficients' group.
std::vector<std::string> property_names(obs_properties_t* props) {
  std::vector<std::string> names;
  // obs_property_next moves the pointer on and leaves it null after the last property, which ends
  // the loop. Groups appear by name and are not entered, so the caller lists their content
  // separately.
  for (obs_property_t* p = obs_properties_first(props); p != nullptr; obs_property_next(&p))
    names.push_back(obs_property_name(p));
  return names;
}

// The look and its controls come first, from the table of looks, with the warning after them;
// the coefficients and the preset list are in a group below; every choice of every list shows
// a readable label, not its word.
TEST_F(ObsFilter, TheLookComesFirstAndTheCoefficientsInAGroupBelow) {
  obs_properties_t* props = obs_get_source_properties("vornel_filter");
  ASSERT_NE(props, nullptr);
  obs_data_t* defaults = obs_get_source_defaults("vornel_filter");
  const std::vector<std::string> top = property_names(props);
  std::vector<std::string> want = {"look"};
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) want.push_back(kVornelLooks[i].controls[k].id);
  want.push_back("gain_warning");
  // Checked first because the next line takes that many names from the front, which would run past
  // the end of a shorter list.
  ASSERT_GE(top.size(), want.size());
  // Only the beginning is compared, so other parameters may stand between the warning and the
  // coefficients' group.
  EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + static_cast<ptrdiff_t>(want.size())), want);
  EXPECT_EQ(top.back(), "coefficients");
  obs_property_t* group = obs_properties_get(props, "coefficients");
  ASSERT_EQ(obs_property_get_type(group), OBS_PROPERTY_GROUP);
  std::vector<std::string> inside = property_names(obs_property_group_content(group));
  std::vector<std::string> coefficients = {"preset", "lowpass_cutoff"};
  for (const char* name : VORNEL_COEFFICIENT_NAMES) coefficients.push_back(name);
  EXPECT_EQ(inside, coefficients);
  EXPECT_STREQ(obs_data_get_default_string(defaults, "look"), "trail") << "a new filter leaves a trail";
  // The one name and description, from the locale (a literal file) as OBS lists the filters.
  EXPECT_STREQ(obs_source_get_display_name("vornel_filter"), VORNEL_TITLE " (source frames)");
  EXPECT_STREQ(obs_source_get_display_name("vornel_filter_video"), VORNEL_TITLE " (any source)");
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) {
      // Label, help, limits, step and default must all be those of the table of looks.
      const VornelLookControl& c = kVornelLooks[i].controls[k];
      obs_property_t* prop = obs_properties_get(props, c.id);
      ASSERT_EQ(obs_property_get_type(prop), OBS_PROPERTY_FLOAT) << c.id;
      EXPECT_STREQ(obs_property_description(prop), c.label);
      EXPECT_STREQ(obs_property_long_description(prop), c.help);
      EXPECT_EQ(obs_property_float_min(prop), c.lower) << c.id;
      EXPECT_EQ(obs_property_float_max(prop), c.upper) << c.id;
      EXPECT_EQ(obs_property_float_step(prop), c.step) << c.id;
      EXPECT_EQ(obs_data_get_default_double(defaults, c.id), c.default_value) << c.id;
    }
  // Every list: the look, the alpha, the presets.
  for (const char* id : {"look", VORNEL_PARAM_ALPHA, "preset"}) {
    // The search also looks inside groups, so the preset list is found from the top although it
    // sits among the coefficients.
    obs_property_t* list = obs_properties_get(props, id);
    ASSERT_EQ(obs_property_get_type(list), OBS_PROPERTY_LIST) << id;
    std::set<std::string> labels;
    for (size_t k = 0; k < obs_property_list_item_count(list); ++k) {
      const std::string word = obs_property_list_item_string(list, k), label = obs_property_list_item_name(list, k);
      EXPECT_NE(label, word) << id << ": a label, not the word";
      // The cast is needed because isupper is undefined for negative values, which a plain char
      // can hold in UTF-8 text. An empty label fails here too, as its first character reads as 0.
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(label[0]))) << label;
      // The insert fails when the label is already in the set, so two choices of one list cannot
      // look the same to the user.
      EXPECT_TRUE(labels.insert(label).second) << label << " twice";
    }
  }
  obs_property_t* look = obs_properties_get(props, "look");
  // The entry for no look comes first, which is why look i is at position i + 1 below.
  EXPECT_STREQ(obs_property_list_item_string(look, 0), VORNEL_LOOK_NONE);
  for (int i = 0; i < kVornelLookCount; ++i) {
    EXPECT_STREQ(obs_property_list_item_string(look, static_cast<size_t>(i) + 1), kVornelLooks[i].id);
    EXPECT_STREQ(obs_property_list_item_name(look, static_cast<size_t>(i) + 1), kVornelLooks[i].label);
  }
  obs_data_release(defaults);
  obs_properties_destroy(props);
}

// The properties as a user moves them: a look sets the coefficients and shows its own controls;
// a preset or a coefficient shows the look the coefficients are, or none; coefficients that are
// no look and break the gain or the stability show the response's warnings.
TEST_F(ObsFilter, TheLookAndTheCoefficientsFollowEachOtherAndAWarningSaysWhatBreaks) {
  obs_properties_t* props = obs_get_source_properties("vornel_filter");
  ASSERT_NE(props, nullptr);
  // The object holding the defaults serves as the settings: values set on it later take precedence
  // over the defaults underneath, as with a new filter that a user starts to change.
  obs_data_t* settings = obs_get_source_defaults("vornel_filter");
  auto coefficients = [&] {
    VornelCoefficients c;
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      *vornel_coefficient_at(&c, i) = obs_data_get_double(settings, VORNEL_COEFFICIENT_NAMES[i]);
    return c;
  };
  // The values must be in the order of the look's controls and as many as it has, since only a
  // pointer to them is passed.
  auto look = [](const char* id, std::vector<double> v) {
    VornelCoefficients c{};
    EXPECT_TRUE(vornel_look_coefficients(vornel_look_find(id), v.data(), &c));
    return c;
  };
  // Exact equality, with no tolerance: the interface and the table of looks have to arrive at the
  // same doubles.
  auto same = [](const VornelCoefficients& x, const VornelCoefficients& y) {
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      if (vornel_coefficient_get(&x, i) != vornel_coefficient_get(&y, i)) return false;
    return true;
  };
  auto visible = [&](const char* id) { return obs_property_visible(obs_properties_get(props, id)); };
  // Gives an empty string while the warning is hidden, so a comparison with "" checks that none is
  // shown.
  auto warning = [&] {
    obs_property_t* w = obs_properties_get(props, "gain_warning");
    return obs_property_visible(w) ? std::string(obs_property_description(w)) : std::string();
  };
  // Call this after changing the value, because the callback works from the settings as they are
  // at that moment.
  auto modified = [&](const char* id) { EXPECT_TRUE(obs_property_modified(obs_properties_get(props, id), settings)); };

  obs_properties_apply_settings(props, settings);  // as the properties view opens
  // With nothing set yet, the coefficients must already be those of the default look with its
  // controls at 3 and 1.
  EXPECT_TRUE(same(coefficients(), look("trail", {3, 1})));
  EXPECT_TRUE(visible("trail") && visible("strength") && !visible("echo_delay") && !visible("denoise"));
  EXPECT_EQ(warning(), "");
  obs_data_set_double(settings, "strength", 0.5);
  modified("strength");
  EXPECT_TRUE(same(coefficients(), look("trail", {3, 0.5})));
  obs_data_set_string(settings, "look", "echo");
  modified("look");
  // The echo controls have not been set at this point, so the 3 and 0.5 are their defaults.
  EXPECT_TRUE(same(coefficients(), look("echo", {3, 0.5})));
  EXPECT_TRUE(!visible("trail") && visible("echo_delay") && visible("echo_feedback"));
  obs_data_set_string(settings, "preset", "smooth");
  modified("preset");
  // From here the link runs the other way: the preset writes the coefficients, and the look and
  // its control are worked out from them.
  EXPECT_STREQ(obs_data_get_string(settings, "look"), "denoise");
  EXPECT_EQ(obs_data_get_double(settings, "denoise"), 1);
  EXPECT_TRUE(visible("denoise") && !visible("echo_delay"));
  obs_data_set_string(settings, "preset", "trails");
  modified("preset");
  EXPECT_STREQ(obs_data_get_string(settings, "look"), "trail");
  // The control's value is derived from the coefficients and checked to a tolerance, while the
  // coefficients themselves are compared exactly below. Working them out again from the control
  // could shift them slightly.
  EXPECT_NEAR(obs_data_get_double(settings, "trail"), 2.4094, 1e-4);
  EXPECT_TRUE(same(coefficients(), preset("trails"))) << "the preset's coefficients stay as they are";
  // b1 moved alone, as an editor keyframes it: a gain of 4, no look, and a warning.
  obs_data_set_double(settings, "a0", 1);
  modified("a0");
  // Only a0 has changed and the rest still belong to the preset, so no look matches and the
  // controls of all looks tested here must be hidden.
  EXPECT_STREQ(obs_data_get_string(settings, "look"), "none");
  // Searched for as a part of the text, since the message may say more than this.
  EXPECT_NE(warning().find("Gain at DC 4, not 1"), std::string::npos) << warning();
  EXPECT_TRUE(!visible("trail") && !visible("denoise"));
  obs_data_set_double(settings, "b1", -1.5);
  modified("b1");
  EXPECT_NE(warning().find("Unstable"), std::string::npos) << warning();
  obs_data_set_string(settings, "look", "motion");
  modified("look");
  // Choosing a look overwrites the unstable coefficients, so the warning must go without any other
  // setting being put back.
  EXPECT_TRUE(same(coefficients(), look("motion", {4})));
  EXPECT_EQ(warning(), "") << "motion detection's gain of 0 is its own";
  obs_data_release(settings);
  obs_properties_destroy(props);
}

// obs_frames (the cross-host test's OBS host) under a German locale, whose decimal point is a
// comma, gives the frames it gives under C, and they are vornel.so's: the coefficients go from
// their text on the command line to the filter the same under every locale.
TEST_F(ObsFilter, TheFramesAreTheSameUnderAGermanLocale) {
  const char* const kGerman = "de_DE.UTF-8";
  // Created only to find out whether the system has the locale, and freed at once. This process
  // keeps its own locale; the child processes get theirs from the environment.
  locale_t german = newlocale(LC_ALL_MASK, kGerman, static_cast<locale_t>(0));
  if (german == static_cast<locale_t>(0)) GTEST_SKIP() << "no " << kGerman << " locale (Debian: locales-all)";
  freelocale(german);
  const int w = 48, h = 28;
  const Frames words = clip_frames(w, h, 8, false);
  const std::string dir = VORNEL_OBS_WORK_DIR, clip = dir + "/locale-clip.bgr0";
  std::FILE* file = std::fopen(clip.c_str(), "wb");
  ASSERT_NE(file, nullptr) << clip;
  for (const auto& f : words) std::fwrite(f.data(), sizeof(uint32_t), f.size(), file);
  // Closing flushes what is still buffered, so the result is checked before another process is
  // given the file.
  ASSERT_EQ(std::fclose(file), 0) << clip;
  // The gain at DC is 0.25 / (1 - 0.75) = 1. Both fractions would lose their digits if a comma
  // locale stopped reading at the point.
  const VornelCoefficients c = {0.25, 0, 0, 0, 1, -0.75, 0, 0};
  std::vector<std::string> args = {VORNEL_OBS_FRAMES, std::to_string(w), std::to_string(h), "warm", "-1"};
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) {
    char text[32];
    // std::to_chars ignores the locale and writes the shortest text that reads back as the same
    // double. It adds no terminator, so the end pointer is needed to build the string.
    const auto end = std::to_chars(text, text + sizeof text, vornel_coefficient_get(&c, i)).ptr;
    args.emplace_back(text, end);
  }
  Expect e;
  e.c = c;
  auto want = reference(words, w, h, e);
  ASSERT_TRUE(want) << want.error();
  for (const char* locale : {"C", kGerman}) {
    // The locale is set through env for the child alone, and LC_ALL overrides the other locale
    // variables.
    std::vector<std::string> argv = {"env", std::string("LC_ALL=") + locale};
    argv.insert(argv.end(), args.begin(), args.end());
    const test_support::Ran ran = test_support::run_captured(argv, dir, clip);
    ASSERT_EQ(ran.status, 0) << locale << ": " << ran.err;
    // Eight frames of 48x28 words are 43008 bytes. The exact size is asserted before the copies
    // below read from the buffer.
    ASSERT_EQ(ran.out.size(), words.size() * words[0].size() * sizeof(uint32_t)) << locale;
    for (size_t n = 0; n < words.size(); ++n) {
      std::vector<uint32_t> got(words[n].size());
      // Frame n begins at n * 5376 bytes. Copying avoids reading the byte buffer through a pointer
      // to 32-bit words.
      std::memcpy(got.data(), ran.out.data() + n * got.size() * sizeof(uint32_t), got.size() * sizeof(uint32_t));
      // Only colour is compared; the fourth byte of these words is left out.
      const std::string diff = first_difference((*want)[n], got, w, false);
      ASSERT_EQ(diff, "") << "under " << locale << ", frame " << n;
    }
  }
}

}  // namespace
}  // namespace vornel::obs_test

#ifdef VORNEL_OBS_FFMPEG_MODULE
namespace vornel::obs_test {
namespace {

// OBS's media source on a lossless BGRA clip (50 frames at 25 a second), sought back to the start
// half-way: the filter receives every frame once but for a few dropped, in time order but for the
// seek, sends on vornel.so's frames with a restart where time went back, and the restart is
// what makes them so.
TEST_F(ObsFilter, MediaSourceFramesComeOnceAndASeekRestarts) {
  const std::string clip = std::string(VORNEL_OBS_WORK_DIR) + "/media-clip.mkv";
  int status = -1;
  test_support::capture_output({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25",
                                "-frames:v", "50", "-c:v", "ffv1", "-pix_fmt", "bgra", clip},
                               &status);
  ASSERT_EQ(status, 0) << "ffmpeg could not make the clip";
  bool sought = false;
  auto run = rig_->run_media(
      VORNEL_OBS_FFMPEG_MODULE, VORNEL_OBS_FFMPEG_DATA, clip,
      [](obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); },
      [&sought](obs_source_t* media, size_t sent) {
        // Called again and again while the media plays, so the flag keeps it to one seek. Without
        // it each later call would send playback back to the start.
        if (!sought && sent >= 25) {
          obs_source_media_set_time(media, 0);
          sought = true;
        }
      });
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(sought);
  const auto& in = run->received;
  const auto& out = run->sent;
  ASSERT_EQ(in.size(), out.size()) << "every frame the filter received, it sent on";
  // The clip has 50 frames, so more than that can only arrive if part of it was played again after
  // the seek.
  ASSERT_GT(in.size(), 50u);
  ASSERT_EQ(in.front().format, VIDEO_FORMAT_BGRA);
  const int w = static_cast<int>(in.front().width), h = static_cast<int>(in.front().height);
  // Time goes back once (the seek); elsewhere every step is one frame interval, but for a few
  // dropped frames, and never zero (no frame twice).
  std::set<size_t> back;
  int dropped = 0;
  for (size_t n = 1; n < in.size(); ++n) {
    ASSERT_EQ(out[n].timestamp, in[n].timestamp) << n;
    // Handled before the subtraction, because the times are unsigned and a step back would wrap to
    // a huge value.
    if (in[n].timestamp < in[n - 1].timestamp) {
      back.insert(n);
      continue;
    }
    const uint64_t step = in[n].timestamp - in[n - 1].timestamp;
    ASSERT_GT(step, 0u) << "frame " << n << " came twice";
    // Rounds to the nearest whole interval, so small deviations in time do not count as drops. A
    // step of 120 ms gives (120 + 20) / 40 = 3 intervals, which is two dropped frames.
    const uint64_t intervals = (step + kInterval / 2) / kInterval;
    dropped += static_cast<int>(intervals) - 1;
  }
  EXPECT_EQ(back.size(), 1u) << "the seek sends time back once";
  EXPECT_LE(dropped, 3) << "at most a few frames dropped";
  Frames inputs;
  // The probe before the filter already delivers packed BGRA words, so they go into the reference
  // without conversion.
  for (const SeenFrame& f : in) inputs.push_back(f.words);
  Expect e;
  e.c = preset("trails");
  // The restart is placed where time was seen to go back, because the frame at which the seek
  // lands varies with playback.
  e.restarts = back;
  auto want = reference(inputs, w, h, e);
  ASSERT_TRUE(want) << want.error();
  for (size_t n = 0; n < out.size(); ++n) {
    const std::string diff = first_difference((*want)[n], out[n].words, w, false);
    ASSERT_EQ(diff, "") << "frame " << n;
  }
  // A second reference on the same inputs, this time without the restart. If it gave the same
  // picture after the seek, the comparison above would not show that the filter restarted.
  e.restarts.clear();
  auto unrestarted = reference(inputs, w, h, e);
  ASSERT_TRUE(unrestarted) << unrestarted.error();
  // The set must have an element before its first one is dereferenced below.
  ASSERT_FALSE(back.empty());
  EXPECT_NE(first_difference((*unrestarted)[*back.begin()], out[*back.begin()].words, w, false), "")
      << "without the restart the frame after the seek would be another";
}

// What OBS's media source does with a file's colours, which the filter reads each frame with:
// the matrix and range it gives the frames of untagged, tagged, full-range and 10-bit H.264
// (an untagged file is BT.709 at every size; the full range only where the file says it).
TEST_F(ObsFilter, MediaSourceGivesTheFramesTheColoursOfTheFile) {
  const struct {
    const char* name;
    const char* size;
    std::vector<std::string> options;  // ffmpeg's, for the file
    enum video_format format;
    enum video_colorspace space;
    enum video_range_type range;
  } files[] = {
      {"untagged-320.mp4", "320x240", {"-pix_fmt", "yuv420p"}, VIDEO_FORMAT_I420, VIDEO_CS_709, VIDEO_RANGE_PARTIAL},
      {"untagged-720.mp4", "1280x720", {"-pix_fmt", "yuv420p"}, VIDEO_FORMAT_I420, VIDEO_CS_709, VIDEO_RANGE_PARTIAL},
      {"tagged-601.mp4", "320x240", {"-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-color_range", "tv"},
       VIDEO_FORMAT_I420, VIDEO_CS_601, VIDEO_RANGE_PARTIAL},
      {"full-709.mp4", "320x240", {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_range", "pc"},
       VIDEO_FORMAT_I420, VIDEO_CS_709, VIDEO_RANGE_FULL},
      {"full-untagged.mp4", "320x240", {"-pix_fmt", "yuv420p", "-color_range", "pc"}, VIDEO_FORMAT_I420, VIDEO_CS_709,
       VIDEO_RANGE_FULL},
      {"ten-bit.mp4", "320x240", {"-pix_fmt", "yuv420p10le"}, VIDEO_FORMAT_I010, VIDEO_CS_709, VIDEO_RANGE_PARTIAL},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string clip = std::string(VORNEL_OBS_WORK_DIR) + "/" + f.name;
    std::vector<std::string> make = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     std::string("testsrc2=size=") + f.size + ":rate=25", "-frames:v", "5"};
    // ffmpeg applies options to the next file named, so these have to stand after the input and
    // before the output path.
    make.insert(make.end(), f.options.begin(), f.options.end());
    make.insert(make.end(), {"-c:v", "libx264", clip});
    int status = -1;
    test_support::capture_output(make, &status);
    ASSERT_EQ(status, 0) << "ffmpeg could not make the clip";
    // Neither settings nor a callback are given, as only the frames received before the filter
    // matter here.
    auto run = rig_->run_media(VORNEL_OBS_FFMPEG_MODULE, VORNEL_OBS_FFMPEG_DATA, clip, {}, {});
    ASSERT_TRUE(run) << run.error();
    ASSERT_FALSE(run->received.empty());
    float want[16], lo[3], hi[3];
    // The expected matrix comes from libobs for the same colourspace, range and format. The call
    // also fills the range limits, which are not compared.
    ASSERT_TRUE(video_format_get_parameters_for_format(f.space, f.range, f.format, want, lo, hi));
    for (const SeenFrame& seen : run->received) {
      EXPECT_EQ(seen.format, f.format);
      EXPECT_EQ(seen.full_range, f.range == VIDEO_RANGE_FULL);
      // Wrapped in vectors so that the sixteen values are compared, and not the addresses of two
      // arrays. The match must be exact.
      EXPECT_EQ(std::vector<float>(seen.color_matrix, seen.color_matrix + 16), std::vector<float>(want, want + 16));
    }
  }
}

}  // namespace
}  // namespace vornel::obs_test
#endif
