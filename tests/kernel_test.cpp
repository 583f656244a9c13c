// SPDX-License-Identifier: MIT
// Every kernel against the reference kernel, pixel for pixel: random frames, coefficients on
// the widget grid and continuous, divisors near and at zero, values that are not finite, every
// tail length, and a large frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vornel/vornel.h"
#include "vornel/vornel_dispatch.h"
#include "vornel/vornel_kernel.h"
#include "vornel/vornel_kernel_integer.h"
#include "vornel/vornel_kernel_pieces.h"
#include "vornel/vornel_step.h"
#include "forced_kernel.h"

namespace {

struct NamedKernel {
  const char* name;
  VornelKernel kernel;
  VornelFusedKernel fused;
  bool available;
};

std::vector<NamedKernel> kernels() {
  std::vector<NamedKernel> list = {{"portable", vornel_kernel_portable, vornel_kernel_portable_fused, true}};
#if defined(VORNEL_HAVE_X86_KERNELS)
  __builtin_cpu_init();
  list.push_back({"sse2", vornel_kernel_sse2, vornel_kernel_sse2_fused, __builtin_cpu_supports("sse2") != 0});
  list.push_back({"avx2", vornel_kernel_avx2, vornel_kernel_avx2_fused, __builtin_cpu_supports("avx2") != 0});
#endif
  return list;
}

// The dispatch table of the widest instruction set this CPU runs, exact steps included: the
// groups the integer steps take in the module.
VornelDispatch widest_table() {
  VornelDispatch d;
  vornel_dispatch_fill(&d, VORNEL_ISA_AVX2, 1);
  return d;
}

// Seven random frames of n pixels, bits 24-31 random too.
struct Frames {
  std::vector<uint32_t> f[7];
  Frames(size_t n, std::mt19937& rng) {
    for (auto& v : f) {
      v.resize(n);
      for (auto& p : v) p = static_cast<uint32_t>(rng());
    }
  }
  // Frames of one channel value everywhere, so that sums land on chosen values.
  Frames(size_t n, uint32_t value) {
    for (auto& v : f) v.assign(n, value * 0x010101u);
  }
  VornelHistory history() const {
    return {f[0].data(), f[1].data(), f[2].data(), f[3].data(), f[4].data(), f[5].data(), f[6].data()};
  }
};

struct Coefficients {
  double a[4], b[4];
  VornelKernelCoefficients prepared() const {
    const VornelCoefficients c = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
    return vornel_prepare_coefficients(&c);
  }
};

// Runs the kernel, its fused form and the reference on the same frames; reports the first
// differing pixel. The fused form must give the same output and copy x3 and the output, every
// bit, into its two copies, writing nothing past n pixels anywhere.
::testing::AssertionResult same_as_reference(const NamedKernel& kernel, const Frames& frames, const Coefficients& c) {
  const size_t n = frames.f[0].size();
  const VornelHistory h = frames.history();
  const VornelKernelCoefficients k = c.prepared();
  std::vector<uint32_t> want(n + 1, 0xDEADBEEFu), got(n + 1, 0xDEADBEEFu);
  vornel_kernel_reference(want.data(), &h, n, &k);
  kernel.kernel(got.data(), &h, n, &k);
  std::vector<uint32_t> fused(n + 1, 0xDEADBEEFu), x_copy(n + 1, 0xDEADBEEFu), y_copy(n + 1, 0xDEADBEEFu);
  kernel.fused(fused.data(), &h, n, &k, x_copy.data(), y_copy.data());
  auto describe = [&](const char* what, size_t p, uint32_t g, uint32_t w) {
    return ::testing::AssertionFailure()
           << kernel.name << " " << what << " pixel " << p << " of " << n << ": 0x" << std::hex << g << " != 0x" << w
           << std::dec << " with a = " << c.a[0] << ' ' << c.a[1] << ' ' << c.a[2] << ' ' << c.a[3]
           << ", b = " << c.b[0] << ' ' << c.b[1] << ' ' << c.b[2] << ' ' << c.b[3];
  };
  for (const auto* v : {&got, &fused, &x_copy, &y_copy})
    if ((*v)[n] != 0xDEADBEEFu) return ::testing::AssertionFailure() << kernel.name << " wrote past " << n << " pixels";
  for (size_t p = 0; p < n; ++p) {
    if (got[p] != want[p]) return describe("", p, got[p], want[p]);
    if (fused[p] != want[p]) return describe("fused", p, fused[p], want[p]);
    if (y_copy[p] != want[p]) return describe("fused output copy", p, y_copy[p], want[p]);
    if (x_copy[p] != frames.f[3][p]) return describe("fused input copy", p, x_copy[p], frames.f[3][p]);
  }
  return ::testing::AssertionSuccess();
}

class Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const NamedKernel& k : kernels())
      if (k.available) available.push_back(k);
  }
  std::vector<NamedKernel> available;
  std::mt19937 rng{20261222};
  double grid() { return static_cast<int>(rng() % 2001) / 100.0 - 10.0; }  // -10..10 in steps of 0.01
  double continuous() { return std::uniform_real_distribution<double>(-10.0, 10.0)(rng); }
};

