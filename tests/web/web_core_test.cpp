// SPDX-License-Identifier: MIT
// The filter core built for the browser (WebAssembly, run under node) against the native
// module loaded as the engine loads it: the same clip, settings, start policy and record and
// restart schedule give the same bytes, frame for frame; and against the native frame session
// over frames with times (repeats, seeks, a new size), frame and event for frame and event.
// And what the core tells the page: the parameter table, the coefficients it holds, the
// hand-off commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "clip.h"
#include "noisy_clip.h"
#include "handoff.h"
#include "process.h"
#include "vornel_host/instance.h"
#include "vornel_host/module.h"
#include "vornel_looks.h"
#include "vornel_params.h"
#include "vornel_session.h"

namespace {

using vornel::test_support::capture_output;

struct CoreRun {
  const char* name;
  VornelCoefficients c;
  int width = 192, height = 108, frames = 30;
  std::vector<std::pair<int, int>> record_off = {};  // [from, to)
  std::vector<int> restart_at = {};
  std::vector<std::array<int, 3>> size = {};  // from frame n on: w x h
  std::vector<double> times = {};              // frame n's time in seconds (NaN or absent: none)
  std::vector<int> again = {};                 // frames that are the last frame's pixels once more
  bool keep_levels = false;                    // the keep-levels form
};

enum class Start { kCold, kWarm };

// The request for run_core.js's run mode; seek: the restart on seeks, absent when -1; events:
// each line with the step's events.
std::string json(const CoreRun& r, Start start, int seek = -1, bool events = false) {
  std::ostringstream s;
  s.precision(17);
  s << "{\"warm\":" << (start == Start::kWarm ? "true" : "false");
  if (seek >= 0) s << ",\"seek\":" << (seek ? "true" : "false");
  if (events) s << ",\"events\":true";
  if (r.keep_levels) s << ",\"keepLevels\":true";
  s << ",\"width\":" << r.width << ",\"height\":" << r.height << ",\"frames\":" << r.frames << ",\"c\":[";
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) s << (i ? "," : "") << vornel_coefficient_get(&r.c, i);
  s << "],\"recordOff\":[";
  for (size_t i = 0; i < r.record_off.size(); ++i)
    s << (i ? "," : "") << "[" << r.record_off[i].first << "," << r.record_off[i].second << "]";
  s << "],\"restartAt\":[";
  for (size_t i = 0; i < r.restart_at.size(); ++i) s << (i ? "," : "") << r.restart_at[i];
  s << "],\"size\":[";
  for (size_t i = 0; i < r.size.size(); ++i)
    s << (i ? "," : "") << "[" << r.size[i][0] << "," << r.size[i][1] << "," << r.size[i][2] << "]";
  s << "],\"again\":[";
  for (size_t i = 0; i < r.again.size(); ++i) s << (i ? "," : "") << r.again[i];
  s << "],\"times\":[";
  for (size_t i = 0; i < r.times.size(); ++i) {
    s << (i ? "," : "");
    if (std::isnan(r.times[i])) {
      s << "null";
    } else {
      s << r.times[i];
    }
  }
  s << "]}";
  return s.str();
}

// The same run through vornel.so: a restart is a new instance, as construct gives; a warm start
// is HostInstance::prime before the first update since a start or a change of size.
std::string native(const CoreRun& r, Start start_policy) {
  auto module = vornel::host::Module::load(VORNEL_MODULE_PATH);
  if (!module) return "cannot load the module: " + module.error();
  auto description = vornel::host::describe((*module)->api());
  if (!description) return "cannot describe the module: " + description.error();
  std::unique_ptr<vornel::host::HostInstance> inst;
  auto start = [&]() -> bool {
    auto made = vornel::host::HostInstance::create((*module)->api(), *description);
    if (!made || !(*made)->set_coefficients(r.c)) return false;
    inst = std::move(*made);
    return true;
  };
  if (!start()) return "cannot make an instance";
  auto clip = std::make_unique<vornel::clip::Clip>(r.width, r.height);
  bool fresh = true;
  int last_w = 0, last_h = 0;
  std::string out;
  for (int n = 0; n < r.frames; ++n) {
    for (const auto& [at, w, h] : r.size)
      if (at == n) clip = std::make_unique<vornel::clip::Clip>(w, h);
    if (std::find(r.restart_at.begin(), r.restart_at.end(), n) != r.restart_at.end()) {
      if (!start()) return "cannot make an instance";
      fresh = true;
    }
    bool off = false;
    for (const auto& [from, to] : r.record_off) off = off || (n >= from && n < to);
    inst->set("record", off ? 0 : 1);
    std::vector<uint32_t> frame(static_cast<size_t>(clip->width()) * clip->height());
    clip->next(frame.data());
    inst->input_frame().assign(clip->width(), clip->height(), frame);
    const bool new_size = clip->width() != last_w || clip->height() != last_h;
    if ((fresh || new_size) && start_policy == Start::kWarm && !inst->prime()) return "cannot prime";
    fresh = false, last_w = clip->width(), last_h = clip->height();
    inst->update();
    const std::vector<uint32_t> y = inst->output_frame().copy();
    char line[64];
    std::snprintf(line, sizeof line, "%d %x %x\n", n, vornel::clip::rgb_checksum(frame.data(), frame.size()),
                  vornel::clip::rgb_checksum(y.data(), y.size()));
    out += line;
  }
  return out;
}

