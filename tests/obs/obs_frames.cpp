// SPDX-License-Identifier: MIT
// The OBS filter as a host of the cross-host test: raw bgr0 frames on standard input go as BGRA
// frames (25 a second) through a test source and the filter inside libobs (headless, its own
// Xvfb), and the filter's frames come out on standard output as bgr0.
//   obs_frames W H warm|cold FREEZE a0 a1 a2 a3 b0 b1 b2 b3 [levels] [guard T]
// FREEZE: the frame at which the freeze hotkey switches record off, or -1; levels: the filter's
// keep-levels switch on; guard T: its motion guard at T levels. The coefficients are
// read with a point for the decimal point under every locale (libobs runs under the
// environment's).
//
// A watchdog bounds each phase (starting libobs, the frames, stopping libobs). A phase that
// outlasts its bound ends the program with kStuck, after the phase's name and every thread's
// stack (by gdb, where it is installed) on standard error.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "obs_rig.h"
#include "vornel_params.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "obs_frames: %s\n", what.c_str());
  return 1;
}

constexpr int kStuck = 75;
constexpr int kPhaseSeconds = 60;  // each phase takes about a second

std::atomic<const char*> g_phase{"starting libobs"};
std::atomic<long> g_phase_start{0};

long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void enter(const char* phase) {
  g_phase_start = now_seconds();
  g_phase = phase;
}

void print_stacks() {
  const std::string pid = std::to_string(getpid());
  const pid_t gdb = fork();
  if (gdb == 0) {
    dup2(2, 1);
    execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (gdb > 0) waitpid(gdb, nullptr, 0);
}

void watch() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (now_seconds() - g_phase_start.load() < kPhaseSeconds) continue;
    std::fprintf(stderr, "obs_frames: stuck for %d s while %s\n", kPhaseSeconds, g_phase.load());
    print_stacks();
    _exit(kStuck);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vornel::obs_test;
  const std::vector<std::string> a(argv + 1, argv + argc);
  size_t at = 12;
  const bool keep_levels = a.size() > at && a[at] == "levels";
  if (keep_levels) ++at;
  long long guard = 0;
  if (a.size() == at + 2 && a[at] == "guard") {
    guard = std::atoll(a[at + 1].c_str());
    at += 2;
  }
  if (a.size() < 12 || a.size() != at || (a[2] != "warm" && a[2] != "cold"))
    return fail("usage: obs_frames W H warm|cold FREEZE a0 a1 a2 a3 b0 b1 b2 b3 [levels] [guard T]");
  const int w = std::atoi(a[0].c_str()), h = std::atoi(a[1].c_str());
  const long freeze = std::atol(a[3].c_str());
  if (w <= 0 || h <= 0) return fail("bad size " + a[0] + "x" + a[1]);
  std::vector<SourceFrame> frames;
  std::vector<uint32_t> words(static_cast<size_t>(w) * h);
  while (std::fread(words.data(), sizeof(uint32_t), words.size(), stdin) == words.size()) {
    for (uint32_t& p : words) p |= 0xFF000000u;
    frames.push_back(make_frame(VIDEO_FORMAT_BGRA, w, h, words, frames.size() * 40000000ull));
  }
  if (frames.empty()) return fail("no frames on standard input");
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // gdb, started by the watchdog, may attach
  enter("starting libobs");
  std::thread(watch).detach();
  auto rig = Rig::start(VORNEL_OBS_MODULE, VORNEL_OBS_DATA);
  if (!rig) return fail(rig.error());
  if (auto video = (*rig)->reset_video(static_cast<uint32_t>(w), static_cast<uint32_t>(h)); !video)
    return fail(video.error());
  double c[VORNEL_COEFFICIENT_COUNT];
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) {
    const std::string& text = a[4 + static_cast<size_t>(i)];
    const auto read = std::from_chars(text.data(), text.data() + text.size(), c[i]);
    if (read.ec != std::errc() || read.ptr != text.data() + text.size())
      return fail(std::string("bad coefficient ") + VORNEL_COEFFICIENT_NAMES[i] + " " + text);
  }
  const bool warm = a[2] == "warm";
  bool pressed = freeze < 0;
  enter("running the frames");
  auto run = (*rig)->run(
      frames,
      [&](obs_data_t* s) {
        for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
          obs_data_set_double(s, VORNEL_COEFFICIENT_NAMES[i], c[i]);
        obs_data_set_bool(s, VORNEL_PARAM_WARM_START, warm);
        obs_data_set_bool(s, VORNEL_PARAM_KEEP_LEVELS, keep_levels);
        obs_data_set_int(s, VORNEL_PARAM_MOTION_GUARD, guard);
      },
      [&](size_t n, obs_source_t*, obs_source_t* filter) {
        if (static_cast<long>(n) == freeze) pressed = Rig::press(filter, "vornel.freeze");
      });
  if (!run) return fail(run.error());
  if (!pressed) return fail("the filter has no freeze hotkey");
  for (const SeenFrame& f : run->seen) {
    std::vector<uint32_t> out = f.words;
    for (uint32_t& p : out) p &= 0x00FFFFFFu;
    if (out.size() != words.size() || std::fwrite(out.data(), sizeof(uint32_t), out.size(), stdout) != out.size())
      return fail("cannot write the frames");
  }
  if (std::fflush(stdout) != 0) return fail("cannot write the frames");
  enter("stopping libobs");
  rig->reset();
  return 0;
}
