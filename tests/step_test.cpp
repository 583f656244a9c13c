// SPDX-License-Identifier: MIT
// The core step that every host other than the engine calls, and its restart and prime
// operations: the step gives what update gives through the slots, a restart warms up again as
// a new instance does, and a primed filter starts at its steady state.
#include <gtest/gtest.h>
#include <malloc.h>

#include <random>
#include <set>
#include <vector>

#include "filter_rig.h"
#include "vornel/cbuffer.h"
#include "vornel/vornel.h"
#include "vornel/vornel_step.h"

namespace {

// A filter state of the core, released at the end of the test.
struct Core {
  MyInstance* my = construct();
  HostFrame out;
  Core() { EXPECT_NE(my, nullptr); }
  ~Core() { destruct(my); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  std::vector<uint32_t> step(const HostFrame& in, bool record, const VornelCoefficients& c) {
    vornel_step(my, in.get(), out.get(), record, &c);
    return out.copy();
  }
};

uint32_t grey(uint32_t v) { return (v << 16) | (v << 8) | v; }

const VornelCoefficients kTrails = {0.25, 0, 0, 0, 1, -0.75, 0, 0};
const VornelCoefficients kGeneral = {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05};

// A random session: frames of two sizes, record switched on and off, coefficients changed;
// the core step and update on the same values must give the same frames.
TEST(CoreStep, GivesWhatUpdateGivesThroughTheSlots) {
  FilterRig rig;
  Core core;
  std::mt19937 rng(11);
  VornelCoefficients c = kGeneral;
  HostFrame in;
  for (int n = 0; n < 60; ++n) {
    const int w = n % 17 == 16 ? 3 : 5, h = 4;
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    for (uint32_t& p : pixels) p = static_cast<uint32_t>(rng());
    in.assign(w, h, pixels);
    const bool record = rng() % 4 != 0;
    if (n % 9 == 8)
      *vornel_coefficient_at(&c, static_cast<int>(rng() % 8)) = static_cast<int>(rng() % 2001 - 1000) / 100.0;
    rig.set(in_record, record ? 1 : 0);
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      rig.set(static_cast<Inputs>(in_a0 + i), vornel_coefficient_get(&c, i));
    ASSERT_EQ(core.step(in, record, c), rig.step(w, h, pixels)) << "step " << n;
  }
}

TEST(CoreStep, NullArgumentsDoNothing) {
  Core core;
  HostFrame in(2, 2, grey(9)), out(1, 1, 0x123456u);
  const VornelCoefficients c = vornel_coefficients_default();
  vornel_step(nullptr, in.get(), out.get(), true, &c);
  vornel_step(core.my, nullptr, out.get(), true, &c);
  vornel_step(core.my, in.get(), nullptr, true, &c);
  vornel_step(core.my, in.get(), out.get(), true, nullptr);
  EXPECT_EQ(out.width(), 1);
  EXPECT_EQ(out.copy(), std::vector<uint32_t>{0x123456u});
  vornel_restart(nullptr);
  EXPECT_EQ(vornel_prime(nullptr, in.get()), 0);
  EXPECT_EQ(vornel_prime(core.my, nullptr), 0);
}

// After a restart the filter warms up again exactly as a new one: four cleared frames, then
// the outputs of a new filter state on the same frames.
TEST(CoreStep, RestartWarmsUpAgainAsANewState) {
  Core used, fresh;
  for (uint32_t v = 10; v < 16; ++v) used.step(HostFrame(4, 3, grey(v)), true, kTrails);
  used.step(HostFrame(4, 3, grey(90)), false, kTrails);  // a frozen step keeps a frozen copy
  vornel_restart(used.my);
  EXPECT_EQ(used.step(HostFrame(4, 3, grey(90)), false, kTrails), std::vector<uint32_t>(12, 0))
      << "a frozen step after a restart has no history to filter";
  for (uint32_t v = 200; v < 210; ++v) {
    const HostFrame in(4, 3, grey(v));
    const std::vector<uint32_t> got = used.step(in, true, kTrails);
    EXPECT_EQ(got, fresh.step(in, true, kTrails)) << v;
    if (v < 204) {
      EXPECT_EQ(got, std::vector<uint32_t>(12, 0)) << v;
    }
  }
}

// Primed with a frame, a filter of gain 1 at DC outputs that frame from its first step, where
// an unprimed one starts black and fades in.
TEST(CoreStep, PrimeStartsAtTheSteadyState) {
  struct Case {
    const char* name;
    VornelCoefficients c;
  } cases[] = {{"trails", kTrails},
               {"smooth", {0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0}},
               {"identity", vornel_coefficients_default()}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Core primed, plain;
    const HostFrame in(5, 2, grey(125));
    EXPECT_EQ(vornel_prime(primed.my, in.get()), 1);
    for (int n = 0; n < 6; ++n) {
      EXPECT_EQ(primed.step(in, true, k.c), std::vector<uint32_t>(10, grey(125))) << "step " << n;
      const std::vector<uint32_t> unprimed = plain.step(in, true, k.c);
      if (n == 0) {
        EXPECT_EQ(unprimed, std::vector<uint32_t>(10, 0)) << "without priming the first frame is black";
      }
    }
  }
}

// Priming replaces whatever the histories held, recorded or frozen, and a frame of another size
// than the primed one gives a cleared frame, as any size mismatch does.
TEST(CoreStep, PrimeReplacesTheHistories) {
  Core core;
  for (uint32_t v = 0; v < 6; ++v) core.step(HostFrame(3, 3, grey(40 + v)), true, kTrails);
  core.step(HostFrame(3, 3, grey(1)), false, kTrails);
  ASSERT_EQ(vornel_prime(core.my, HostFrame(3, 3, grey(77)).get()), 1);
  EXPECT_EQ(core.step(HostFrame(3, 3, grey(1)), false, kTrails), std::vector<uint32_t>(9, grey(77)))
      << "a frozen step filters the primed frames, not the frozen copy";
  EXPECT_EQ(core.step(HostFrame(2, 3, grey(77)), true, kTrails), std::vector<uint32_t>(6, 0));
  ASSERT_EQ(vornel_prime(core.my, HostFrame(0, 3).get()), 1) << "a frame without pixels primes too";
  EXPECT_EQ(core.step(HostFrame(0, 3), true, kTrails), std::vector<uint32_t>());
}

// A frame too large for a history is refused as a failed copy would be: the prime reports it
// and the next steps output cleared frames rather than filter missing frames.
TEST(CoreStep, PrimeWithAFrameTooLargeReportsIt) {
  Core core;
  uint32_t pixel = grey(3);
  const FrameBufferType huge = {&pixel, 1 << 15, 1 << 15, nullptr, 0};  // 2^30 pixels
  EXPECT_EQ(vornel_prime(core.my, &huge), 0);
  EXPECT_EQ(core.step(HostFrame(2, 2, grey(50)), true, kTrails), std::vector<uint32_t>(4, 0));
}

// A recorded step at a steady size runs in one pass, reading the host's input directly and
// writing the output and both history frames together. The histories must end as the three
// passes leave them: the last four inputs, every bit of each word, and the last four outputs,
// in order; and a host that filters one buffer in place gets the same frames.
TEST(CoreStep, OnePassStepsKeepTheHistoriesOfThreePasses) {
  Core separate, in_place;
  std::mt19937 rng(23);
  const VornelCoefficients c = kGeneral;
  std::vector<std::vector<uint32_t>> inputs, outputs;
  HostFrame shared_out;
  for (int n = 0; n < 12; ++n) {
    std::vector<uint32_t> pixels(7 * 5);
    for (uint32_t& p : pixels) p = static_cast<uint32_t>(rng());
    HostFrame in;
    in.assign(7, 5, pixels);
    outputs.push_back(separate.step(in, true, c));
    inputs.push_back(pixels);
    HostFrame buffer;  // input and output in one buffer
    buffer.assign(7, 5, pixels);
    vornel_step(in_place.my, buffer.get(), buffer.get(), true, &c);
    EXPECT_EQ(buffer.copy(), outputs.back()) << "in place, step " << n;
  }
  for (const Core* core : {&separate, &in_place})
    for (int i = 0; i < 4; ++i) {
      const auto* x = static_cast<const FrameBufferType*>(cbuffer_get_elem(core->my->x_buffer, i));
      const auto* y = static_cast<const FrameBufferType*>(cbuffer_get_elem(core->my->y_buffer, i));
      ASSERT_EQ(x->xsize, 7);
      ASSERT_EQ(y->ysize, 5);
      EXPECT_EQ(std::vector<uint32_t>(x->framebuffer, x->framebuffer + 35), inputs[8 + i]) << "x" << i;
      EXPECT_EQ(std::vector<uint32_t>(y->framebuffer, y->framebuffer + 35), outputs[8 + i]) << "y" << i;
    }
}

// Every history frame keeps its pixels from a 64-byte boundary in its own storage, through
// warm-up, one-pass steps, a size change up and down, a prime and a frozen step, so that the
// vector steps never split a load or store across two cache lines; and the frames hold what
// the three passes would (the one-pass test above checks the values).
TEST(CoreStep, HistoryFramesStartOnACacheLine) {
  Core core;
  std::mt19937 rng(41);
  auto check = [&](const char* when, int w, int h) {
    for (CBuffer* history : {core.my->x_buffer, core.my->y_buffer})
      for (int i = 0; i < cbuffer_num_elems(history); ++i) {
        const auto* f = static_cast<const FrameBufferType*>(cbuffer_get_elem(history, i));
        ASSERT_NE(f, nullptr);
        if (f->xsize != w || f->ysize != h) continue;  // an older frame of another size
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f->framebuffer) % 64, 0u) << when << ", frame " << i;
        EXPECT_GE(f->framebuffer, f->data) << when;
        EXPECT_LE(f->framebuffer + static_cast<size_t>(w) * h, f->data + f->size) << when << ": pixels past the storage";
      }
  };
  const int sizes[][2] = {{37, 3}, {37, 3}, {64, 9}, {5, 1}, {37, 3}};
  for (const auto& size : sizes) {
    for (int n = 0; n < 6; ++n) {
      std::vector<uint32_t> pixels(static_cast<size_t>(size[0]) * size[1]);
      for (uint32_t& p : pixels) p = static_cast<uint32_t>(rng());
      HostFrame in;
      in.assign(size[0], size[1], pixels);
      core.step(in, n != 4, kGeneral);
      check("recorded steps", size[0], size[1]);
    }
    HostFrame still(size[0], size[1], grey(60));
    ASSERT_EQ(vornel_prime(core.my, still.get()), 1);
    check("primed", size[0], size[1]);
  }
}