// node run_core.js with a request (a JSON object), for the plain build of the core, the SIMD
// build, and the SIMD build with threads, in `bands` bands (8, the most, by default: more than
// the rows of the smallest frames here, uneven at every size); what the plain one prints, and a
// note when any fails or differs from it in any byte (every test here holds for every build).
std::string node_core(const std::string& request, int bands = 8) {
  std::string outs[3];
  const char* const cores[3] = {VORNEL_WEB_CORE, VORNEL_WEB_CORE_SIMD, VORNEL_WEB_CORE_THREADS};
  for (int i = 0; i < 3; ++i) {
    const std::string asked = i < 2 ? request : request.substr(0, request.size() - 1) +
                                                    (request.size() > 2 ? "," : "") + "\"threads\":" +
                                                    std::to_string(bands) + "}";
    int status = 0;
    outs[i] = capture_output({VORNEL_NODE, VORNEL_RUN_CORE, cores[i], asked}, &status);
    if (status != 0) outs[i] += std::string("node exited with status ") + std::to_string(status) + " for " + cores[i];
  }
  if (outs[0] != outs[1]) outs[0] += "\nthe SIMD build differs: " + outs[1].substr(0, 2000);
  if (outs[0] != outs[2])
    outs[0] += "\nthe build with threads differs in " + std::to_string(bands) + " bands: " + outs[2].substr(0, 2000);
  return outs[0];
}

std::string in_browser_core(const CoreRun& r, Start start) { return node_core(json(r, start)); }

std::vector<std::string> split(const std::string& text, char mark) {
  std::vector<std::string> parts;
  std::string::size_type at = 0;
  for (;;) {
    const std::string::size_type end = text.find(mark, at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

std::string coefficients_json(const VornelCoefficients& c) {
  std::ostringstream s;
  s.precision(17);
  s << "[";
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) s << (i ? "," : "") << vornel_coefficient_get(&c, i);
  s << "]";
  return s.str();
}

VornelCoefficients set(double a0, double a1, double a2, double a3, double b0, double b1, double b2, double b3) {
  return VornelCoefficients{a0, a1, a2, a3, b0, b1, b2, b3};
}

void PrintTo(const CoreRun& r, std::ostream* os) { *os << r.name; }
void PrintTo(Start s, std::ostream* os) { *os << (s == Start::kWarm ? "warm" : "cold"); }

class WebCore : public testing::TestWithParam<std::tuple<CoreRun, Start>> {};

TEST_P(WebCore, GivesTheNativeModulesBytesFrameForFrame) {
  const auto& [r, start] = GetParam();
  const std::string expected = native(r, start), got = in_browser_core(r, start);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), r.frames) << expected;
  EXPECT_EQ(got, expected);
}

// Every kernel path the native module can take (the integer step for small dyadic weights,
// the double step for general ones, b0 not a power of two, tiny and negative b0, b0 = 0,
// unstable sets), with record switched off and on (off from the first frame too), restarts, a
// size change and an odd width; each started cold and warm.
INSTANTIATE_TEST_SUITE_P(
    Settings, WebCore,
    testing::Combine(
    testing::Values(CoreRun{"trails", set(0.2, 0, 0, 0, 1, -0.8, 0, 0)},
                    CoreRun{"smooth", set(0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0)},
                    CoreRun{"motion", set(1, -1, 0, 0, 1, 0, 0, 0)},
                    // The sixteen-bit step with a right shift, over sums of both signs, at a
                    // size that leaves three pixels after the groups of four.
                    CoreRun{"trails_quarter", set(0.25, 0, 0, 0, 1, -0.75, 0, 0), 37, 23},
                    CoreRun{"difference_halved", set(0.5, -0.5, 0.25, 0, 1, 0.25, 0, 0), 37, 23},
                    CoreRun{"general", set(0.37, -1.21, 2.05, 0.13, 1, -0.53, 0.27, -0.09)},
                    CoreRun{"b0_not_a_power_of_two", set(0.55, 0.31, -0.2, 0.07, 1.2, -0.41, 0.12, 0.03)},
                    CoreRun{"lowpass", set(0.0180989, 0.0542968, 0.0542968, 0.0180989, 1, -1.76004, 1.18289, -0.278059)},
                    CoreRun{"tiny_negative_b0", set(0.01, 0.02, 0, 0, -1e-30, 0.5, 0, 0)},
                    CoreRun{"b0_zero", set(1, 0, 0, 0, 0, 0.3, 0, 0)},
                    CoreRun{"unstable", set(0.5, 0, 0, 0, 1, -1.5, 0.4, 0)},
                    CoreRun{"record_off_and_restart", set(0.2, 0.1, 0, 0, 1, -0.7, 0, 0), 192, 108, 40, {{12, 20}}, {25}},
                    CoreRun{"size_change_odd_width", set(0.3, 0.2, 0.1, 0, 1, -0.4, 0, 0), 37, 23, 30, {}, {}, {{15, 64, 36}}},
                    CoreRun{"record_off_from_the_first_frame", set(0.2, 0, 0, 0, 1, -0.8, 0, 0), 64, 36, 16, {{0, 6}}},
                    // The piece step's forms (one, two and three pieces; the last stage in single
                    // precision for b0 = 1, in double for b0 = 1.2; fused, and not fused with
                    // record off) at sizes whose pixel counts leave one to three pixels after the
                    // groups of four.
                    CoreRun{"one_piece_odd_width", set(0.99993896484375, -0.5, 0.25, 0, 1, -0.25, 0, 0), 37, 23, 30,
                            {{9, 14}}},
                    CoreRun{"one_piece_b0_1_2", set(0.99993896484375, -0.5, 0.25, 0, 1.2, -0.25, 0, 0), 33, 7},
                    CoreRun{"general_odd_width", set(0.37, -1.21, 2.05, 0.13, 1, -0.53, 0.27, -0.09), 33, 7, 30,
                            {{9, 14}}},
                    CoreRun{"quarters_b0_1_2_odd_width", set(0.25, 0.25, 0.25, 0.25, 1.2, -0.1, -0.05, 0.02), 37, 23,
                            30, {{9, 14}}},
                    CoreRun{"lowpass_odd_width", set(0.0180989, 0.0542968, 0.0542968, 0.0180989, 1, -1.76004, 1.18289,
                                                     -0.278059), 61, 19, 30, {{9, 14}}},
                    CoreRun{"lowpass_b0_1_2", set(0.0180989, 0.0542968, 0.0542968, 0.0180989, 1.2, -1.76004, 1.18289,
                                                  -0.278059), 37, 23},
                    CoreRun{"three_pieces", set(0.99999994039535522, 0.00000095367431640625, 0, 0, 1,
                                                -4.656612873077393e-10, 0, 0), 37, 23, 30, {{9, 14}}},
                    CoreRun{"three_pieces_b0_1_2", set(0.37, -0.21, 0.05, 0.02, 1.2, -0.53, 0.27, -0.000123), 33, 7,
                            30, {{9, 14}}},
                    // First-order sets, whose piece groups read x[n] and y[n-1] alone: b0 not a
                    // power of two, and negative weights and b0 with outputs at 0 and 255.
                    CoreRun{"first_order_b0_1_2", set(0.25, 0, 0, 0, 1.2, -0.75, 0, 0), 37, 23, 30, {{9, 14}}},
                    CoreRun{"first_order_negative", set(-2.3, 0, 0, 0, -0.9, 1.9, 0, 0), 33, 7}),
                    testing::Values(Start::kCold, Start::kWarm)),
    [](const testing::TestParamInfo<WebCore::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Start::kWarm ? "_warm" : "_cold");
    });