// The table a filter state gets: filled from the portable code up to the widest instruction
// set the CPU has, with the exact steps; VORNEL_KERNEL caps it at a lower set, or leaves the
// exact steps out, and never raises it past the CPU; anything else it says is the CPU's choice.
TEST_F(Kernels, TheDispatchTableTakesTheWidestKernelsOrWhatTheEnvironmentForces) {
  const VornelKernel by_isa[] = {vornel_kernel_portable,
#if defined(VORNEL_HAVE_X86_KERNELS)
                                 vornel_kernel_sse2, vornel_kernel_avx2
#endif
  };
  const int cpu = vornel_cpu_isa();
  ASSERT_EQ(by_isa[cpu], available.back().kernel) << "the widest instruction set the CPU runs";
  const struct {
    const char* value;  // null: unset
    int isa;
    bool exact_steps;
  } cases[] = {
      {nullptr, cpu, true},
      {"", cpu, true},
      {"portable", VORNEL_ISA_PORTABLE, true},
      {"portable-double", VORNEL_ISA_PORTABLE, false},
      {"sse2", std::min(cpu, static_cast<int>(VORNEL_ISA_SSE2)), true},
      {"sse2-double", std::min(cpu, static_cast<int>(VORNEL_ISA_SSE2)), false},
      {"avx2", cpu, true},
      {"avx2-double", cpu, false},
      {"avx512", cpu, true},
      {"sse2-", cpu, true},
      {"double", cpu, true},
      {"AVX2", cpu, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    const ForcedPath forced(c.value);
    MyInstance* my = construct();
    ASSERT_NE(my, nullptr);
    const VornelDispatch& d = my->dispatch;
    EXPECT_EQ(d.isa, c.isa);
    EXPECT_EQ(d.exact_steps != 0, c.exact_steps);
    EXPECT_EQ(d.step, by_isa[c.isa]);
    EXPECT_EQ(d.piece_groups != nullptr, c.isa > VORNEL_ISA_PORTABLE) << "no piece step without vectors";
    // What the table takes for a general set, trails and a set no integer step takes.
    const VornelCoefficients general = {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05};
    const VornelCoefficients trails = {0.25, 0, 0, 0, 1, -0.75, 0, 0};
    const VornelCoefficients longtrails = {0.1, 0, 0, 0, 1, -0.9, 0, 0};
    VornelIntegerWeights w;
    VornelPieceWeights pw;
    const VornelKernelCoefficients kg = vornel_prepare_coefficients(&general), kt = vornel_prepare_coefficients(&trails),
                                   kl = vornel_prepare_coefficients(&longtrails);
    EXPECT_EQ(vornel_dispatch_step(&d, &kg, &w, &pw),
              !c.exact_steps ? VORNEL_STEP_DOUBLE : c.isa > VORNEL_ISA_PORTABLE ? VORNEL_STEP_PIECES : VORNEL_STEP_DOUBLE);
    EXPECT_EQ(vornel_dispatch_step(&d, &kt, &w, &pw), c.exact_steps ? VORNEL_STEP_SIXTEEN_BIT : VORNEL_STEP_DOUBLE);
    EXPECT_EQ(vornel_dispatch_step(&d, &kl, &w, &pw),
              !c.exact_steps ? VORNEL_STEP_DOUBLE : c.isa > VORNEL_ISA_PORTABLE ? VORNEL_STEP_PIECES : VORNEL_STEP_DOUBLE)
        << "first order: the piece step's groups of two frames";
    if (vornel_dispatch_step(&d, &kl, &w, &pw) == VORNEL_STEP_PIECES) {
      EXPECT_TRUE(pw.first_order);
    }
    destruct(my);
  }
}

TEST_F(Kernels, EveryTailLengthOnGridCoefficients) {
  for (size_t n = 1; n <= 67; ++n) {
    const Frames frames(n, rng);
    for (int trial = 0; trial < 20; ++trial) {
      Coefficients c;
      for (int i = 0; i < 4; ++i) c.a[i] = grid(), c.b[i] = grid();
      for (const NamedKernel& k : available) ASSERT_TRUE(same_as_reference(k, frames, c));
    }
  }
}

TEST_F(Kernels, ContinuousCoefficients) {
  const Frames frames(1031, rng);
  for (int trial = 0; trial < 400; ++trial) {
    Coefficients c;
    for (int i = 0; i < 4; ++i) c.a[i] = continuous(), c.b[i] = continuous();
    for (const NamedKernel& k : available) ASSERT_TRUE(same_as_reference(k, frames, c));
  }
}

TEST_F(Kernels, DivisorsNearAndAtZeroAndValuesNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double divisors[] = {0.0, -0.0, 1e-3, -1e-3, 1e-7, -1e-7, 1e-30, 1e-50, 1e-300, 0.01, -0.01, inf, -inf, nan};
  const double specials[] = {0.0, -0.0, inf, -inf, nan, 1e30, -1e30, 1e300, 1e-45, 3.4e38, 0.5, -0.5};
  const Frames frames(263, rng);
  for (double b0 : divisors)
    for (int trial = 0; trial < 40; ++trial) {
      Coefficients c;
      for (int i = 0; i < 4; ++i) c.a[i] = grid(), c.b[i] = grid();
      c.b[0] = b0;
      if (trial % 2) c.a[trial % 4] = specials[rng() % std::size(specials)];
      if (trial % 3 == 0) c.b[1 + trial % 3] = specials[rng() % std::size(specials)];
      for (const NamedKernel& k : available) ASSERT_TRUE(same_as_reference(k, frames, c));
    }
}

// Sums that land exactly on 0, 255, and just beside them, and zero sums times an infinite
// reciprocal: where clamping, rounding to single precision and truncation decide.
TEST_F(Kernels, SumsOnTheClampAndTruncationEdges) {
  const Coefficients cases[] = {
      {{1, 0, 0, 0}, {1, 0, 0, 0}},   {{1, 0, 0, 0}, {0, 0, 0, 0}},         {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{1, -1, 0, 0}, {0, 0, 0, 0}},  {{1, 0, 0, 0}, {1, 1, 0, 0}},         {{0.53, 0, 0, 0}, {1, 0, 0, 0}},
      {{1, 0, 0, 0}, {0.1, 0, 0, 0}}, {{1.0000001, 0, 0, 0}, {1, 0, 0, 0}}, {{0.9999999, 0, 0, 0}, {1, 0, 0, 0}},
      {{-1, 0, 0, 0}, {-1, 0, 0, 0}}, {{0, 0, 0, 0}, {-0.0, 1, 1, 1}},      {{2, 0, 0, 0}, {2, 0, 0, 0}},
  };
  for (uint32_t value : {0u, 1u, 100u, 127u, 128u, 254u, 255u}) {
    const Frames frames(37, value);
    for (const Coefficients& c : cases)
      for (const NamedKernel& k : available) ASSERT_TRUE(same_as_reference(k, frames, c)) << "value " << value;
  }
}

// Every pattern of zero weights (a0..a3, b1..b3), zeros of both signs: the kernels leave out
// the frames of zero weights where whole frames drop out, and must still agree exactly.
TEST_F(Kernels, EveryPatternOfZeroCoefficients) {
  const Frames frames(77, rng);
  for (int mask = 0; mask < 128; ++mask)
    for (int trial = 0; trial < 6; ++trial) {
      Coefficients c;
      for (int i = 0; i < 4; ++i) c.a[i] = grid(), c.b[i] = grid();
      if (trial == 5) c.b[0] = 0;
      double* weights[7] = {&c.a[0], &c.a[1], &c.a[2], &c.a[3], &c.b[1], &c.b[2], &c.b[3]};
      for (int i = 0; i < 7; ++i)
        if (mask & (1 << i)) *weights[i] = (trial + i) % 2 ? -0.0 : 0.0;
      for (const NamedKernel& k : available) ASSERT_TRUE(same_as_reference(k, frames, c)) << "zero mask " << mask;
    }
}

TEST_F(Kernels, LargeFrame) {
  const Frames frames(1920 * 1080, rng);
  for (int trial = 0; trial < 3; ++trial) {
    Coefficients c;
    for (int i = 0; i < 4; ++i) c.a[i] = continuous() / 4, c.b[i] = continuous() / 4;
    c.b[0] = 1 + trial;
    for (const NamedKernel& k : available) ASSERT_TRUE(same_as_reference(k, frames, c));
  }
}

// The kernels read the frames at any alignment.
TEST_F(Kernels, UnalignedFrames) {
  const Frames frames(203, rng);
  Coefficients c = {{0.25, 0.25, 0.25, 0.25}, {1, -0.5, 0.25, -0.125}};
  for (size_t offset = 1; offset < 4; ++offset) {
    const VornelHistory whole = frames.history();
    const VornelHistory h = vornel_history_at(&whole, offset);
    const VornelKernelCoefficients k = c.prepared();
    std::vector<uint32_t> want(203), got(203);
    vornel_kernel_reference(want.data() + offset, &h, 200 - offset, &k);
    for (const NamedKernel& kernel : available) {
      kernel.kernel(got.data() + offset, &h, 200 - offset, &k);
      EXPECT_EQ(got, want) << kernel.name << " at offset " << offset;
    }
  }
}

// The fused form with the output in place of x3 (a host that filters a buffer in place): every
// pixel of x3 is read before it is written, so the output and the copies are as with two
// buffers, at every tail length and offset.
TEST_F(Kernels, FusedInPlace) {
  const Coefficients sets[] = {{{0.3, 0.2, 0.1, 0.05}, {1.0, -0.2, 0.1, -0.05}},
                               {{0.3, 0.2, 0.1, 0.05}, {1.2, -0.2, 0.1, -0.05}},
                               {{0.25, 0.25, 0.25, 0.25}, {1.2, -0.1, -0.05, 0.02}},
                               {{0.25, 0, 0, 0}, {1, -0.75, 0, 0}},
                               {{0.25, 0.25, 0.25, 0.25}, {1, 0, 0, 0}}};
  for (size_t n = 1; n <= 41; n += 4)
    for (size_t offset = 0; offset < 3; ++offset)
      for (const Coefficients& c : sets) {
        Frames frames(n + offset, rng);
        const VornelHistory whole = frames.history();
        const VornelHistory h = vornel_history_at(&whole, offset);
        const VornelKernelCoefficients k = c.prepared();
        std::vector<uint32_t> want(n), x_want(frames.f[3].begin() + static_cast<long>(offset), frames.f[3].end());
        vornel_kernel_reference(want.data(), &h, n, &k);
        for (const NamedKernel& kernel : available) {
          std::vector<uint32_t> buffer = frames.f[3];  // x3, and the output
          VornelHistory in_place = h;
          in_place.x3 = buffer.data() + offset;
          std::vector<uint32_t> x_copy(n), y_copy(n);
          kernel.fused(buffer.data() + offset, &in_place, n, &k, x_copy.data(), y_copy.data());
          EXPECT_EQ(std::vector<uint32_t>(buffer.begin() + static_cast<long>(offset), buffer.end()), want)
              << kernel.name << " n " << n << " offset " << offset;
          EXPECT_EQ(y_copy, want) << kernel.name;
          EXPECT_EQ(x_copy, x_want) << kernel.name;
        }
      }
}

#if defined(VORNEL_HAVE_X86_KERNELS)
// A step's vector groups (frames x0, x1, x2, x3, y1, y2, y3), which return how many pixels
// they covered.
template <class Weights>
using Groups = size_t (*)(uint_32* out, const uint_32* const* f, size_t count, const Weights* w, uint_32* x_copy,
                          uint_32* y_copy);

// Each instruction set's groups on their own (the steps take the widest the CPU has): they
// cover all but fewer than a group of pixels, give the reference's output and the input's copy
// there, and write nothing past what they cover.
template <class Weights>
::testing::AssertionResult groups_match(Groups<Weights> sse2, Groups<Weights> avx2, const VornelHistory& h, size_t n,
                                        const Weights& w, const std::vector<uint32_t>& want,
                                        const std::vector<uint32_t>& input) {
  const uint_32* const f[7] = {h.x0, h.x1, h.x2, h.x3, h.y1, h.y2, h.y3};
  for (Groups<Weights> groups : {sse2, avx2}) {
    if (groups == avx2 && !__builtin_cpu_supports("avx2")) continue;
    const char* name = groups == sse2 ? "SSE2" : "AVX2";
    std::vector<uint32_t> part(n, 0xDEADBEEFu), xc(n, 0xDEADBEEFu), yc(n, 0xDEADBEEFu);
    const size_t covered = groups(part.data(), f, n, &w, xc.data(), yc.data());
    if (n - covered >= (groups == sse2 ? 4u : 8u))
      return ::testing::AssertionFailure() << name << " groups covered " << covered << " of " << n << " pixels";
    for (size_t p = 0; p < n; ++p) {
      const bool in = p < covered;
      if (part[p] != (in ? want[p] : 0xDEADBEEFu) || yc[p] != (in ? want[p] : 0xDEADBEEFu) ||
          xc[p] != (in ? input[p] : 0xDEADBEEFu))
        return ::testing::AssertionFailure() << name << " groups, pixel " << p << " of " << n << ": 0x" << std::hex
                                             << part[p] << " (copies 0x" << yc[p] << ", 0x" << xc[p] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}
#endif

// Which coefficient sets the exact integer step takes: small dyadic weights and b0 a power of
// two, within the bound that keeps every sum in 16 bits; everything else stays with the double
// kernels.
TEST(IntegerTier, TakesExactlyTheSetsItCanDoExactly) {
  const struct {
    const char* name;
    Coefficients c;
    bool taken;
  } cases[] = {
      {"identity", {{1, 0, 0, 0}, {1, 0, 0, 0}}, true},
      {"trails", {{0.25, 0, 0, 0}, {1, -0.75, 0, 0}}, true},
      {"smooth", {{0.25, 0.25, 0.25, 0.25}, {1, 0, 0, 0}}, true},
      {"motion", {{4, -4, 0, 0}, {1, 0, 0, 0}}, true},
      {"b0 negative", {{0.5, 0, 0, 0}, {-1, 0.5, 0, 0}}, true},
      {"b0 a half", {{1, 0, 0, 0}, {0.5, 0, 0, 0}}, true},
      {"all zero", {{0, 0, 0, 0}, {1, 0, 0, 0}}, true},
      {"at the bound", {{1, 127, 0, 0}, {1, 0, 0, 0}}, true},
      {"past the bound", {{1, 128, 0, 0}, {1, 0, 0, 0}}, false},
      {"past the bound with a left shift", {{1, 127, 0, 0}, {0.5, 0, 0, 0}}, false},
      {"longtrails", {{0.1, 0, 0, 0}, {1, -0.9, 0, 0}}, false},
      {"echo", {{0.6, 0, 0, 0.4}, {1, 0, 0, 0}}, false},
      {"b0 not a power of two", {{0.25, 0, 0, 0}, {1.2, -0.75, 0, 0}}, false},
      {"b0 zero", {{1, 0, 0, 0}, {0, 0, 0, 0}}, false},
      {"b0 tiny", {{1, 0, 0, 0}, {std::ldexp(1.0, -30), 0, 0, 0}}, false},
      {"not finite", {{INFINITY, 0, 0, 0}, {1, 0, 0, 0}}, false},
      {"not a number", {{1, 0, 0, 0}, {1, NAN, 0, 0}}, false},
  };
  for (const auto& c : cases) {
    const VornelKernelCoefficients k = c.c.prepared();
    VornelIntegerWeights w;
    EXPECT_EQ(vornel_integer_weights(&k, &w) == 1, c.taken) << c.name;
  }
}

// The integer step, plain and fused, against the reference on random frames, for random sets
// of dyadic weights that it takes, at every tail length and in place.
TEST(IntegerTier, BitIdenticalToTheReference) {
  const VornelDispatch widest = widest_table();
  std::mt19937 rng(77);
  int taken = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    Coefficients c;
    const int e = static_cast<int>(rng() % 9) - 6;
    for (int i = 0; i < 4; ++i) {
      c.a[i] = rng() % 3 ? std::ldexp(static_cast<int>(rng() % 17) - 8, e) : 0;
      c.b[i] = rng() % 3 ? std::ldexp(static_cast<int>(rng() % 17) - 8, e) : 0;
    }
    c.b[0] = (rng() % 2 ? 1 : -1) * std::ldexp(1.0, static_cast<int>(rng() % 7) - 3);
    const VornelKernelCoefficients k = c.prepared();
    VornelIntegerWeights w;
    if (!vornel_integer_weights(&k, &w)) continue;
    ++taken;
    const size_t n = 1 + rng() % 67;
    Frames frames(n, rng);
    const VornelHistory h = frames.history();
    std::vector<uint32_t> want(n), got(n + 1, 0xDEADBEEFu), x_copy(n + 1, 0xDEADBEEFu), y_copy(n + 1, 0xDEADBEEFu);
    vornel_kernel_reference(want.data(), &h, n, &k);
    vornel_kernel_integer(got.data(), &h, n, &w, nullptr, nullptr, widest.integer_groups);
    ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end() - 1), want) << "trial " << trial;
    ASSERT_EQ(got[n], 0xDEADBEEFu);
    std::vector<uint32_t> buffer = frames.f[3];  // fused, in place
    VornelHistory in_place = h;
    in_place.x3 = buffer.data();
    vornel_kernel_integer(buffer.data(), &in_place, n, &w, x_copy.data(), y_copy.data(), widest.integer_groups);
    std::vector<uint32_t> one_at_a_time(n);  // the portable table's form: no groups
    vornel_kernel_integer(one_at_a_time.data(), &h, n, &w, nullptr, nullptr, nullptr);
    ASSERT_EQ(one_at_a_time, want) << "one pixel at a time, trial " << trial;
    ASSERT_EQ(buffer, want) << "in place, trial " << trial;
    ASSERT_EQ(std::vector<uint32_t>(y_copy.begin(), y_copy.end() - 1), want);
    ASSERT_EQ(std::vector<uint32_t>(x_copy.begin(), x_copy.end() - 1), frames.f[3]);
    ASSERT_EQ(x_copy[n], 0xDEADBEEFu);
#if defined(VORNEL_HAVE_X86_KERNELS)
    ASSERT_TRUE(groups_match(vornel_integer_groups_sse2, vornel_integer_groups_avx2, h, n, w, want, frames.f[3]))
        << "trial " << trial;
#endif
  }
  EXPECT_GT(taken, 500) << "the trials hardly reached the integer step";
}

}  // namespace

