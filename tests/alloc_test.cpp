// Allocation behaviour of the filter core, seen through an interposed malloc: a steady stream
// allocates nothing, and a failed allocation anywhere in a host session crashes nothing,
// leaks nothing, keeps the output frame consistent, and the filter works again afterwards.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_hooks.h"
#include "filter_rig.h"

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
// size frozen, then recording again.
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
  std::vector<std::vector<uint32_t>> outputs;  // per step
  long failed = 0;
  long live_after = 0;
};

// Runs the script with the allocation plan given; every module call is armed, the host's own
// work is not. Checks the output frame's consistency after every step.
SessionResult run_session(long fail_at, bool fail_after) {
  SessionResult result;
  alloc_hooks::reset(fail_at, fail_after);
  NumberType numbers[10] = {{1}, {0}, {0.5}, {0.5}, {0}, {0}, {1}, {0}, {0}, {0}};
  HostFrame in(4, 3);
  HostFrame out(4, 3, 0x00FFFFFFu);
  Instance inst{};
  {
    Armed armed;
    inst.my = construct();
  }
  result.constructed = inst.my != nullptr;
  if (inst.my != nullptr) {
    inst.in_record = &numbers[0];
    inst.in_frame = in.get();
    NumberType** coefficient_slots[] = {&inst.in_a0, &inst.in_a1, &inst.in_a2, &inst.in_a3,
                                        &inst.in_b0, &inst.in_b1, &inst.in_b2, &inst.in_b3};
    for (int i = 0; i < 8; ++i) *coefficient_slots[i] = &numbers[2 + i];
    inst.out_r = out.get();

    const int total = static_cast<int>(std::size(kScript)) + kRecoverySteps;
    for (int step = 0; step < total; ++step) {
      const ScriptStep s = step < static_cast<int>(std::size(kScript)) ? kScript[step] : ScriptStep{4, 3, 1};
      if (step == static_cast<int>(std::size(kScript))) state().fail_at = 0;  // memory is back
      in.reset(s.w, s.h);
      for (size_t p = 0; p < in.count(); ++p) in.pixels()[p] = input_pixel(step, p);
      numbers[0].number = s.record;
      const int prev_w = out.width(), prev_h = out.height();
      {
        Armed armed;
        update(&inst);
      }
      const FrameBufferType& fb = out.fb();
      EXPECT_EQ(fb.framebuffer, fb.data) << "step " << step;
      EXPECT_LE(static_cast<long long>(fb.xsize) * fb.ysize, fb.size) << "step " << step;
      const bool took_size = fb.xsize == s.w && fb.ysize == s.h;
      EXPECT_TRUE(took_size || (fb.xsize == prev_w && fb.ysize == prev_h)) << "step " << step;
      result.outputs.push_back(out.copy());
    }
    Armed armed;
    destruct(inst.my);
  }
  {
    Armed armed;  // the host releases its output frame's storage, which may be the module's
    std::free(out.fb().data);
    out.fb().data = nullptr;
  }
  result.failed = state().failed;
  result.live_after = state().live;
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

  for (bool persistent : {false, true}) {
    long runs = 0;
    for (long k = 1;; ++k) {
      const SessionResult r = run_session(k, persistent);
      ++runs;
      SCOPED_TRACE(testing::Message() << (persistent ? "persistent" : "transient") << " failure at " << k);
      EXPECT_EQ(r.live_after, 0) << "leak";
      for (size_t i = 0; i < r.outputs.size(); ++i)
        EXPECT_TRUE(r.outputs[i] == reference.outputs[i] || all_zero(r.outputs[i])) << "step " << i;
      if (r.constructed && !persistent) {
        ASSERT_EQ(r.outputs.size(), steps);
        EXPECT_EQ(r.outputs[steps - 1], reference.outputs[steps - 1]) << "did not recover";
        EXPECT_EQ(r.outputs[steps - 2], reference.outputs[steps - 2]) << "did not recover";
      }
      if (r.failed == 0) break;
      ASSERT_LT(k, 10000) << "the session never ran out of allocations";
    }
    EXPECT_GT(runs, 10);
    std::printf("%s failure sweep: %ld runs\n", persistent ? "persistent" : "transient", runs);
  }
}

}  // namespace