// The same run through the native frame session, as a host embeds it: the clip's words, each
// frame with its time (NaN where it has none), record set before each frame, a restart a
// flush; per frame "frame input output events", the events vornel_session_frame's bits.
std::string native_session(const CoreRun& r, Start start, bool seek) {
  VornelSettings settings;
  vornel_settings_default(&settings);
  settings.coefficients = r.c;
  settings.warm_start = start == Start::kWarm;
  settings.seek_restart = seek;
  settings.keep_levels = r.keep_levels;
  VornelSession* session = nullptr;
  if (vornel_session_open(&session, &settings) != VORNEL_OK) return "cannot open a session";
  auto clip = std::make_unique<vornel::clip::Clip>(r.width, r.height);
  std::string out;
  std::vector<uint32_t> frame;
  for (int n = 0; n < r.frames; ++n) {
    for (const auto& [at, w, h] : r.size)
      if (at == n) clip = std::make_unique<vornel::clip::Clip>(w, h);
    if (std::find(r.restart_at.begin(), r.restart_at.end(), n) != r.restart_at.end()) vornel_session_flush(session);
    bool off = false;
    for (const auto& [from, to] : r.record_off) off = off || (n >= from && n < to);
    settings.record = !off;
    vornel_session_set(session, &settings);
    const int w = clip->width(), h = clip->height();
    if (frame.size() != static_cast<size_t>(w) * h) frame.assign(static_cast<size_t>(w) * h, 0);
    std::vector<uint32_t> y(frame.size());
    if (std::find(r.again.begin(), r.again.end(), n) == r.again.end()) clip->next(frame.data());
    const double time = static_cast<size_t>(n) < r.times.size() ? r.times[static_cast<size_t>(n)] : NAN;
    const int events = vornel_session_frame(session, time, frame.data(), 4 * w, y.data(), 4 * w, w, h);
    char line[64];
    std::snprintf(line, sizeof line, "%d %x %x %d\n", n, vornel::clip::rgb_checksum(frame.data(), frame.size()),
                  vornel::clip::rgb_checksum(y.data(), y.size()), events);
    out += line;
  }
  vornel_session_close(&session);
  return out;
}

// The frames (by number) whose events, the last field of each line, have the bit.
std::vector<int> frames_with(const std::string& lines, int bit) {
  std::vector<int> frames;
  int n = 0;
  for (const std::string& line : split(lines, '\n')) {
    const std::string::size_type blank = line.rfind(' ');
    if (blank != std::string::npos && (std::atoi(line.c_str() + blank + 1) & bit) != 0) frames.push_back(n);
    ++n;
  }
  return frames;
}

// At 25 frames per second: frame 8 at frame 7's time again (with record off, an edit), one frame
// without a time (10), a jump two seconds ahead (16), at once at its own time again with record
// off (17), back to the start (22), a new size (27) and a restart (32), the record off again
// across the jump back.
CoreRun seeking_run() {
  CoreRun r{"seeks", set(0.2, 0.1, 0, 0, 1, -0.75, 0, 0), 64, 36, 36, {{8, 9}, {17, 18}, {19, 23}}, {32}, {{27, 48, 27}}};
  const double at[36] = {0,  1,  2,  3,  4,  5,  6,  7,  7,  8,  NAN, 9, 10, 11, 12, 13, 63, 63,
                         64, 65, 66, 67, 1,  2,  3,  4,  5,  6,  7,   8, 9,  10, 11, 12, 13, 14};
  for (double frame : at) r.times.push_back(frame / 25);
  return r;
}

class WebCoreSession : public testing::TestWithParam<std::tuple<bool, Start>> {};