namespace {

// Which coefficient sets the general integer step takes: finite weights whose exact sum stays
// within 2^53 and a reciprocal of b0 that scales exactly; b0 need not be a power of two. The
// table also shows the coefficients prepared in single precision where the preparation is
// inlined: the grid sets are refused when b2 or b3 arrive unrounded.
TEST(PiecesTier, TakesExactlyTheSetsItCanDoExactly) {
  const double tiny = std::ldexp(1.0, -24), big = std::ldexp(1.0, 20);
  const struct {
    const char* name;
    Coefficients c;
    int pieces;  // 0: refused
  } cases[] = {
      {"grid", {{0.37, -1.21, 2.05, 0.13}, {1, -0.53, 0.27, -0.09}}, 2},
      {"b0 = 1.2", {{0.55, 0.31, -0.2, 0.07}, {1.2, -0.41, 0.12, 0.03}}, 2},
      {"round weights, b0 = 1.2", {{0.25, 0.25, 0.25, 0.25}, {1.2, -0.1, -0.05, 0.02}}, 2},
      {"low-pass", {{0.0180989, 0.0542968, 0.0542968, 0.0180989}, {1, -1.76004, 1.18289, -0.278059}}, 2},
      {"small dyadic weights, b0 = 3", {{0.25, 0, 0, 0}, {3, -0.75, 0, 0}}, 1},
      {"longtrails", {{0.1, 0, 0, 0}, {1, -0.9, 0, 0}}, 2},
      {"a wide spread of exponents", {{0.01, 0, 0, 0}, {1, -9.99, 0, 0}}, 3},
      {"b0 tiny", {{1, 0, 0, 0}, {std::ldexp(1.0, -30), 0.5, 0, 0}}, 1},
      {"b0 the smallest normal float", {{0.37, 0, 0, 0}, {1.17549435e-38, 0, 0, 0}}, 2},
      {"b0 negative", {{0.37, 0.2, 0, 0}, {-1.7, 0.5, 0, 0}}, 2},
      {"all zero", {{0, 0, 0, 0}, {1.2, 0, 0, 0}}, 1},
      {"at the bound of 2^53", {{tiny, big, big, std::ldexp(1.0, 13)}, {1, 0, 0, 0}}, 3},
      {"just past it", {{tiny, big, big, std::ldexp(3.0, 12)}, {1, 0, 0, 0}}, 0},
      {"a weight of 2^45", {{tiny, std::ldexp(1.0, 21), 0, 0}, {1, 0, 0, 0}}, 0},
      {"b0 zero", {{1, 0, 0, 0}, {0, 0.5, 0, 0}}, 0},
      {"b0 a subnormal float", {{1, 0, 0, 0}, {1e-40, 0, 0, 0}}, 1},
      {"not finite", {{INFINITY, 0, 0, 0}, {1, 0, 0, 0}}, 0},
      {"not a number", {{1, 0, 0, 0}, {1, NAN, 0, 0}}, 0},
  };
  for (const auto& c : cases) {
    const VornelKernelCoefficients k = c.c.prepared();
    VornelPieceWeights w;
    const int taken = vornel_piece_weights(&k, &w);
    EXPECT_EQ(taken ? w.pieces : 0, c.pieces) << c.name;
  }
  // The last stage in single precision: b0 a power of two, |S| below 2^39, R a normal float.
  const struct {
    const char* name;
    Coefficients c;
    bool single;
  } stages[] = {
      {"grid, b0 = 1", {{0.37, -1.21, 2.05, 0.13}, {1, -0.53, 0.27, -0.09}}, true},
      {"low-pass", {{0.0180989, 0.0542968, 0.0542968, 0.0180989}, {1, -1.76004, 1.18289, -0.278059}}, true},
      {"b0 = -4", {{0.37, 0.2, 0, 0}, {-4, 0.5, 0, 0}}, true},
      {"b0 = 1.2", {{0.55, 0.31, -0.2, 0.07}, {1.2, -0.41, 0.12, 0.03}}, false},
      {"round weights, b0 = 1.2", {{0.25, 0.25, 0.25, 0.25}, {1.2, -0.1, -0.05, 0.02}}, false},
      {"a sum past 2^39", {{tiny, std::ldexp(1.0, 9), 0, 0}, {1, 0, 0, 0}}, false},
      {"a sum just within it", {{tiny, std::ldexp(1.0, 6), 0, 0}, {1, 0, 0, 0}}, true},
      {"R below the normal floats", {{std::ldexp(1.0, -100), 0, 0, 0}, {std::ldexp(1.0, 30), 0, 0, 0}}, false},
  };
  for (const auto& c : stages) {
    const VornelKernelCoefficients k = c.c.prepared();
    VornelPieceWeights w;
    ASSERT_TRUE(vornel_piece_weights(&k, &w)) << c.name;
    EXPECT_EQ(w.single != 0, c.single) << c.name;
  }
  // Float sums: single precision with one or two pieces whose sums over channel values are all
  // floats exactly, the low pieces' signs chosen to balance them; each set's pieces still make
  // its weights.
  const double full = 32767.0 / 32768.0;
  const struct {
    const char* name;
    Coefficients c;
    bool float_sums;
  } sums[] = {
      {"general", {{0.3, 0.2, 0.1, 0.05}, {1, -0.2, 0.1, -0.05}}, true},
      {"low-pass", {{0.0180989, 0.0542968, 0.0542968, 0.0180989}, {1, -1.76004, 1.18289, -0.278059}}, true},
      {"grid, b0 = 1", {{0.37, -1.21, 2.05, 0.13}, {1, -0.53, 0.27, -0.09}}, true},
      {"first order, b0 = 4", {{0.2, 0, 0, 0}, {4, -0.8, 0, 0}}, true},
      {"one piece, small", {{0.25, 0.25, 0.25, 0.25}, {1, -0.5, 0, 0}}, true},
      {"one piece, 255 P past 2^24", {{full, full, full, full}, {1, 0, 0, 0}}, false},
      {"three pieces", {{std::ldexp(1.0, -32), 0.3, 0, 0}, {1, 0, 0, 0}}, false},
      {"b0 = 1.2", {{0.3, 0.2, 0.1, 0.05}, {1.2, -0.2, 0.1, -0.05}}, false},
  };
  for (const auto& c : sums) {
    SCOPED_TRACE(c.name);
    const VornelKernelCoefficients k = c.c.prepared();
    VornelPieceWeights w;
    ASSERT_TRUE(vornel_piece_weights(&k, &w));
    EXPECT_EQ(w.float_sums != 0, c.float_sums);
    if (!w.float_sums) continue;
    int64_t m[7];
    int e[7], smallest, any;
    ASSERT_TRUE(vornel_dyadic_weights(&k, m, e, &smallest, &any));
    for (int j = 0; j < 7; ++j) {
      const int64_t whole = m[j] * (int64_t{1} << (e[j] - smallest));
      EXPECT_EQ(int64_t{w.q[1][j]} * 32768 + w.q[0][j], whole) << "weight " << j;
    }
    for (int piece = 0; piece < 2; ++piece) {
      int64_t positive = 0, negative = 0;
      for (int j = 0; j < 8; ++j) (w.q[piece][j] > 0 ? positive : negative) += std::abs(int64_t{w.q[piece][j]});
      EXPECT_LE(255 * std::max(positive, negative), int64_t{1} << 24) << "piece " << piece;
    }
  }
}

// Sums that land at or just below an integer, where the rounding to single precision decides
// the channel (a value within half a unit in the last place below an integer rounds up to it),
// for every channel value, with either last stage.
TEST(PiecesTier, ValuesBesideAnIntegerRoundAsTheReferenceRounds) {
  const VornelDispatch widest = widest_table();
  if (widest.piece_groups == nullptr) GTEST_SKIP() << "this CPU does not run the piece step";
  const size_t n = 256 * 3 + 5;
  Frames frames(n, 0u);
  for (auto& f : frames.f)
    for (size_t p = 0; p < n; ++p) f[p] = static_cast<uint32_t>(p % 256) * 0x010101u;
  const VornelHistory h = frames.history();
  int single = 0, dual = 0;
  for (int k = 18; k <= 26; ++k)
    for (double b0 : {1.0, 0.5, 1.2, 3.0}) {
      const double near = 0.5 - std::ldexp(1.0, -k), above = 0.5 + std::ldexp(1.0, -k);
      for (const Coefficients& c : {Coefficients{{0.5, near, 0, 0}, {b0, 0, 0.25, 0}},
                                    Coefficients{{above, 0.5, -0.25, 0}, {b0, 0, 0, 0.25}},
                                    Coefficients{{near, near, near, near}, {b0, 0.125, -0.125, 0}}}) {
        const VornelKernelCoefficients pk = c.prepared();
        VornelPieceWeights w;
        if (!vornel_piece_weights(&pk, &w)) continue;
        (w.single ? single : dual) += 1;
        std::vector<uint32_t> want(n), got(n);
        vornel_kernel_reference(want.data(), &h, n, &pk);
        vornel_kernel_pieces(got.data(), &h, n, &w, nullptr, nullptr, widest.piece_groups);
        ASSERT_EQ(got, want) << "k = " << k << ", b0 = " << b0;
#if defined(VORNEL_HAVE_X86_KERNELS)
        const uint_32* const f[7] = {h.x0, h.x1, h.x2, h.x3, h.y1, h.y2, h.y3};
        std::vector<uint32_t> sse2(n, 0);
        const size_t covered = vornel_pieces_groups_sse2(sse2.data(), f, n, &w, nullptr, nullptr);
        ASSERT_TRUE(std::equal(sse2.begin(), sse2.begin() + static_cast<long>(covered), want.begin()))
            << "SSE2, k = " << k << ", b0 = " << b0;
#endif
      }
    }
  EXPECT_GT(single, 20);
  EXPECT_GT(dual, 20);
}

// Sums a hair below an integer that the reference's rounding to single precision lifts onto it:
// (x2 + x3) / 2 - x0 2^-k, whose floor is one less than the reference's channel wherever x2 + x3
// is even and x0 is not 0. A last stage that took the floor of the exact sum, or rounded S
// twice, gets these lanes wrong. Every channel of every pixel lands there or beside it (x2 = x3,
// then x3 one more), with two and three pieces, b0 a power of two.
TEST(PiecesTier, SumsJustBelowAnIntegerRoundUpOntoIt) {
  const VornelDispatch widest = widest_table();
  if (widest.piece_groups == nullptr) GTEST_SKIP() << "this CPU does not run the piece step";
  const struct {
    const char* name;
    Coefficients c;
    int pieces;
  } sets[] = {
      {"b0 = 1, 2^-30", {{0.5, 0.5, 0, -std::ldexp(1.0, -30)}, {1, 0, 0, 0}}, 2},
      {"b0 = 2, 2^-30", {{1, 1, 0, -std::ldexp(1.0, -29)}, {2, 0, 0, 0}}, 2},
      {"b0 = 1/2, 2^-24", {{0.25, 0.25, 0, -std::ldexp(1.0, -25)}, {0.5, 0, 0, 0}}, 2},
      {"b0 = 1, 2^-31, three pieces", {{1, 0, 0, -std::ldexp(1.0, -31)}, {1, 0, 0, 0}}, 3},
      {"b0 = 1, y1 too", {{0.5, 0.5, 0, -std::ldexp(1.0, -30)}, {1, std::ldexp(1.0, -29), 0, 0}}, 2},
  };
  const size_t n = 2 * 256 + 13;
  Frames frames(n, 0u);
  for (size_t p = 0; p < n; ++p) {
    const uint32_t v = static_cast<uint32_t>(p / 2 % 256), odd = static_cast<uint32_t>(p % 2 && v < 255);
    frames.f[2][p] = v * 0x010101u;
    frames.f[3][p] = (v + odd) * 0x010101u;
    frames.f[0][p] = static_cast<uint32_t>(1 + p % 5) * 0x010101u;
    frames.f[4][p] = static_cast<uint32_t>(p % 3) * 0x010101u;
  }
  const VornelHistory h = frames.history();
  for (const auto& set : sets) {
    SCOPED_TRACE(set.name);
    const VornelKernelCoefficients k = set.c.prepared();
    VornelPieceWeights w;
    ASSERT_TRUE(vornel_piece_weights(&k, &w));
    ASSERT_EQ(w.pieces, set.pieces);
    ASSERT_TRUE(w.single);
    std::vector<uint32_t> want(n), got(n), fused(n), x_copy(n), y_copy(n);
    vornel_kernel_reference(want.data(), &h, n, &k);
    int lifted = 0;
    for (size_t p = 0; p < n; ++p)
      if (frames.f[2][p] == frames.f[3][p] && (frames.f[2][p] & 255u) > 0) lifted += (want[p] == frames.f[2][p]);
    EXPECT_GT(lifted, 200) << "the reference did not round these sums onto the integer";
    vornel_kernel_pieces(got.data(), &h, n, &w, nullptr, nullptr, widest.piece_groups);
    ASSERT_EQ(got, want);
    vornel_kernel_pieces(fused.data(), &h, n, &w, x_copy.data(), y_copy.data(), widest.piece_groups);
    ASSERT_EQ(fused, want);
    ASSERT_EQ(y_copy, want);
    ASSERT_EQ(x_copy, frames.f[3]);
  }
}

// The general integer step, plain and fused (in place too), against the reference on random
// frames at every tail width and unaligned: coefficient sets on the widget grid, random floats,
// dyadic sets, tiny, negative and near-subnormal b0, and sets near the bound.
TEST(PiecesTier, BitIdenticalToTheReference) {
  const VornelDispatch widest = widest_table();
  if (widest.piece_groups == nullptr) GTEST_SKIP() << "this CPU does not run the piece step";
  std::mt19937 rng(1222);
  auto grid = [&] { return static_cast<int>(rng() % 2001) / 100.0 - 10.0; };
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  int reached[4] = {0, 0, 0, 0}, single = 0, float_sums[3] = {0, 0, 0};
  for (int trial = 0; trial < 4000; ++trial) {
    Coefficients c;
    const int kind = trial % 5;
    for (int i = 0; i < 4; ++i) {
      switch (kind) {
        case 0: c.a[i] = grid(), c.b[i] = grid(); break;
        case 1: c.a[i] = uniform(-10, 10), c.b[i] = uniform(-10, 10); break;
        case 2:
          c.a[i] = std::ldexp(static_cast<int>(rng() % 4001) - 2000, -static_cast<int>(rng() % 12));
          c.b[i] = std::ldexp(static_cast<int>(rng() % 4001) - 2000, -static_cast<int>(rng() % 12));
          break;
        case 3: c.a[i] = uniform(-1, 1), c.b[i] = uniform(-1, 1); break;  // sums land inside 0..255
        default:
          c.a[i] = rng() % 2 ? std::ldexp(uniform(-1, 1), -static_cast<int>(rng() % 20)) : 0;
          c.b[i] = rng() % 2 ? std::ldexp(uniform(-1, 1), static_cast<int>(rng() % 20)) : 0;
      }
      if (rng() % 4 == 0) c.a[i] = 0;
      if (rng() % 4 == 0) c.b[i] = 0;
    }
    switch (rng() % 7) {
      case 0: c.b[0] = 1; break;
      case 1: c.b[0] = 1.2; break;
      case 2: c.b[0] = std::ldexp(uniform(0.5, 1), -static_cast<int>(rng() % 120)); break;  // tiny
      case 3: c.b[0] = -uniform(0.1, 10); break;
      case 4: c.b[0] = 1.2e-38; break;  // near the subnormal floats
      case 5: c.b[0] = (rng() % 2 ? 1 : -1) * std::ldexp(1.0, static_cast<int>(rng() % 9) - 4); break;
      default: break;
    }
    const VornelKernelCoefficients k = c.prepared();
    VornelPieceWeights w;
    if (!vornel_piece_weights(&k, &w)) continue;
    ++reached[w.pieces];
    single += w.single;
    if (w.float_sums) ++float_sums[w.pieces];
    const size_t n = 1 + rng() % 67, offset = rng() % 3;
    Frames frames(n + offset, rng);
    VornelHistory h = frames.history();
    h = vornel_history_at(&h, offset);  // unaligned
    const size_t m = n;
    std::vector<uint32_t> want(m), got(m + 1, 0xDEADBEEFu), x_copy(m + 1, 0xDEADBEEFu), y_copy(m + 1, 0xDEADBEEFu);
    vornel_kernel_reference(want.data(), &h, m, &k);
    vornel_kernel_pieces(got.data(), &h, m, &w, nullptr, nullptr, widest.piece_groups);
    ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end() - 1), want) << "trial " << trial;
    ASSERT_EQ(got[m], 0xDEADBEEFu);
    std::vector<uint32_t> buffer(frames.f[3].begin() + static_cast<long>(offset), frames.f[3].end());
    const std::vector<uint32_t> input = buffer;
    VornelHistory in_place = h;
    in_place.x3 = buffer.data();
    vornel_kernel_pieces(buffer.data(), &in_place, m, &w, x_copy.data(), y_copy.data(), widest.piece_groups);
    ASSERT_EQ(buffer, want) << "fused in place, trial " << trial;
    ASSERT_EQ(std::vector<uint32_t>(y_copy.begin(), y_copy.end() - 1), want);
    ASSERT_EQ(std::vector<uint32_t>(x_copy.begin(), x_copy.end() - 1), input);
    ASSERT_EQ(x_copy[m], 0xDEADBEEFu);
    ASSERT_EQ(y_copy[m], 0xDEADBEEFu);
#if defined(VORNEL_HAVE_X86_KERNELS)
    ASSERT_TRUE(groups_match(vornel_pieces_groups_sse2, vornel_pieces_groups_avx2, h, m, w, want, input))
        << "trial " << trial;
#endif
  }
  EXPECT_GT(reached[1], 50);
  EXPECT_GT(reached[2], 500);
  EXPECT_GT(reached[3], 50);
  EXPECT_GT(single, 500) << "the last stage in single precision was hardly reached";
  EXPECT_GT(float_sums[1], 20) << "float sums, one piece";
  EXPECT_GT(float_sums[2], 200) << "float sums, two pieces";
  EXPECT_GT(single - float_sums[1] - float_sums[2], 3) << "single precision from T and l (three pieces)";
}

