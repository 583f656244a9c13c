// SPDX-License-Identifier: MIT
// Allocation behaviour of the module, seen through an interposed malloc: a steady stream
// allocates nothing, and a failed allocation anywhere in a host session (through the entry
// points) crashes nothing, leaks nothing, writes nothing outside a frame nor into the host's
// input, keeps the output frame consistent, and the filter works again afterwards.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "alloc_hooks.h"
#include "filter_rig.h"
#include "vornel/cbuffer.h"
#include "vornel/vornel_step.h"

namespace {

using alloc_hooks::Armed;
using alloc_hooks::state;

// Input pixels that differ per step and per pixel, with bits 24-31 set.
uint32_t input_pixel(int step, size_t p) {
  return 0xC0000000u | ((static_cast<uint32_t>(step) * 0x1F3B5Du + static_cast<uint32_t>(p) * 0x0A0B0Cu) & 0xFFFFFFu);
}

TEST(Allocation, SteadyStreamAllocatesNothingOnceHistoriesAreFull) {
  FilterRig rig;
  rig.set(in_a0, 0.25);
  rig.set(in_b1, -0.75);
  for (int i = 0; i < 5; ++i) rig.step(64, 48, 0x00808080u);

  // The first frozen step obtains the copy of the frozen output, once: a frame record and its
  // storage.
  rig.set(in_record, 0);
  alloc_hooks::reset();
  {
    Armed armed;
    rig.update();
  }
  EXPECT_EQ(state().allocations, 3) << "the frozen output's frame (record, pixel, storage)";

  alloc_hooks::reset();
  for (double record : {1.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0}) {
    rig.set(in_record, record);
    Armed armed;
    rig.update();
  }
  EXPECT_EQ(state().allocations, 0);

  // A size change obtains storage once; the stream at the new size is allocation-free again.
  rig.set(in_record, 1);
  for (int i = 0; i < 5; ++i) rig.step(32, 32, 0x00404040u);
  rig.set(in_record, 0);
  rig.update();
  alloc_hooks::reset();
  for (double record : {1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0}) {
    rig.set(in_record, record);
    Armed armed;
    rig.update();
  }
  EXPECT_EQ(state().allocations, 0);
}

// A scripted host session: warm-up, running, a freeze, a size change while recording, the old
// size frozen, a frame without pixels, then recording again.
struct ScriptStep {
  int w, h;
  double record;
};
const ScriptStep kScript[] = {{4, 3, 1}, {4, 3, 1}, {4, 3, 1}, {4, 3, 1}, {4, 3, 1}, {4, 3, 1}, {4, 3, 0},
                              {4, 3, 0}, {2, 5, 1}, {2, 5, 1}, {4, 3, 0}, {4, 3, 1}, {4, 3, 1}, {0, 3, 1},
                              {4, 3, 1}, {4, 3, 1}, {4, 3, 1}, {4, 3, 1}, {4, 3, 1}, {4, 3, 1}};
constexpr int kRecoverySteps = 10;

struct SessionResult {
  bool constructed = false;
  std::vector<std::vector<uint32_t>> outputs;  // per step; empty where the output kept its size
  long failed = 0;
  void* failed_site = nullptr;
  long live_after = 0;
};

// The host's input frame: its own pixels between guard words, which the module must never
// write, nor any of the pixels themselves.
struct GuardedInput {
  static constexpr size_t kGuard = 16;
  static constexpr uint32_t kCanary = 0xC0FFEE11u;
  std::vector<uint32_t> store;
  FrameBufferType fb{};
  void fill(int w, int h, int step) {
    const size_t n = static_cast<size_t>(w) * h;
    store.assign(n + 2 * kGuard, kCanary);
    for (size_t p = 0; p < n; ++p) store[kGuard + p] = input_pixel(step, p);
    fb = FrameBufferType{store.data() + kGuard, w, h, nullptr, 0};  // the host's: no storage of the module's
  }
  bool intact(int step) const {
    const size_t n = store.size() - 2 * kGuard;
    for (size_t g = 0; g < kGuard; ++g)
      if (store[g] != kCanary || store[kGuard + n + g] != kCanary) return false;
    for (size_t p = 0; p < n; ++p)
      if (store[kGuard + p] != input_pixel(step, p)) return false;
    return true;
  }
};

// Runs the script through the entry points with the allocation plan given; every module call
// is armed, the host's own work is not. Checks after every step that the input is untouched
// and the output frame consistent.
SessionResult run_session(long fail_at, bool fail_after) {
  const vornel::host::Api& api = test_api();
  api.initSO(nullptr);  // no log callback: the harness's would allocate inside the armed calls
  SessionResult result;
  alloc_hooks::reset(fail_at, fail_after);
  NumberType numbers[10] = {{1}, {0}, {0.5}, {0.5}, {0}, {0}, {1}, {0}, {0}, {0}};
  GuardedInput in;
  in.fill(4, 3, 0);
  HostFrame out(4, 3, 0x00FFFFFFu);
  void* handle;
  {
    Armed armed;
    handle = api.newInstance();
  }
  result.constructed = handle != nullptr;
  if (handle != nullptr) {
    {
      Armed armed;
      for (int i = 0; i < 10; ++i) api.setInput(handle, i, i == in_frame ? static_cast<void*>(&in.fb) : &numbers[i]);
      api.setOutput(handle, 0, out.get());
    }
    const int total = static_cast<int>(std::size(kScript)) + kRecoverySteps;
    for (int step = 0; step < total; ++step) {
      const ScriptStep s = step < static_cast<int>(std::size(kScript)) ? kScript[step] : ScriptStep{4, 3, 1};
      if (step == static_cast<int>(std::size(kScript))) state().fail_at = 0;  // memory is back
      in.fill(s.w, s.h, step);
      numbers[0].number = s.record;
      const int prev_w = out.width(), prev_h = out.height();
      const std::vector<uint32_t> previous_output = out.copy();
      {
        Armed armed;
        api.update(handle);
      }
      EXPECT_TRUE(in.intact(step)) << "the host's input frame was written, step " << step;
      const FrameBufferType& fb = out.fb();
      EXPECT_EQ(fb.framebuffer, fb.data) << "step " << step;
      EXPECT_LE(static_cast<long long>(fb.xsize) * fb.ysize, fb.size) << "step " << step;
      const bool took_size = fb.xsize == s.w && fb.ysize == s.h;
      EXPECT_TRUE(took_size || (fb.xsize == prev_w && fb.ysize == prev_h)) << "step " << step;
      if (!took_size) {
        EXPECT_EQ(out.copy(), previous_output) << "an output that kept its size was written, step " << step;
      }
      result.outputs.push_back(took_size ? out.copy() : std::vector<uint32_t>());
    }
    Armed armed;
    api.deleteInstance(handle);
  }
  {
    Armed armed;  // the host releases its output frame's storage, which may be the module's
    std::free(out.fb().data);
    out.fb().data = nullptr;
  }
  result.failed = state().failed;
  result.failed_site = state().failed_site;
  result.live_after = state().live;
  api.initSO(vornel::host::host_log);
  return result;
}

bool all_zero(const std::vector<uint32_t>& pixels) {
  for (uint32_t p : pixels)
    if (p != 0) return false;
  return true;
}

// Fails allocation k for every k until a run has no failure left, once transient (only k) and
// once persistent (k and every later one). Each step outputs what the undisturbed run outputs,
// or a cleared frame; nothing leaks; after a transient failure the filter recovers.
TEST(Allocation, EveryFailedAllocationIsSurvived) {
  const SessionResult reference = run_session(0, false);
  ASSERT_TRUE(reference.constructed);
  ASSERT_EQ(reference.live_after, 0);
  const size_t steps = reference.outputs.size();
  ASSERT_FALSE(all_zero(reference.outputs.back()));

  std::set<void*> sites;
  for (bool persistent : {false, true}) {
    long runs = 0;
    for (long k = 1;; ++k) {
      const SessionResult r = run_session(k, persistent);
      ++runs;
      SCOPED_TRACE(testing::Message() << (persistent ? "persistent" : "transient") << " failure at " << k);
      EXPECT_EQ(r.live_after, 0) << "leak";
      // Each step's output is the undisturbed one, a cleared frame, or (recorded as empty) an
      // output left as it was because it could not take the input size.
      for (size_t i = 0; i < r.outputs.size(); ++i)
        EXPECT_TRUE(r.outputs[i] == reference.outputs[i] || all_zero(r.outputs[i])) << "step " << i;
      if (r.constructed && !persistent) {
        ASSERT_EQ(r.outputs.size(), steps);
        EXPECT_EQ(r.outputs[steps - 1], reference.outputs[steps - 1]) << "did not recover";
        EXPECT_EQ(r.outputs[steps - 2], reference.outputs[steps - 2]) << "did not recover";
      }
      if (r.failed == 0) break;
      sites.insert(r.failed_site);
      ASSERT_LT(k, 10000) << "the session never ran out of allocations";
    }
    EXPECT_GT(runs, 10);
    std::printf("%s failure sweep: %ld runs\n", persistent ? "persistent" : "transient", runs);
  }
  std::printf("allocation sites failed at least once: %zu\n", sites.size());
  EXPECT_GE(sites.size(), 8u) << "instance, state, two ring buffers, slots, frame records, pixels, resize";
}

// Restarting allocates nothing, and priming at the size the histories already hold refills
// their frames in place.
TEST(Allocation, RestartAndPrimeAtTheSameSizeAllocateNothing) {
  MyInstance* my = construct();
  ASSERT_NE(my, nullptr);
  const VornelCoefficients trails = {0.25, 0, 0, 0, 1, -0.75, 0, 0};
  HostFrame in(16, 9, 0x00606060u), out;
  for (int i = 0; i < 6; ++i) vornel_step(my, in.get(), out.get(), true, &trails);
  alloc_hooks::reset();
  {
    Armed armed;
    vornel_restart(my);
    EXPECT_EQ(vornel_prime(my, in.get()), 1);
    vornel_restart(my);
    for (int i = 0; i < 5; ++i) vornel_step(my, in.get(), out.get(), true, &trails);
  }
  EXPECT_EQ(state().allocations, 0);
  destruct(my);
}

// A prime on a new filter state with allocation k failing, for every k, once transient and once
// persistent: it reports the failure and leaks nothing, and a frame it could not copy counts as
// missing. The steps that follow, with memory back, must give what a model of the histories
// gives: a cleared output while a missing frame is still held, never one computed across the
// gap, and the recursion on the frames really held once recorded frames have replaced it.
TEST(Allocation, FailedPrimeIsSurvived) {
  const VornelCoefficients trails = {0.25, 0, 0, 0, 1, -0.75, 0, 0};
  const VornelKernelCoefficients k_trails = vornel_prepare_coefficients(&trails);
  const size_t n = 6 * 4;
  using History = std::deque<std::optional<std::vector<uint32_t>>>;  // oldest first; empty: missing
  auto held = [](const CBuffer* buf, int w, int h) {
    History history;
    for (int i = 0; i < cbuffer_num_elems(buf); ++i) {
      const auto* f = static_cast<const FrameBufferType*>(cbuffer_get_elem(buf, i));
      if (f != nullptr && f->xsize == w && f->ysize == h)
        history.emplace_back(std::vector<uint32_t>(f->framebuffer, f->framebuffer + static_cast<size_t>(w) * h));
      else
        history.emplace_back(std::nullopt);
    }
    return history;
  };
  for (bool persistent : {false, true}) {
    long runs = 0;
    for (long k = 1;; ++k, ++runs) {
      SCOPED_TRACE(testing::Message() << (persistent ? "persistent" : "transient") << " failure at " << k);
      alloc_hooks::reset(0, false);
      HostFrame in(6, 4, 0x007D7D7Du), out;
      MyInstance* my = construct();
      ASSERT_NE(my, nullptr);
      alloc_hooks::reset(k, persistent);
      int primed;
      {
        Armed armed;
        primed = vornel_prime(my, in.get());
      }
      const bool failed = state().failed > 0;
      state().fail_at = 0;
      state().fail_after = false;
      EXPECT_EQ(primed, failed ? 0 : 1);
      History x = held(my->x_buffer, 6, 4), y = held(my->y_buffer, 6, 4);
      ASSERT_EQ(x.size(), 4u);
      ASSERT_EQ(y.size(), 4u);
      for (int step = 0; step < 8; ++step) {
        {
          Armed armed;
          vornel_step(my, in.get(), out.get(), true, &trails);
        }
        x.pop_front();
        x.emplace_back(in.copy());
        std::vector<uint32_t> want(n, 0);
        bool complete = true;
        for (size_t i = 0; i < 4; ++i) complete = complete && x[i] && y[i];
        if (complete) {
          const VornelHistory h = {x[0]->data(), x[1]->data(), x[2]->data(), x[3]->data(),
                                   y[1]->data(), y[2]->data(), y[3]->data()};
          vornel_kernel_reference(want.data(), &h, n, &k_trails);
        }
        y.pop_front();
        y.emplace_back(want);
        EXPECT_EQ(out.copy(), want) << "step " << step;
        if (!failed) {
          EXPECT_EQ(out.copy(), std::vector<uint32_t>(n, 0x007D7D7Du)) << "primed: the steady state, step " << step;
        }
      }
      EXPECT_FALSE(all_zero(out.copy())) << "the filter did not compute again";
      {
        Armed armed;
        destruct(my);
        std::free(out.fb().data);  // the output's storage came from the module
        out.fb().data = nullptr;
      }
      EXPECT_EQ(state().live, 0) << "leak";
      if (!failed) break;
      ASSERT_LT(k, 1000);
    }
    EXPECT_GT(runs, 8) << "every history frame's allocations were failed";
  }
}

}  // namespace