// The core's steps are the native session's frames for the same times and sizes: the same bytes
// and the same events, with the restart on seeks on and off, started warm and cold.
TEST_P(WebCoreSession, GivesTheNativeSessionsFramesAndEventsForTheSameTimes) {
  const auto& [seek, start] = GetParam();
  const CoreRun r = seeking_run();
  const std::string expected = native_session(r, start, seek);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), r.frames) << expected;
  // The schedule does what it is for: each repeat, seek, new size and restart is there.
  EXPECT_EQ(frames_with(expected, VORNEL_FRAME_AGAIN), (std::vector<int>{8, 17})) << expected;
  EXPECT_EQ(frames_with(expected, VORNEL_FRAME_SEEK), (seek ? std::vector<int>{16, 22} : std::vector<int>{})) << expected;
  EXPECT_EQ(frames_with(expected, VORNEL_FRAME_RESIZE), (std::vector<int>{27})) << expected;
  EXPECT_EQ(frames_with(expected, VORNEL_FRAME_START),
            (seek ? std::vector<int>{0, 16, 17, 22, 27, 32} : std::vector<int>{0, 27, 32})) << expected;
  EXPECT_EQ(node_core(json(r, start, seek, true)), expected);
}

// A frame at the time of the last with the same pixels and the same settings is that frame again
// (filtered from the state before it: the same output), in every build; one with new pixels at
// that time is the next frame. With threads, the bands' filter states tell the session the
// pixels are the last frame's, whatever the number of bands.
TEST(WebCoreSessionAgain, TheSamePixelsAtTheSameTimeAreTheFrameAgainInEveryBuild) {
  CoreRun r{"again", set(0.37, -0.21, 0.05, 0.02, 1.2, -0.53, 0.27, -0.09), 61, 19, 12};
  r.again = {4, 5, 9};
  for (double t : {0, 1, 2, 3, 3, 3, 4, 5, 5, 5, 6, 7}) r.times.push_back(t / 25);
  const std::string expected = native_session(r, Start::kWarm, true);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), r.frames) << expected;
  // Frames 4 and 5 are frame 3 again; 8 is a new picture at 7's time, and 9 is 8 again.
  EXPECT_EQ(frames_with(expected, VORNEL_FRAME_AGAIN), (std::vector<int>{4, 5, 9})) << expected;
  for (int bands : {2, 3, 8}) EXPECT_EQ(node_core(json(r, Start::kWarm, 1, true), bands), expected) << bands << " bands";
}

// The keep-levels form is the native session's in every build, with threads in bands of its own
// (a state per band): over seeks, frames again, a new size and record off, warm and cold.
TEST(WebCoreKeepLevels, IsTheNativeSessionsFormInEveryBuildAndBand) {
  CoreRun r = seeking_run();
  r.c = set(0.37, -0.21, 0.05, 0.02, 1.2, -0.53, 0.27, -0.09);
  r.keep_levels = true;
  r.again = {5};
  r.times[5] = r.times[4];
  for (Start start : {Start::kCold, Start::kWarm}) {
    const std::string expected = native_session(r, start, true);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), r.frames) << expected;
    EXPECT_EQ(frames_with(expected, VORNEL_FRAME_AGAIN), (std::vector<int>{5, 8, 17})) << expected;
    for (int bands : {3, 8}) EXPECT_EQ(node_core(json(r, start, 1, true), bands), expected) << bands << " bands";
  }
}

