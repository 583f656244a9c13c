// SPDX-License-Identifier: MIT
// The motion guard against a model written from its definition in vornel_guard.h, as a pass and
// through the frame session in both forms of the filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "forced_kernel.h"
#include "guard_model.h"
#include "vornel/vornel_dispatch.h"
#include "vornel/vornel_guard_kernel.h"
#include "vornel_guard.h"
#include "vornel_session.h"

namespace {

// The definition, channel by channel.
uint32_t model(uint32_t x, uint32_t r, int t) { return vornel::test_support::guard_model(x, r, t); }

// Each path the pass takes: one pixel at a time, and each instruction set's groups this CPU
// runs; the name is also what VORNEL_KERNEL forces it with.
struct Path {
  const char* name;
  VornelGuardGroups groups;
};

std::vector<Path> paths() {
  std::vector<Path> list = {{"portable", nullptr}};
  const int cpu = vornel_cpu_isa();
  if (cpu >= VORNEL_ISA_SSE2) list.push_back({"sse2", vornel_guard_groups_for(VORNEL_ISA_SSE2)});
  if (cpu >= VORNEL_ISA_AVX2) list.push_back({"avx2", vornel_guard_groups_for(VORNEL_ISA_AVX2)});
  return list;
}

// The pass over out at `offset` words into a buffer with guard words on both sides, which must
// come back unchanged: the pass writes n pixels and nothing else, from any alignment.
std::vector<uint32_t> apply(const Path& path, const std::vector<uint32_t>& in, const std::vector<uint32_t>& out, int t,
                            size_t offset = 0) {
  const size_t n = out.size(), margin = 9;
  const uint32_t kGuardWord = 0x5eed5eedu;
  std::vector<uint32_t> x(offset + n + margin, 0u), r(offset + n + margin, kGuardWord);
  std::copy(in.begin(), in.end(), x.begin() + static_cast<ptrdiff_t>(offset));
  std::copy(out.begin(), out.end(), r.begin() + static_cast<ptrdiff_t>(offset));
  vornel_guard_apply(path.groups, x.data() + offset, r.data() + offset, n, t);
  for (size_t i = 0; i < offset; ++i) EXPECT_EQ(r[i], kGuardWord) << path.name << ": word " << i << " before the frame";
  for (size_t i = 0; i < margin; ++i)
    EXPECT_EQ(r[offset + n + i], kGuardWord) << path.name << ": word " << i << " after the frame";
  return std::vector<uint32_t>(r.begin() + static_cast<ptrdiff_t>(offset),
                               r.begin() + static_cast<ptrdiff_t>(offset + n));
}

void expect_model(const Path& path, const std::vector<uint32_t>& in, const std::vector<uint32_t>& out, int t,
                  size_t offset = 0) {
  const std::vector<uint32_t> got = apply(path, in, out, t, offset);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], model(in[i], out[i], t))
        << path.name << ": threshold " << t << ", pixel " << i << " of " << got.size() << ", offset " << offset;
}

TEST(Guard, MatchesTheModelOnRandomPixels) {
  for (const Path& path : paths()) {
    std::mt19937 rng(29);
    for (int t : {-1, 0, 1, 2, 24, 100, 127, 128, 254, 255, 256, 1000}) {
      // Every length a vector loop's tails meet, one long frame, and unaligned starts.
      for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 15, 16, 17, 23, 24, 31, 33, 40, 1920 * 3 + 5}) {
        std::vector<uint32_t> in(n), out(n);
        for (size_t i = 0; i < n; ++i) {
          in[i] = static_cast<uint32_t>(rng());
          // Half the pixels near their input, so that both answers occur at every threshold.
          out[i] = (i % 2) ? static_cast<uint32_t>(rng()) : in[i] ^ (static_cast<uint32_t>(rng()) & 0xff1f3f7fu);
        }
        for (size_t offset : {0, 1, 3}) expect_model(path, in, out, t, offset);
      }
    }
  }
}

