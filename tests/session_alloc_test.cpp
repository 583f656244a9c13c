// SPDX-License-Identifier: MIT
// The frame session when memory runs out, seen through an interposed malloc: a failed
// allocation anywhere crashes nothing and leaks nothing; a frame is either refused (a negative
// result) or exactly the undisturbed session's frame; after a refusal the session starts
// afresh, and gives exactly what a new session started at that frame gives. A steady stream
// allocates nothing, re-renders included. Both forms: the engine's and keep levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "alloc_hooks.h"
#include "vornel_params.h"
#include "vornel_session.h"

namespace {

using alloc_hooks::Armed;
using alloc_hooks::state;

struct ScriptFrame {
  double time;
  int w, h;
};
// Padded rows (the copies), a repeat (the undo), a new size (a start), the alpha filtered.
const ScriptFrame kScript[] = {{0, 6, 4}, {1, 6, 4}, {2, 6, 4}, {3, 6, 4}, {4, 6, 4}, {4, 6, 4}, {5, 6, 4},
                               {6, 5, 3}, {7, 5, 3}, {7, 5, 3}, {8, 5, 3}, {9, 5, 3}, {10, 5, 3}};
const int kFrames = static_cast<int>(sizeof kScript / sizeof kScript[0]);
const int kPad = 2;

std::vector<uint32_t> input(int n, int w, int h) {
  std::vector<uint32_t> f(static_cast<size_t>(w + kPad) * h, 0xDEADBEEFu);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      f[static_cast<size_t>(y) * (w + kPad) + x] = (static_cast<uint32_t>(n * 37 + x * 11 + y * 5) & 0xFF) << 24 |
                                                   static_cast<uint32_t>(n * 0x030507 + x * 0x0B0D11 + y * 0x131719);
  return f;
}

struct Outcome {
  std::vector<int> results;
  std::vector<std::vector<uint32_t>> outputs;
  long failed = 0, live_after = 0;
};

// The script from frame `first` on, with allocation `fail_at` failing (and every later one
// with fail_after); every session call armed. With guard, the motion guard on and each frame
// filtered in place in packed rows (the guard then keeps the input aside), its rows then put
// where the padded output's are.
Outcome run(int first, long fail_at, bool fail_after, bool keep_levels, bool guard = false) {
  Outcome r;
  alloc_hooks::reset(fail_at, fail_after);
  VornelSettings s;
  vornel_settings_default(&s);
  vornel_setting_parse("trails", &s.coefficients);
  s.alpha = VORNEL_ALPHA_FILTER;
  s.keep_levels = keep_levels;
  s.motion_guard = guard ? 24 : 0;
  VornelSession* session = nullptr;
  int opened;
  {
    Armed armed;
    opened = vornel_session_open(&session, &s);
  }
  for (int n = first; n < kFrames && opened == VORNEL_OK; ++n) {
    const ScriptFrame& f = kScript[n];
    const std::vector<uint32_t> in = input(n, f.w, f.h);
    std::vector<uint32_t> out(in.size(), 0xDEADBEEFu);
    int result;
    if (guard) {
      std::vector<uint32_t> packed;
      for (int y = 0; y < f.h; ++y)
        packed.insert(packed.end(), in.begin() + static_cast<ptrdiff_t>(y) * (f.w + kPad),
                      in.begin() + static_cast<ptrdiff_t>(y) * (f.w + kPad) + f.w);
      {
        Armed armed;
        result = vornel_session_frame(session, f.time, packed.data(), 4 * f.w, packed.data(), 4 * f.w, f.w, f.h);
      }
      for (int y = 0; y < f.h; ++y)
        std::copy(packed.begin() + static_cast<ptrdiff_t>(y) * f.w, packed.begin() + static_cast<ptrdiff_t>(y + 1) * f.w,
                  out.begin() + static_cast<ptrdiff_t>(y) * (f.w + kPad));
    } else {
      Armed armed;
      result =
          vornel_session_frame(session, f.time, in.data(), 4 * (f.w + kPad), out.data(), 4 * (f.w + kPad), f.w, f.h);
    }
    for (int y = 0; y < f.h; ++y)
      for (int x = f.w; x < f.w + kPad; ++x)
        EXPECT_EQ(out[static_cast<size_t>(y) * (f.w + kPad) + x], 0xDEADBEEFu) << "written past a row, frame " << n;
    r.results.push_back(result);
    r.outputs.push_back(out);
  }
  {
    Armed armed;
    vornel_session_close(&session);
  }
  r.failed = state().failed;
  r.live_after = state().live;
  return r;
}

TEST(SessionAllocation, EveryFailedAllocationIsSurvived) {
  for (int form = 0; form < 3; ++form) {
    const bool keep_levels = form == 1, guard = form == 2;
    SCOPED_TRACE(keep_levels ? "keep levels" : guard ? "the motion guard, in place" : "the engine's form");
    // The undisturbed session started at each frame of the script.
    std::vector<Outcome> fresh;
    for (int first = 0; first < kFrames; ++first) {
      fresh.push_back(run(first, 0, false, keep_levels, guard));
      ASSERT_EQ(fresh.back().live_after, 0);
      for (int result : fresh.back().results) ASSERT_GE(result, 0);
    }
    for (bool persistent : {false, true}) {
      long k = 1;
      for (;; ++k) {
        SCOPED_TRACE(testing::Message() << (persistent ? "persistent" : "transient") << " failure at " << k);
        const Outcome r = run(0, k, persistent, keep_levels, guard);
        EXPECT_EQ(r.live_after, 0) << "leak";
        int since = 0;  // the frame the session last started afresh at, after a refusal
        for (size_t n = 0; n < r.results.size(); ++n) {
          if (r.results[n] < 0) {
            EXPECT_EQ(r.results[n], VORNEL_ERROR_MEMORY) << "frame " << n;
            since = static_cast<int>(n) + 1;
            continue;
          }
          EXPECT_EQ(r.outputs[n], fresh[static_cast<size_t>(since)].outputs[n - static_cast<size_t>(since)])
              << "frame " << n << ", afresh from " << since;
        }
        if (!persistent && !r.results.empty()) {
          EXPECT_GE(r.results.back(), 0) << "did not recover";
        }
        if (r.failed == 0) break;
        ASSERT_LT(k, 10000);
      }
      EXPECT_GT(k, 10);
      std::printf("%s failure sweep: %ld runs\n", persistent ? "persistent" : "transient", k);
    }
  }
}

TEST(SessionAllocation, SteadyFramesAndReRendersAllocateNothing) {
  for (bool keep_levels : {false, true}) {
    SCOPED_TRACE(keep_levels ? "keep levels" : "the engine's form");
    VornelSettings s;
    vornel_settings_default(&s);
    vornel_setting_parse("smooth", &s.coefficients);
    s.alpha = VORNEL_ALPHA_FILTER;
    s.keep_levels = keep_levels;
    VornelSession* session = nullptr;
    ASSERT_EQ(vornel_session_open(&session, &s), VORNEL_OK);
    const int w = 16, h = 8;
    for (int n = 0; n < 4; ++n) {
      const std::vector<uint32_t> in = input(n, w, h);
      std::vector<uint32_t> out(in.size());
      ASSERT_GE(vornel_session_frame(session, n, in.data(), 4 * (w + kPad), out.data(), 4 * (w + kPad), w, h), 0);
    }
    const std::vector<uint32_t> in = input(9, w, h);
    std::vector<uint32_t> out(in.size());
    alloc_hooks::reset();
    {
      Armed armed;
      for (int n = 4; n < 12; ++n) {
        ASSERT_GE(vornel_session_frame(session, n, in.data(), 4 * (w + kPad), out.data(), 4 * (w + kPad), w, h), 0);
        ASSERT_EQ(vornel_session_frame(session, n, in.data(), 4 * (w + kPad), out.data(), 4 * (w + kPad), w, h),
                  VORNEL_FRAME_AGAIN);
      }
    }
    EXPECT_EQ(state().allocations, 0);
    vornel_session_close(&session);
  }
}

}  // namespace