// The build with threads gives the frames of one thread at any number of bands, for each kind
// of step, records off and on, a restart and a new size.
TEST(WebCoreThreads, EveryNumberOfBandsGivesTheSameFrames) {
  const CoreRun runs[] = {
      CoreRun{"general", set(0.37, -0.21, 0.05, 0.02, 1.2, -0.53, 0.27, -0.09), 64, 36, 20, {{6, 9}}, {12}, {{15, 37, 23}}},
      CoreRun{"trails", set(0.25, 0, 0, 0, 1, -0.75, 0, 0), 64, 36, 20, {{6, 9}}, {12}, {{15, 37, 23}}}};
  for (const CoreRun& r : runs) {
    const std::string expected = native(r, Start::kWarm);
    for (int bands : {1, 2, 3, 5, 8}) EXPECT_EQ(node_core(json(r, Start::kWarm), bands), expected) << r.name << ", " << bands;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeks, WebCoreSession, testing::Combine(testing::Bool(), testing::Values(Start::kCold, Start::kWarm)),
                         [](const testing::TestParamInfo<WebCoreSession::ParamType>& info) {
                           return std::string(std::get<0>(info.param) ? "seek_restart" : "no_seek_restart") +
                                  (std::get<1>(info.param) == Start::kWarm ? "_warm" : "_cold");
                         });

// The clip itself: the page draws the frames the native tools draw, at the demo's size and at
// the page's.
TEST(WebCoreClip, IsTheNativeClipAtEverySize) {
  for (auto [w, h] : {std::pair{192, 108}, std::pair{640, 360}}) {
    CoreRun r{"clip", set(1, 0, 0, 0, 1, 0, 0, 0), w, h, 8};
    const std::string expected = native(r, Start::kCold);
    EXPECT_EQ(in_browser_core(r, Start::kCold), expected) << w << "x" << h;
  }
}

// The compare view is two of the native sessions over the native noisy clip in every build: the
// frames by checksum and the squared errors against the clean clip, frame by frame, for the
// guard and for keep levels, at sizes whose pixels leave every tail of the vector loops.
TEST(WebCoreCompare, IsTwoNativeSessionsOverTheNativeNoisyClip) {
  struct Case {
    int width, height, which, threshold, keep, guard;
    bool warm;
    VornelCoefficients c;
  };
  const Case cases[] = {{7, 3, 0, 24, 0, 0, true, set(0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0)},
                        {101, 77, 0, 10, 1, 0, false, set(0.25, 0, 0, 0, 1, -0.75, 0, 0)},
                        {101, 77, 1, 0, 0, 16, true, set(0.37, -0.21, 0.05, 0.02, 1.2, -0.53, 0.27, -0.09)},
                        {64, 36, 1, 0, 1, 0, false, set(0.25, 0, 0, 0, 1, -0.75, 0, 0)}};
  const int frames = 12;
  for (const Case& k : cases) {
    VornelSettings side[2];
    vornel_settings_default(&side[0]);
    side[0].coefficients = k.c, side[0].warm_start = k.warm, side[0].keep_levels = k.keep, side[0].motion_guard = k.guard;
    side[0].alpha = VORNEL_ALPHA_NONE;
    side[1] = side[0];
    if (k.which == 0)
      side[0].motion_guard = 0, side[1].motion_guard = k.threshold;
    else
      side[0].keep_levels = 0, side[1].keep_levels = 1;
    VornelSession* s[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(vornel_session_open(&s[i], &side[i]), VORNEL_OK);
    const size_t n = static_cast<size_t>(k.width) * k.height;
    std::vector<uint32_t> clean(n), noisy(n), out[2] = {std::vector<uint32_t>(n), std::vector<uint32_t>(n)};
    vornel::clip::NoisyClip clip(k.width, k.height);
    std::string expected;
    for (int f = 0; f < frames; ++f) {
      clip.next(clean.data(), noisy.data());
      for (int i = 0; i < 2; ++i)
        ASSERT_GE(vornel_session_frame(s[i], NAN, noisy.data(), 4 * k.width, out[i].data(), 4 * k.width, k.width, k.height), 0);
      char line[160];
      std::snprintf(line, sizeof line, "%x %x %x %x %llu %llu %llu\n", vornel::clip::rgb_checksum(noisy.data(), n),
                    vornel::clip::rgb_checksum(out[0].data(), n), vornel::clip::rgb_checksum(out[1].data(), n),
                    vornel::clip::rgb_checksum(clean.data(), n),
                    static_cast<unsigned long long>(vornel::clip::rgb_squared_error(clean.data(), noisy.data(), n)),
                    static_cast<unsigned long long>(vornel::clip::rgb_squared_error(clean.data(), out[0].data(), n)),
                    static_cast<unsigned long long>(vornel::clip::rgb_squared_error(clean.data(), out[1].data(), n)));
      expected += line;
    }
    for (int i = 0; i < 2; ++i) vornel_session_close(&s[i]);
    std::ostringstream request;
    request << "{\"mode\":\"compare\",\"width\":" << k.width << ",\"height\":" << k.height << ",\"frames\":" << frames
            << ",\"c\":" << coefficients_json(k.c) << ",\"which\":" << k.which << ",\"threshold\":" << k.threshold
            << ",\"keep\":" << (k.keep ? "true" : "false") << ",\"guard\":" << k.guard
            << ",\"warm\":" << (k.warm ? "true" : "false") << "}";
    EXPECT_EQ(node_core(request.str()), expected) << k.width << "x" << k.height << " which " << k.which;
  }
}

// Warm, a filter whose gain at DC is 1 answers a still picture with itself from the first
// frame; cold, with four cleared frames first.
TEST(WebCoreStart, WarmGivesTheFirstFrameAtOnceAndColdFourClearedFrames) {
  CoreRun r{"identity", set(1, 0, 0, 0, 1, 0, 0, 0), 48, 27, 6};
  const std::vector<std::string> warm = split(in_browser_core(r, Start::kWarm), '\n');
  const std::vector<std::string> cold = split(in_browser_core(r, Start::kCold), '\n');
  ASSERT_EQ(warm.size(), 7u);
  ASSERT_EQ(cold.size(), 7u);
  const std::vector<uint32_t> black(48 * 27, 0);
  char cleared[16];
  std::snprintf(cleared, sizeof cleared, "%x", vornel::clip::rgb_checksum(black.data(), black.size()));
  for (size_t n = 0; n < 6; ++n) {
    const std::vector<std::string> w = split(warm[n], ' '), c = split(cold[n], ' ');
    ASSERT_EQ(w.size(), 3u) << warm[n];
    ASSERT_EQ(c.size(), 3u) << cold[n];
    EXPECT_EQ(w[2], w[1]) << "warm frame " << n;
    EXPECT_EQ(c[2], n < 4 ? std::string(cleared) : c[1]) << "cold frame " << n;
  }
}

// The page's RGBA frames enter the module as words 0x00RRGGBB whatever their fourth byte, and
// leave it as RGBA again with alpha 255: the identity filter, warm, gives the input's colours
// back. 7 x 3 pixels are five groups of four and one pixel more.
TEST(WebCoreRgba, GoesInAsTheModulesWordsAndComesBackOpaque) {
  const int w = 7, h = 3;
  const std::string request = "{\"mode\":\"rgba\",\"width\":7,\"height\":3,\"c\":" +
                              coefficients_json(set(1, 0, 0, 0, 1, 0, 0, 0)) + "}";
  std::vector<uint32_t> words;
  std::string rgba;
  for (int p = 0; p < w * h; ++p) {
    auto byte = [p](int k) { return static_cast<uint32_t>((7 * (4 * p + k) + 3) & 255); };
    words.push_back(byte(0) << 16 | byte(1) << 8 | byte(2));
    char px[9];
    std::snprintf(px, sizeof px, "%02x%02x%02xff", byte(0), byte(1), byte(2));
    rgba += px;
  }
  char checksum[16];
  std::snprintf(checksum, sizeof checksum, "%x", vornel::clip::rgb_checksum(words.data(), words.size()));
  EXPECT_EQ(node_core(request), std::string(checksum) + "\n" + rgba + "\n");
}

// The page takes its controls from the core: every parameter of the table, as it is, and a new
// filter at the table's defaults.
TEST(WebCoreTable, IsTheParameterTable) {
  const std::vector<std::string> lines = split(node_core("{\"mode\":\"table\"}"), '\n');
  ASSERT_EQ(lines.size(), static_cast<size_t>(kVornelParamCount) + 3) << lines.back();
  for (int i = 0; i <= kVornelParamCount; ++i) {
    const std::vector<std::string> f = split(lines[static_cast<size_t>(i)], '\t');
    ASSERT_EQ(f.size(), 10u) << lines[static_cast<size_t>(i)];
    if (i == kVornelParamCount) {  // one past the end: nothing
      EXPECT_EQ(f, (std::vector<std::string>{"", "-1", "0", "0", "0", "0", "-1", "", "", "0"}));
      continue;
    }
    const VornelParam& p = kVornelParams[i];
    const int coefficient = p.kind == VORNEL_PARAM_NUMBER ? vornel_coefficient_index(p.id) : -1;
    EXPECT_EQ(f[0], p.id);
    EXPECT_EQ(std::atoi(f[1].c_str()), static_cast<int>(p.kind)) << p.id;
    EXPECT_EQ(std::strtod(f[2].c_str(), nullptr), p.default_value) << p.id;
    EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), p.lower) << p.id;
    EXPECT_EQ(std::strtod(f[4].c_str(), nullptr), p.upper) << p.id;
    EXPECT_EQ(std::strtod(f[5].c_str(), nullptr), p.step) << p.id;
    EXPECT_EQ(std::atoi(f[6].c_str()), coefficient) << p.id;
    EXPECT_EQ(f[7], p.label);
    EXPECT_EQ(f[8], p.help);
    EXPECT_EQ(std::strtod(f[9].c_str(), nullptr), p.suggested) << p.id;
  }
  std::string filter = "filter " + std::string(vornel_param_find(VORNEL_PARAM_RECORD)->default_value ? "1" : "0") +
                       " " + (vornel_param_find(VORNEL_PARAM_WARM_START)->default_value ? "1" : "0") + " " +
                       (vornel_param_find(VORNEL_PARAM_SEEK_RESTART)->default_value ? "1" : "0");
  const VornelCoefficients d = vornel_params_default_coefficients();
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) {
    char v[40];
    vornel_shortest(vornel_coefficient_get(&d, i), v, sizeof v);
    filter += std::string(" ") + v;
  }
  EXPECT_EQ(lines[static_cast<size_t>(kVornelParamCount) + 1], filter);
}