// Every threshold, each channel of each pixel at T - 1, T or T + 1 from its input, above or
// below it, on a frame whose length leaves a tail for every vector width.
TEST(Guard, EveryThresholdAtAndAroundEachChannelsBoundary) {
  const size_t n = 16 * 5 + 7;
  for (const Path& path : paths()) {
    std::mt19937 rng(256);
    for (int t = 1; t <= 255; ++t) {
      std::vector<uint32_t> in(n), out(n);
      size_t from_input = 0, from_step = 0;
      for (size_t i = 0; i < n; ++i) {
        uint32_t x = static_cast<uint32_t>(rng()) & 0xff000000u, r = static_cast<uint32_t>(rng()) & 0xff000000u;
        for (int c = 0; c < 3; ++c) {
          // A distance that fits in 0..255 (T + 1 does not at 255), a base that leaves room for it.
          int d = t - 1 + static_cast<int>(rng() % 3);
          if (d > 255) d = 255;
          const int base = static_cast<int>(rng() % static_cast<unsigned>(256 - d));
          int xc = base, rc = base + d;
          if (rng() % 2) std::swap(xc, rc);
          x |= static_cast<uint32_t>(xc) << (8 * c);
          r |= static_cast<uint32_t>(rc) << (8 * c);
          (d > t ? from_input : from_step)++;
        }
        in[i] = x, out[i] = r;
      }
      expect_model(path, in, out, t);
      if (t < 255) {
        ASSERT_GT(from_input, 0u) << "threshold " << t;
      }
      ASSERT_GT(from_step, 0u) << "threshold " << t;
    }
  }
}

// Each channel on its own, at the threshold and one past it, both ways round.
TEST(Guard, EachChannelAtTheThresholdAndOnePast) {
  struct Case {
    int t, x, r, want;
  };
  const Case cases[] = {
      {24, 100, 124, 124}, {24, 100, 125, 100}, {24, 124, 100, 100}, {24, 125, 100, 125},
      {1, 7, 8, 8},        {1, 7, 9, 7},        {255, 0, 255, 255},  {254, 0, 255, 0},
      {254, 255, 0, 255},  {24, 0, 0, 0},       {24, 255, 255, 255},
  };
  for (const Path& path : paths()) {
    for (const Case& k : cases) {
      for (int c = 0; c < 3; ++c) {
        const int shift = 8 * c;
        // The other channels 128 apart, so that a channel deciding for its neighbour shows: they
        // take the input's 0 below a threshold of 128 and keep the step's 128 from there on.
        const uint32_t other = 0x00ffffffu & ~(255u << shift);
        const uint32_t x = (static_cast<uint32_t>(k.x) << shift) | 0x5a000000u;
        const uint32_t r = (static_cast<uint32_t>(k.r) << shift) | (0x00808080u & other) | 0xa5000000u;
        // The pixel at each position of a group of eight and in the tail after it.
        for (size_t at = 0; at < 11; ++at) {
          std::vector<uint32_t> in(11, x), out(11, r);
          const uint32_t got = apply(path, in, out, k.t)[at];
          EXPECT_EQ((got >> shift) & 255u, static_cast<uint32_t>(k.want))
              << path.name << ": threshold " << k.t << ", x " << k.x << ", r " << k.r << ", channel " << c << ", pixel "
              << at;
          EXPECT_EQ(got & other, k.t < 128 ? 0u : 0x00808080u & other) << "the other channels decide for themselves";
          EXPECT_EQ(got >> 24, 0xa5u) << "bits 24-31 are the step's";
        }
      }
    }
  }
}

TEST(Guard, OneBufferIsItself) {
  for (const Path& path : paths()) {
    std::mt19937 rng(3);
    std::vector<uint32_t> f(1000 + 3);
    for (uint32_t& p : f) p = static_cast<uint32_t>(rng());
    const std::vector<uint32_t> before = f;
    for (int t : {1, 24, 255}) vornel_guard_apply(path.groups, f.data() + 1, f.data() + 1, f.size() - 1, t);
    EXPECT_EQ(f, before) << path.name;
  }
}

// VORNEL_KERNEL forces the pass's path as it forces the step's; unset, the CPU's widest.
TEST(Guard, TheDispatchTakesTheForcedPath) {
  const std::vector<Path> all = paths();
  for (const Path& path : all) {
    ForcedPath forced(path.name);
    EXPECT_EQ(vornel_guard_groups(), path.groups) << path.name;
  }
  {
    ForcedPath forced("avx2-double");
    EXPECT_EQ(vornel_guard_groups(), all.back().groups) << "the double steps' forcing leaves the pass the widest";
  }
  ForcedPath unset("");
  EXPECT_EQ(vornel_guard_groups(), all.back().groups);
}