// First-order sets (only a0, b0 and b1) at any weights take the piece step's groups of two
// frames: the table of settings a user types (decimal weights, b0 not a power of two, negative
// weights and b0, outputs that saturate at 0 and 255, one weight alone) and random sets, each
// against the reference on random frames and on frames of every channel value, plain, fused
// and fused in place, at every tail width. The groups get only x3 and y3 (the other five frames
// null): a group that read another frame would fault.
TEST(PiecesTier, FirstOrderSetsAtAnyWeightReadTwoFramesAndMatchTheReference) {
  const VornelDispatch widest = widest_table();
  if (widest.piece_groups == nullptr) GTEST_SKIP() << "this CPU does not run the piece step";
  const struct {
    const char* name;
    double a0, b0, b1;
  } named[] = {
      {"trails as typed", 0.2, 1, -0.8},
      {"long trails", 0.1, 1, -0.9},
      {"b0 = 1.2", 0.25, 1.2, -0.75},
      {"b0 = 3, decimal weights", 0.37, 3, -0.41},
      {"b0 negative", 0.3, -1.7, 0.5},
      {"a0 negative, b1 positive", -0.6, 1, 0.3},
      {"saturates at 255", 3.7, 1, -0.9},
      {"saturates at 0 and 255", 2.3, 0.9, 1.9},
      {"a0 alone, b0 = 1.2", 0.7, 1.2, 0},
      {"b1 alone", 0, 1, -0.999},
      {"a gain far above one", 0.2, 0.01, -0.8},
      {"weights 2^20 apart", 0.3, 1, -std::ldexp(0.7, -20)},
  };
  std::mt19937 rng(5151);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  std::vector<Coefficients> sets;
  for (const auto& c : named) sets.push_back({{c.a0, 0, 0, 0}, {c.b0, c.b1, 0, 0}});
  for (int trial = 0; trial < 1500; ++trial) {
    Coefficients c = {{uniform(-2, 2), 0, 0, 0}, {1, uniform(-1.2, 1.2), 0, 0}};
    switch (trial % 4) {
      case 0: break;
      case 1: c.b[0] = uniform(0.1, 4); break;
      case 2: c.b[0] = -uniform(0.1, 4); break;
      default:  // the widget grid
        c.a[0] = static_cast<int>(rng() % 2001) / 100.0 - 10.0;
        c.b[1] = static_cast<int>(rng() % 2001) / 100.0 - 10.0;
        c.b[0] = static_cast<int>(1 + rng() % 1000) / 100.0;
    }
    sets.push_back(c);
  }
  Frames levels(256 * 3 + 11, 0u);
  for (size_t p = 0; p < levels.f[0].size(); ++p) {
    levels.f[3][p] = static_cast<uint32_t>(p % 256) * 0x010101u;
    levels.f[6][p] = static_cast<uint32_t>((p * 7 + p / 256 * 85) % 256) * 0x010101u;
  }
  int taken = 0, single = 0, dual = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    const Coefficients& c = sets[i];
    const VornelKernelCoefficients k = c.prepared();
    VornelIntegerWeights w;
    VornelPieceWeights pw;
    const VornelStepKind kind = vornel_dispatch_step(&widest, &k, &w, &pw);
    if (i < std::size(named)) {
      EXPECT_EQ(kind, VORNEL_STEP_PIECES) << named[i].name;
    }
    if (kind != VORNEL_STEP_PIECES) continue;
    ASSERT_TRUE(pw.first_order) << "set " << i;
    ++taken;
    (pw.single ? single : dual) += 1;
    Frames random(1 + rng() % 67, rng);
    for (const Frames* frames : {&random, &levels}) {
      SCOPED_TRACE(testing::Message() << (i < std::size(named) ? named[i].name : "random set") << " " << i << ": a0 "
                                      << c.a[0] << ", b0 " << c.b[0] << ", b1 " << c.b[1]);
      const size_t n = frames->f[0].size();
      const VornelHistory h = frames->history();
      std::vector<uint32_t> want(n), got(n);
      vornel_kernel_reference(want.data(), &h, n, &k);
      vornel_kernel_pieces(got.data(), &h, n, &pw, nullptr, nullptr, widest.piece_groups);
      ASSERT_EQ(got, want);
      std::vector<uint32_t> buffer = frames->f[3], x_copy(n), y_copy(n);
      VornelHistory in_place = h;
      in_place.x3 = buffer.data();
      vornel_kernel_pieces(buffer.data(), &in_place, n, &pw, x_copy.data(), y_copy.data(), widest.piece_groups);
      ASSERT_EQ(buffer, want) << "fused in place";
      ASSERT_EQ(y_copy, want);
      ASSERT_EQ(x_copy, frames->f[3]);
#if defined(VORNEL_HAVE_X86_KERNELS)
      const uint_32* const two[7] = {nullptr, nullptr, nullptr, h.x3, nullptr, nullptr, h.y3};
      for (auto groups : {vornel_pieces_groups_sse2, vornel_pieces_groups_avx2}) {
        if (groups == vornel_pieces_groups_avx2 && !__builtin_cpu_supports("avx2")) continue;
        std::vector<uint32_t> part(n, 0xDEADBEEFu), xc(n), yc(n);
        const size_t covered = groups(part.data(), two, n, &pw, xc.data(), yc.data());
        ASSERT_LT(n - covered, 8u);
        ASSERT_TRUE(std::equal(part.begin(), part.begin() + static_cast<long>(covered), want.begin()))
            << (groups == vornel_pieces_groups_sse2 ? "SSE2" : "AVX2");
        ASSERT_TRUE(std::equal(yc.begin(), yc.begin() + static_cast<long>(covered), want.begin()));
        ASSERT_TRUE(std::equal(xc.begin(), xc.begin() + static_cast<long>(covered), frames->f[3].begin()));
      }
#endif
    }
  }
  EXPECT_GT(taken, 1200) << "the piece step took too few first-order sets";
  EXPECT_GT(single, 200) << "b0 a power of two: the last stage in single precision";
  EXPECT_GT(dual, 200) << "any other b0: the last stage in double";
}