// The page's looks are the table of looks, control by control, and its look controls give the
// table's mapping, double for double, and its inverse; a value out of bounds changes nothing.
TEST(WebCoreTable, TheLooksAreTheTablesAndMapAsItDoes) {
  auto shortest = [](double v) {
    char text[40];
    vornel_shortest(v, text, sizeof text);
    return std::string(text);
  };
  const struct {
    int look;
    double v0, v1;
    bool taken;
  } sets[] = {{0, 8, 0.9, true}, {1, 2, 0.6, true}, {2, 0.5, 0, true}, {3, 4, 0, true}, {0, 500, 1, false},
              {1, 3, 0.95, false}, {-1, 1, 1, false}, {kVornelLookCount, 1, 1, false}};
  std::string request = "{\"mode\":\"looks\",\"set\":[";
  for (const auto& s : sets)
    request += (&s == sets ? "[" : ",[") + std::to_string(s.look) + "," + shortest(s.v0) + "," + shortest(s.v1) + "]";
  const std::vector<std::string> lines = split(node_core(request + "]}"), '\n');
  ASSERT_EQ(lines.size(), static_cast<size_t>(kVornelLookCount) + 1 + std::size(sets) + 1) << lines.back();
  for (int i = 0; i <= kVornelLookCount; ++i) {
    const std::vector<std::string> f = split(lines[static_cast<size_t>(i)], '\t');
    if (i == kVornelLookCount) {  // one past the end: nothing
      EXPECT_EQ(f, (std::vector<std::string>{"", "", "NaN", "0", ",,NaN,NaN,NaN,NaN,NaN"}));
      continue;
    }
    const VornelLook& look = kVornelLooks[i];
    ASSERT_EQ(f.size(), static_cast<size_t>(look.control_count) + 5) << lines[static_cast<size_t>(i)];
    EXPECT_EQ(f[0], look.id);
    EXPECT_EQ(f[1], look.label);
    EXPECT_EQ(std::strtod(f[2].c_str(), nullptr), look.dc_gain);
    EXPECT_EQ(std::atoi(f[3].c_str()), look.control_count);
    for (int k = 0; k < look.control_count; ++k) {
      const VornelLookControl& c = look.controls[k];
      const std::vector<std::string> v = split(f[static_cast<size_t>(4 + k)], ',');
      ASSERT_EQ(v.size(), 7u);
      EXPECT_EQ(v[0], c.id);
      EXPECT_EQ(v[1], c.label);
      const double want[] = {c.default_value, c.lower, c.upper, c.step, static_cast<double>(c.logarithmic)};
      for (int w = 0; w < 5; ++w) EXPECT_EQ(std::strtod(v[static_cast<size_t>(2 + w)].c_str(), nullptr), want[w]) << c.id;
    }
  }
  VornelCoefficients last = vornel_coefficients_default();
  for (size_t n = 0; n < std::size(sets); ++n) {
    const auto& s = sets[n];
    SCOPED_TRACE(n);
    const std::vector<std::string> f = split(lines[static_cast<size_t>(kVornelLookCount) + 1 + n], ' ');
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[0], s.taken ? "1" : "0");
    if (s.taken) {
      const double values[] = {s.v0, s.v1};
      ASSERT_TRUE(vornel_look_coefficients(&kVornelLooks[s.look], values, &last));
    }
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      EXPECT_EQ(std::strtod(f[static_cast<size_t>(1 + i)].c_str(), nullptr), vornel_coefficient_get(&last, i));
    double found[VORNEL_LOOK_MOST_CONTROLS] = {0, 0};
    EXPECT_EQ(std::atoi(f[9].c_str()), vornel_look_of(&last, found));
    EXPECT_NEAR(std::strtod(f[10].c_str(), nullptr), found[0], 1e-12);
  }
}