TEST(GuardSettings, OffByDefault) {
  VornelSettings s;
  vornel_settings_default(&s);
  EXPECT_EQ(s.motion_guard, VORNEL_GUARD_OFF);
}

// Frames through two sessions, one without the guard and one with it: every guarded frame is
// the model's guard of its input over the unguarded frame (so the histories are the same with
// and without it), its alpha the input's, on separate, shared and padded buffers, in the engine's
// form and the keep-levels form, through a freeze and a frame asked for again, on each path the
// pass can be forced to.
TEST(GuardSession, EveryFrameIsTheModelsGuardOfTheUnguardedFrame) {
  const int w = 37, h = 5;
  enum Layout { kSeparate, kShared, kPadded };
  for (const Path& path : paths())
    for (int keep_levels : {0, 1}) {
      for (int t : {1, 24, 200}) {
        for (Layout layout : {kSeparate, kShared, kPadded}) {
          ForcedPath forced(path.name);
          SCOPED_TRACE(std::string(path.name) + ", " + (keep_levels ? "keep levels" : "engine") + ", threshold " +
                       std::to_string(t) + ", layout " + std::to_string(layout));
          VornelSettings plain;
          vornel_settings_default(&plain);
          plain.coefficients = {0.25, 0, 0, 0, 1, -0.75, 0, 0};
          plain.keep_levels = keep_levels;
          VornelSettings guarded = plain;
          guarded.motion_guard = t;
          VornelSession *a = nullptr, *b = nullptr;
          ASSERT_EQ(vornel_session_open(&a, &plain), VORNEL_OK);
          ASSERT_EQ(vornel_session_open(&b, &guarded), VORNEL_OK);
          std::mt19937 rng(static_cast<unsigned>(7 + t + 3 * layout + 100 * keep_levels));
          const int pad = layout == kPadded ? 3 : 0;
          const size_t row = static_cast<size_t>(w + pad);
          size_t from_input = 0, from_step = 0;
          std::vector<uint32_t> in;
          for (int frame = 0; frame < 12; ++frame) {
            // The frame at 6 asked for again; a freeze from 8 on.
            const double time = frame == 7 ? 6 : frame;
            if (frame == 8) {
              plain.record = guarded.record = 0;
              ASSERT_EQ(vornel_session_set(a, &plain), VORNEL_OK);
              ASSERT_EQ(vornel_session_set(b, &guarded), VORNEL_OK);
            }
            if (frame != 7) {
              in.assign(row * h, 0xdeadbeefu);
              for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) in[y * row + x] = static_cast<uint32_t>(rng());
            }
            std::vector<uint32_t> out_a(row * h, 0), out_b(row * h, 0);
            const ptrdiff_t stride = static_cast<ptrdiff_t>(4 * row);
            ASSERT_GE(vornel_session_frame(a, time, in.data(), stride, out_a.data(), stride, w, h), 0);
            if (layout == kShared) {
              out_b = in;
              ASSERT_GE(vornel_session_frame(b, time, out_b.data(), stride, out_b.data(), stride, w, h), 0);
            } else {
              ASSERT_GE(vornel_session_frame(b, time, in.data(), stride, out_b.data(), stride, w, h), 0);
            }
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) {
                const size_t i = y * row + x;
                const uint32_t want = (model(in[i], out_a[i] & 0x00ffffffu, t) & 0x00ffffffu) | (in[i] & 0xff000000u);
                ASSERT_EQ(out_b[i], want) << "frame " << frame << ", pixel " << x << "," << y;
                ((out_b[i] & 0x00ffffffu) == (out_a[i] & 0x00ffffffu) ? from_step : from_input)++;
              }
            for (int y = 0; y < h && pad > 0; ++y)
              for (int x = w; x < w + pad; ++x) ASSERT_EQ(out_b[y * row + x], 0u) << "the padding is not written";
          }
          EXPECT_GT(from_input, 0u);
          EXPECT_GT(from_step, 0u);
          vornel_session_close(&a);
          vornel_session_close(&b);
        }
      }
    }
}

}  // namespace