// The piece step on frames of many groups, at every offset from a 32-byte boundary, plain,
// fused and fused in place, for the sets the benchmarks time: every last stage (single
// precision, double, and double from three pieces) over whole frames of random pixels.
TEST(PiecesTier, WholeFramesAtEveryAlignment) {
  const VornelDispatch widest = widest_table();
  if (widest.piece_groups == nullptr) GTEST_SKIP() << "this CPU does not run the piece step";
  const struct {
    const char* name;
    Coefficients c;
  } sets[] = {
      {"general", {{0.3, 0.2, 0.1, 0.05}, {1.0, -0.2, 0.1, -0.05}}},
      {"general, b0 = 1.2", {{0.3, 0.2, 0.1, 0.05}, {1.2, -0.2, 0.1, -0.05}}},
      {"round weights, b0 = 1.2", {{0.25, 0.25, 0.25, 0.25}, {1.2, -0.1, -0.05, 0.02}}},
      {"low-pass", {{0.0180989, 0.0542968, 0.0542968, 0.0180989}, {1, -1.76004, 1.18289, -0.278059}}},
      {"three pieces, b0 = 3", {{0.01, 0.37, 0, 0}, {3, -9.99, 0.5, 0}}},
      {"three pieces, b0 = 1, a sum within 2^39", {{std::ldexp(1.0, -32), 0.3, 0, 0}, {1, 0, 0, 0}}},
  };
  std::mt19937 rng(4242);
  const size_t n = 1031;
  const Frames frames(n + 8, rng);
  int stages[2][4] = {};
  for (const auto& set : sets) {
    const VornelKernelCoefficients k = set.c.prepared();
    VornelPieceWeights w;
    ASSERT_TRUE(vornel_piece_weights(&k, &w)) << set.name;
    ++stages[w.single][w.pieces];
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(testing::Message() << set.name << ", offset " << offset);
      const VornelHistory whole = frames.history();
      const VornelHistory h = vornel_history_at(&whole, offset);
      std::vector<uint32_t> want(n), got(n), x_copy(n), y_copy(n);
      vornel_kernel_reference(want.data(), &h, n, &k);
      vornel_kernel_pieces(got.data(), &h, n, &w, nullptr, nullptr, widest.piece_groups);
      ASSERT_EQ(got, want);
      std::vector<uint32_t> buffer(frames.f[3].begin() + static_cast<long>(offset),
                                   frames.f[3].begin() + static_cast<long>(offset + n));
      const std::vector<uint32_t> input = buffer;
      VornelHistory in_place = h;
      in_place.x3 = buffer.data();
      vornel_kernel_pieces(buffer.data(), &in_place, n, &w, x_copy.data(), y_copy.data(), widest.piece_groups);
      ASSERT_EQ(buffer, want);
      ASSERT_EQ(y_copy, want);
      ASSERT_EQ(x_copy, input);
    }
  }
  EXPECT_GT(stages[1][2], 0) << "single precision, two pieces";
  EXPECT_GT(stages[0][2], 0) << "double, two pieces";
  EXPECT_GT(stages[0][3], 0) << "double, three pieces";
  EXPECT_GT(stages[1][3], 0) << "single precision, three pieces";
}

}  // namespace