// vw_set_coefficient takes 0..7; any other index changes nothing, and reads as 0.
TEST(WebCoreCoefficients, AnIndexOutsideTheEightChangesNothing) {
  const VornelCoefficients c = set(0.37, -1.21, 2.05, 0.13, 1.2, -0.53, 0.27, -0.09);
  const std::string request = "{\"mode\":\"coefficients\",\"c\":" + coefficients_json(c) +
                              ",\"set\":[[-1,5],[8,5],[9,-5],[100,5],[-2147483648,5],[2147483647,5]],"
                              "\"read\":[-1,8,2147483647]}";
  const std::vector<std::string> lines = split(node_core(request), '\n');
  ASSERT_EQ(lines.size(), 12u) << lines.back();
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    EXPECT_EQ(std::strtod(lines[static_cast<size_t>(i)].c_str(), nullptr), vornel_coefficient_get(&c, i)) << i;
  EXPECT_EQ(lines[8], "0");
  EXPECT_EQ(lines[9], "0");
  EXPECT_EQ(lines[10], "0");
}

// vw_setting_text and vw_setting_parse are the common setting text (what a preset file and the
// plug-in's string hold): good texts are read as vornel_setting_parse reads them, and a bad one
// changes nothing.
TEST(WebCoreSetting, IsTheCommonSettingText) {
  const VornelCoefficients c = set(0.37, -1.21, 2.05, 0.13, 1.2, -0.53, 0.27, -0.09);
  const std::vector<std::string> texts = {"trails", "a0:0.25 b1:-0.75", "lowpass:0.3", "a0=0.5,b3:0.01",
                                          "", "a0:11", "a0:", "nonsense", "a0:0.5 b9:1", "lowpass:1"};
  std::string request = "{\"mode\":\"setting\",\"c\":" + coefficients_json(c) + ",\"texts\":[";
  for (size_t i = 0; i < texts.size(); ++i) request += (i ? ",\"" : "\"") + texts[i] + "\"";
  request += "]}";
  const std::vector<std::string> lines = split(node_core(request), '\n');
  ASSERT_EQ(lines.size(), texts.size() + 1) << lines.back();
  char native[512];
  ASSERT_GT(vornel_setting_format(&c, native, sizeof native), 0u);
  EXPECT_EQ(lines[0], native);
  int good_ones = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    VornelCoefficients read = c;
    const int good = vornel_setting_parse(texts[i].c_str(), &read);
    good_ones += good;
    ASSERT_GT(vornel_setting_format(&read, native, sizeof native), 0u);
    EXPECT_EQ(lines[i + 1], std::to_string(good) + " " + native) << texts[i];
  }
  EXPECT_EQ(good_ones, 4);
}

