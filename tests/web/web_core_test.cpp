// The filter core built for the browser (WebAssembly, run under node) against the native
// module loaded as the engine loads it: the same clip, settings and record and restart
// schedule give the same bytes, frame for frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "clip.h"
#include "process.h"
#include "vornel_host/instance.h"
#include "vornel_host/module.h"

namespace {

using vornel::test_support::capture_output;

struct CoreRun {
  const char* name;
  VornelCoefficients c;
  int width = 192, height = 108, frames = 30;
  std::vector<std::pair<int, int>> record_off = {};  // [from, to)
  std::vector<int> restart_at = {};
  std::vector<std::array<int, 3>> size = {};  // from frame n on: w x h
};

std::string json(const CoreRun& r) {
  std::ostringstream s;
  s.precision(17);
  s << "{\"width\":" << r.width << ",\"height\":" << r.height << ",\"frames\":" << r.frames << ",\"c\":[";
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) s << (i ? "," : "") << vornel_coefficient_get(&r.c, i);
  s << "],\"recordOff\":[";
  for (size_t i = 0; i < r.record_off.size(); ++i)
    s << (i ? "," : "") << "[" << r.record_off[i].first << "," << r.record_off[i].second << "]";
  s << "],\"restartAt\":[";
  for (size_t i = 0; i < r.restart_at.size(); ++i) s << (i ? "," : "") << r.restart_at[i];
  s << "],\"size\":[";
  for (size_t i = 0; i < r.size.size(); ++i)
    s << (i ? "," : "") << "[" << r.size[i][0] << "," << r.size[i][1] << "," << r.size[i][2] << "]";
  s << "]}";
  return s.str();
}

// The same run through vornel.so: a restart is a new instance, as construct gives.
std::string native(const CoreRun& r) {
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
  std::string out;
  for (int n = 0; n < r.frames; ++n) {
    for (const auto& [at, w, h] : r.size)
      if (at == n) clip = std::make_unique<vornel::clip::Clip>(w, h);
    if (std::find(r.restart_at.begin(), r.restart_at.end(), n) != r.restart_at.end() && !start())
      return "cannot make an instance";
    bool off = false;
    for (const auto& [from, to] : r.record_off) off = off || (n >= from && n < to);
    inst->set("record", off ? 0 : 1);
    std::vector<uint32_t> frame(static_cast<size_t>(clip->width()) * clip->height());
    clip->next(frame.data());
    inst->input_frame().assign(clip->width(), clip->height(), frame);
    inst->update();
    const std::vector<uint32_t> y = inst->output_frame().copy();
    char line[64];
    std::snprintf(line, sizeof line, "%d %x %x\n", n, vornel::clip::rgb_checksum(frame.data(), frame.size()),
                  vornel::clip::rgb_checksum(y.data(), y.size()));
    out += line;
  }
  return out;
}

std::string in_browser_core(const CoreRun& r) {
  int status = 0;
  std::string out = capture_output({VORNEL_NODE, VORNEL_RUN_CORE, VORNEL_WEB_CORE, json(r)}, &status);
  if (status != 0) out += "node exited with status " + std::to_string(status);
  return out;
}

VornelCoefficients set(double a0, double a1, double a2, double a3, double b0, double b1, double b2, double b3) {
  return VornelCoefficients{a0, a1, a2, a3, b0, b1, b2, b3};
}

void PrintTo(const CoreRun& r, std::ostream* os) { *os << r.name; }

class WebCore : public testing::TestWithParam<CoreRun> {};

TEST_P(WebCore, GivesTheNativeModulesBytesFrameForFrame) {
  const CoreRun& r = GetParam();
  const std::string expected = native(r), got = in_browser_core(r);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), r.frames) << expected;
  EXPECT_EQ(got, expected);
}

// Every kernel path the native module can take (the integer step for small dyadic weights,
// the double step for general ones, b0 not a power of two, tiny and negative b0, b0 = 0,
// unstable sets), with record switched off and on, restarts, a size change and an odd width.
INSTANTIATE_TEST_SUITE_P(
    Settings, WebCore,
    testing::Values(CoreRun{"trails", set(0.2, 0, 0, 0, 1, -0.8, 0, 0)},
                    CoreRun{"smooth", set(0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0)},
                    CoreRun{"motion", set(1, -1, 0, 0, 1, 0, 0, 0)},
                    CoreRun{"general", set(0.37, -1.21, 2.05, 0.13, 1, -0.53, 0.27, -0.09)},
                    CoreRun{"b0_not_a_power_of_two", set(0.55, 0.31, -0.2, 0.07, 1.2, -0.41, 0.12, 0.03)},
                    CoreRun{"lowpass", set(0.0180989, 0.0542968, 0.0542968, 0.0180989, 1, -1.76004, 1.18289, -0.278059)},
                    CoreRun{"tiny_negative_b0", set(0.01, 0.02, 0, 0, -1e-30, 0.5, 0, 0)},
                    CoreRun{"b0_zero", set(1, 0, 0, 0, 0, 0.3, 0, 0)},
                    CoreRun{"unstable", set(0.5, 0, 0, 0, 1, -1.5, 0.4, 0)},
                    CoreRun{"record_off_and_restart", set(0.2, 0.1, 0, 0, 1, -0.7, 0, 0), 192, 108, 40, {{12, 20}}, {25}},
                    CoreRun{"size_change_odd_width", set(0.3, 0.2, 0.1, 0, 1, -0.4, 0, 0), 37, 23, 30, {}, {}, {{15, 64, 36}}}),
    [](const testing::TestParamInfo<CoreRun>& info) { return std::string(info.param.name); });

// The clip itself: the page draws the frames the native tools draw, at the demo's size and at
// the page's.
TEST(WebCoreClip, IsTheNativeClipAtEverySize) {
  for (auto [w, h] : {std::pair{192, 108}, std::pair{640, 360}}) {
    CoreRun r{"clip", set(1, 0, 0, 0, 1, 0, 0, 0), w, h, 8};
    const std::string expected = native(r);
    EXPECT_EQ(in_browser_core(r), expected) << w << "x" << h;
  }
}

}  // namespace