// The threshold stage (b0 not a power of two, one or two pieces) on sets of two frames, x3 and
// y3 or x3 and y2, over every pair of their channel values: every sum such a set can form, so
// every threshold its sums meet. Each channel walks the 65536 pairs in its own order. The named
// sets are the awkward ones: outputs exactly on integers (a0 = b0), on halves, at a gain far
// above one, saturating, with b0 negative, and thresholds that lie on a lattice (b0 = 1.2 with
// weights that are multiples of 0.05); then random sets on the widget grid. Each against the
// reference, through the dispatch table's groups and through SSE2's and AVX2's, plain and fused.
TEST(PiecesTier, ThresholdStageGivesTheReferenceForEverySumOfTwoFrames) {
  const VornelDispatch widest = widest_table();
  if (widest.piece_groups == nullptr) GTEST_SKIP() << "this CPU does not run the piece step";
  const struct {
    const char* name;
    Coefficients c;
  } named[] = {
      {"trails, b0 = 1.2", {{0.25, 0, 0, 0}, {1.2, -0.75, 0, 0}}},
      {"trails as typed, b0 = 1.1", {{0.2, 0, 0, 0}, {1.1, -0.8, 0, 0}}},
      {"on integers: a0 = b0 = 1.2", {{1.2, 0, 0, 0}, {1.2, 0, 0, 0}}},
      {"on halves: 0.6 x + 0.6 y over 1.2", {{0.6, 0, 0, 0}, {1.2, -0.6, 0, 0}}},
      {"a lattice: 0.05 steps over 1.2", {{0.35, 0, 0, 0}, {1.2, -0.85, 0, 0}}},
      {"b0 = 3, decimal weights", {{0.37, 0, 0, 0}, {3, -0.41, 0, 0}}},
      {"b0 negative", {{0.3, 0, 0, 0}, {-1.7, 0.5, 0, 0}}},
      {"saturates at 0 and 255", {{2.3, 0, 0, 0}, {0.9, 1.9, 0, 0}}},
      {"a gain far above one", {{0.2, 0, 0, 0}, {0.01, -0.8, 0, 0}}},
      {"second order, y2 alone", {{0.45, 0, 0, 0}, {1.3, 0, -0.55, 0}}},
      {"b0 with more bits than the weights", {{0.5, 0, 0, 0}, {1.2345679, -0.25, 0, 0}}},
  };
  std::mt19937 rng(3303);
  auto grid = [&](int lo, int hi) {
    return (lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1))) / 100.0;
  };
  std::vector<std::pair<std::string, Coefficients>> sets;
  for (const auto& s : named) sets.push_back({s.name, s.c});
  for (int trial = 0; trial < 60; ++trial) {
    Coefficients c = {{grid(-300, 300), 0, 0, 0}, {grid(1, 500), grid(-150, 150), 0, 0}};
    if (trial % 3 == 0) std::swap(c.b[1], c.b[2]);  // x3 and y2
    if (trial % 5 == 0) c.b[0] = -c.b[0];
    sets.push_back({"random set " + std::to_string(trial), c});
  }
  // Pixel i: blue (x, y) = (i & 255, i >> 8), green (i >> 8, i & 255), red ((i + i >> 8) & 255, i >> 8).
  const size_t n = 65536 + 5;  // and a tail
  Frames pairs(n, 0u);
  for (size_t p = 0; p < n; ++p) {
    const uint32_t i = static_cast<uint32_t>(p % 65536), lo = i & 255, hi = i >> 8;
    pairs.f[3][p] = lo | hi << 8 | ((lo + hi) & 255) << 16 | 0xA5000000u;
    pairs.f[6][p] = pairs.f[5][p] = hi | lo << 8 | hi << 16;
  }
  const VornelHistory h = pairs.history();
  int by_thresholds = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    const auto& [name, c] = sets[i];
    SCOPED_TRACE(name);
    const VornelKernelCoefficients k = c.prepared();
    VornelIntegerWeights w;
    VornelPieceWeights pw;
    if (vornel_dispatch_step(&widest, &k, &w, &pw) != VORNEL_STEP_PIECES) {
      ADD_FAILURE() << "not the piece step";
      continue;
    }
    if (!pw.threshold) {  // a random set may keep the double stage
      if (i < std::size(named)) ADD_FAILURE() << "the double stage, not thresholds";
      continue;
    }
    ++by_thresholds;
    std::vector<uint32_t> want(n), got(n), fused(n), x_copy(n), y_copy(n);
    vornel_kernel_reference(want.data(), &h, n, &k);
    vornel_kernel_pieces(got.data(), &h, n, &pw, nullptr, nullptr, widest.piece_groups);
    vornel_kernel_pieces(fused.data(), &h, n, &pw, x_copy.data(), y_copy.data(), widest.piece_groups);
    for (size_t p = 0; p < n; ++p)
      ASSERT_TRUE(got[p] == want[p] && fused[p] == want[p] && y_copy[p] == want[p])
          << "pixel " << p << ": 0x" << std::hex << got[p] << ", fused 0x" << fused[p] << ", reference 0x" << want[p];
    ASSERT_EQ(x_copy, pairs.f[3]);