// vw_handoff gives the common template's commands for the filter's setting, for every host,
// whatever width the page filters at; ffmpeg's pads to a multiple of 16 and is cut back to the
// input's own size, with no width written.
TEST(WebCoreHandoff, IsTheCommonTemplateForTheFiltersSetting) {
  const std::vector<std::string> hosts = {"vornel", "ffmpeg", "melt", "mlt-xml", "melt-project", "gst"};
  struct Case {
    VornelCoefficients c;
    bool record, warm, seek, keep;
    int guard, width;
  };
  for (const Case& k : {Case{set(0.25, 0, 0, 0, 1, -0.75, 0, 0), true, true, true, false, 0, 854},
                        Case{set(0.37, -1.21, 2.05, 0.13, 1.2, -0.53, 0.27, -0.09), false, false, false, false, 0, 96},
                        Case{set(1, 0, 0, 0, 1, 0, 0, 0), true, false, false, true, 0, 0},
                        Case{set(0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0), true, true, true, false, 24, 640},
                        Case{set(0.2, 0, 0, 0, 1, -0.8, 0, 0), false, true, true, true, 255, 320}}) {
    std::string request = "{\"mode\":\"handoff\",\"c\":" + coefficients_json(k.c) +
                          ",\"record\":" + (k.record ? "true" : "false") + ",\"warm\":" + (k.warm ? "true" : "false") +
                          ",\"seek\":" + (k.seek ? "true" : "false") + ",\"keep\":" + (k.keep ? "true" : "false") +
                          ",\"guard\":" + std::to_string(k.guard) +
                          ",\"width\":" + std::to_string(k.width) + ",\"hosts\":[";
    for (const std::string& h : hosts) request += "\"" + h + "\",";
    request += "\"no-such-host\"]}";
    const std::vector<std::string> texts = split(node_core(request), '\0');
    ASSERT_EQ(texts.size(), hosts.size() + 1) << texts.back();
    vornel::handoff::Setting s;
    s.settings.coefficients = k.c, s.settings.record = k.record, s.settings.warm_start = k.warm;
    s.settings.seek_restart = k.seek, s.settings.keep_levels = k.keep, s.settings.motion_guard = k.guard;
    vornel::handoff::Files files;
    const std::vector<vornel::handoff::Command> expected = vornel::handoff::commands(s, files);
    ASSERT_EQ(expected.size(), hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
      EXPECT_EQ(expected[i].host, hosts[i]);
      EXPECT_EQ(texts[i], expected[i].text) << hosts[i] << " at width " << k.width;
    }
    EXPECT_EQ(texts.back(), "");
    EXPECT_NE(texts[1].find("pad=ceil(iw/16)*16:ih,"), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find("[frame][filtered]overlay=format=rgb'"), std::string::npos) << texts[1];
    for (const std::string& t : texts) EXPECT_EQ(t.find("crop="), std::string::npos) << t;
    EXPECT_EQ(texts[0].find("--cold-start") != std::string::npos, !k.warm) << texts[0];
    EXPECT_EQ(texts[0].find("--set record=0") != std::string::npos, !k.record) << texts[0];
    EXPECT_EQ(texts[0].find("--no-seek-restart") != std::string::npos, !k.seek) << texts[0];
    EXPECT_EQ(texts[0].find("--keep-levels") != std::string::npos, k.keep) << texts[0];
    EXPECT_EQ(texts[0].find(" --motion-guard " + std::to_string(k.guard) + " ") != std::string::npos, k.guard != 0)
        << texts[0];
    EXPECT_EQ(texts[2].find(" 29=") != std::string::npos, k.guard != 0) << texts[2];
  }
}

// The commands for a file the page was given are for that file: its name, the pixel format the
// browser decodes it to (as FFmpeg names it, which the encoders write), and its matrix and
// range, which every host reads and writes; a format or matrix the core does not know leaves
// them to the hosts, and an empty name goes back to the built-in clip's commands.
TEST(WebCoreHandoff, AFilesCommandsAreForItsNameFormatAndColours) {
  const struct {
    const char *name, *format, *matrix;
    int full;
    const char* pix_fmt;  // in ffmpeg's command
    const char* reading;  // ffmpeg's reading before the filter, "" for none
    const char* melt;     // melt's, "" for none
    const char* gst;      // GStreamer's caps before x264enc
  } cases[] = {
      {"clip.mp4", "I420", "smpte170m", 0, "yuv420p", "scale=in_color_matrix=bt601:in_range=limited,",
       "clip.mp4 force_colorspace=601 force_full_range=0 -filter", "format=I420,colorimetry=2:4:0:0"},
      {"my film.mkv", "I444P10", "bt709", 1, "yuv444p10le", "scale=in_color_matrix=bt709:in_range=full,",
       "'my film.mkv' force_colorspace=709 force_full_range=1 -filter", "format=Y444_10LE,colorimetry=1:3:0:0"},
      {"-hd.mp4", "I420", "bt709", 0, "yuv420p", "scale=in_color_matrix=bt709:in_range=limited,",
       "./-hd.mp4 force_colorspace=709", "format=I420,colorimetry=2:3:0:0"},
      {"odd.webm", "RGBX", "rgb", 0, "yuv420p", "", "", "format=I420 !"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = std::string("{\"mode\":\"handoff\",\"c\":") + coefficients_json(set(0.25, 0, 0, 0, 1, -0.75, 0, 0)) +
                                ",\"record\":true,\"warm\":true,\"hosts\":[\"vornel\",\"ffmpeg\",\"melt\",\"gst\"]," +
                                "\"input\":[\"" + c.name + "\",\"" + c.format + "\",\"" + c.matrix + "\"," +
                                std::to_string(c.full) + "]}";
    const std::vector<std::string> texts = split(node_core(request), '\0');
    ASSERT_EQ(texts.size(), 4u);
    const std::string in = vornel::handoff::shell_word(vornel::handoff::file_name(c.name));
    EXPECT_NE(texts[0].find(" " + in + " output.mp4"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find("--input-colour"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("ffmpeg -i " + in + " "), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find(std::string(" -pix_fmt ") + c.pix_fmt + " "), std::string::npos) << texts[1];
    if (*c.reading) {
      EXPECT_NE(texts[1].find(c.reading), std::string::npos) << texts[1];
      EXPECT_NE(texts[2].find(c.melt), std::string::npos) << texts[2];
    } else {
      EXPECT_EQ(texts[1].find("in_color_matrix"), std::string::npos) << texts[1];
      EXPECT_EQ(texts[2].find("force_colorspace"), std::string::npos) << texts[2];
    }
    EXPECT_NE(texts[3].find(c.gst), std::string::npos) << texts[3];
  }
  // An empty name: the built-in clip's commands again.
  const std::string request = std::string("{\"mode\":\"handoff\",\"c\":") + coefficients_json(set(0.25, 0, 0, 0, 1, -0.75, 0, 0)) +
                              ",\"record\":true,\"warm\":true,\"hosts\":[\"ffmpeg\"],\"input\":[\"\",\"I444\",\"bt709\",1]}";
  vornel::handoff::Setting s;
  s.settings.coefficients = set(0.25, 0, 0, 0, 1, -0.75, 0, 0);
  EXPECT_EQ(node_core(request), vornel::handoff::ffmpeg(s, vornel::handoff::Files()));
}

}  // namespace