// The history frames start at different offsets in a page: malloc gives large blocks at one
// offset, and frames all starting there would put a step's streams on the same sets of an
// 8-way L1 cache. A start is one of 64 lines chosen from the storage's page, so 8 frames of
// their own pages take at least 4 different ones (all 8 on one line had they started on their
// first boundary).
TEST(CoreStep, HistoryFramesStartSpreadOverAPage) {
  // glibc's malloc then maps every block of 128 KiB or more on its own, 16 bytes past a page,
  // as it does a process's first large blocks (not only those after a free raised the bar).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Core core;
  const int w = 512, h = 256;  // 512 KiB a frame: pages of its own
  for (int n = 0; n < 5; ++n) {
    HostFrame in(w, h, grey(static_cast<uint32_t>(20 * n)));
    core.step(in, true, kGeneral);
  }
  std::set<uintptr_t> offsets;
  int frames = 0;
  for (CBuffer* history : {core.my->x_buffer, core.my->y_buffer})
    for (int i = 0; i < cbuffer_num_elems(history); ++i) {
      const auto* f = static_cast<const FrameBufferType*>(cbuffer_get_elem(history, i));
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(f->xsize, w);
      offsets.insert(reinterpret_cast<uintptr_t>(f->framebuffer) % 4096);
      ++frames;
    }
  EXPECT_EQ(frames, 8);
  EXPECT_GE(offsets.size(), 4u) << "history frames on " << offsets.size() << " page offsets";
}

}  // namespace