#if defined(VORNEL_HAVE_X86_KERNELS)
    const uint_32* const f[7] = {h.x0, h.x1, h.x2, h.x3, h.y1, h.y2, h.y3};
    for (auto groups : {vornel_pieces_groups_sse2, vornel_pieces_groups_avx2}) {
      if (groups == vornel_pieces_groups_avx2 && !__builtin_cpu_supports("avx2")) continue;
      std::vector<uint32_t> part(n, 0xDEADBEEFu);
      const size_t covered = groups(part.data(), f, n, &pw, nullptr, nullptr);
      ASSERT_GT(covered, 65530u);
      ASSERT_TRUE(std::equal(part.begin(), part.begin() + static_cast<long>(covered), want.begin()))
          << (groups == vornel_pieces_groups_sse2 ? "SSE2" : "AVX2");
    }
#endif
  }
  EXPECT_GT(by_thresholds, 60) << "the threshold stage took too few of these sets";
}

// The check behind the threshold stage, on sets a user types (two decimals; b0 not a power of
// two): it takes nearly every set of one or two pieces, and what it takes is exact where it
// matters most, at each of the 255 thresholds (found here by bisection of the reference's
// arithmetic on the sum) and a sum to either side, with S split into pieces both ways the
// weights allow at the ends of S0's range, and at random sums.
TEST(PiecesTier, ThresholdCheckTakesNearlyEverySetAndOnlyExactOnes) {
  std::mt19937 rng(4242);
  auto grid = [&](int lo, int hi) {
    return (lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1))) / 100.0;
  };
  int candidates = 0, taken = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    Coefficients c = {{grid(-100, 100), trial % 2 ? grid(-100, 100) : 0, trial % 3 ? 0 : grid(-100, 100), 0},
                      {grid(5, 300), grid(-150, 150), trial % 2 ? 0 : grid(-100, 100), trial % 5 ? 0 : grid(-50, 50)}};
    if (trial % 4 == 1) c.b[0] = -grid(5, 1000);
    const VornelKernelCoefficients k = c.prepared();
    int64_t mantissa;
    int exponent;
    VornelPieceWeights w;
    if (!vornel_dyadic(k.b[0], &mantissa, &exponent) || mantissa == 1 || mantissa == -1) continue;
    if (!vornel_piece_weights(&k, &w) || w.pieces > 2) continue;
    ++candidates;
    if (!w.threshold) continue;
    ++taken;
    SCOPED_TRACE(testing::Message() << "a " << c.a[0] << ' ' << c.a[1] << ' ' << c.a[2] << ", b " << c.b[0] << ' '
                                    << c.b[1] << ' ' << c.b[2] << ' ' << c.b[3]);
    ASSERT_GT(w.scale, 0) << "the stage takes R > 0";
    int64_t s0min = 0, s0max = 0, s1min = 0, s1max = 0;
    for (int j = 0; j < 8; ++j) {
      (w.q[0][j] > 0 ? s0max : s0min) += 255 * w.q[0][j];
      (w.q[1][j] > 0 ? s1max : s1min) += 255 * w.q[1][j];
    }
    const int64_t smin = s1min * 32768 + s0min, smax = s1max * 32768 + s0max;
    auto reference = [&](int64_t s) {
      return vornel_channel_byte(static_cast<float>(static_cast<double>(s) * w.scale));
    };
    // The stage at s, with S0 as small and as large as the weights allow.
    auto check = [&](int64_t s) {
      if (s < smin || s > smax) return;
      const uint_32 want = reference(s);
      if (w.pieces == 1) {
        ASSERT_EQ(vornel_threshold_channel(&w, 0, static_cast<int32_t>(s)), want) << "sum " << s;
        return;
      }
      const int64_t low = s0min + (((s - s0min) % 32768) + 32768) % 32768;
      const int64_t high = s0max - (((s0max - s) % 32768) + 32768) % 32768;
      for (int64_t s0 : {low, high}) {
        const int64_t s1 = (s - s0) / 32768;
        if (s0 < s0min || s0 > s0max || s1 < s1min || s1 > s1max) continue;
        ASSERT_EQ(vornel_threshold_channel(&w, static_cast<int32_t>(s1), static_cast<int32_t>(s0)), want)
            << "sum " << s << " as " << s1 << " 2^15 + " << s0;
      }
    };
    for (uint_32 q = 1; q <= 255; ++q) {
      int64_t lo = smin, hi = smax + 1;  // the least sum whose value is q or more
      while (lo < hi) {
        const int64_t m = lo + (hi - lo) / 2;
        if (reference(m) >= q)
          hi = m;
        else
          lo = m + 1;
      }
      for (int64_t d = -1; d <= 1; ++d) check(lo + d);
      if (HasFatalFailure()) return;
    }
    for (int r = 0; r < 200; ++r)
      check(smin + static_cast<int64_t>((static_cast<uint64_t>(rng()) << 32 | rng()) %
                                        static_cast<uint64_t>(smax - smin + 1)));
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(candidates, 900);
  EXPECT_GT(taken, candidates * 97 / 100) << taken << " of " << candidates << " sets";
}
