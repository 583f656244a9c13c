// SPDX-License-Identifier: MIT
// The filter step: warm-up, the recursion, the record switch, clamps and size changes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "filter_rig.h"

namespace {

// A pixel with the same value in all three channels, and garbage in bits 24-31 that the
// filter must ignore.
uint32_t grey(uint32_t v) { return 0xAB000000u | (v << 16) | (v << 8) | v; }

// The output of one step on a uniform input, as the channel value of its first pixel; every
// pixel must be the same grey without bits 24-31.
uint32_t grey_step(FilterRig& rig, uint32_t value, int w = 3, int h = 2) {
  const std::vector<uint32_t> out = rig.step(w, h, grey(value));
  EXPECT_EQ(out.size(), static_cast<size_t>(w) * h);
  const uint32_t v = out.empty() ? 0 : out[0] & 0xFF;
  for (uint32_t p : out) EXPECT_EQ(p, (v << 16) | (v << 8) | v);
  return v;
}

TEST(FilterStep, DefaultCoefficientsWarmUpThenPassTheInputThrough) {
  FilterRig rig;
  const std::vector<uint32_t> frames[] = {
      {0xFF102030u, 0x00405060u, 0x12345678u, 0x00FFFFFFu}, {0x01020304u, 0x7F7F7F7Fu, 0, 0xFFFFFFFFu},
      {0x00000001u, 0x00000100u, 0x00010000u, 0x01000000u}, {0x00ABCDEFu, 0x00FEDCBAu, 0x00111111u, 0x00999999u},
      {0xFFFFFFFFu, 0x80808080u, 0x00C0FFEEu, 0x0000BEEFu}, {0x00DEAD00u, 0x000000FFu, 0x00FF0000u, 0x0000FF00u}};
  for (int n = 0; n < 6; ++n) {
    const std::vector<uint32_t> out = rig.step(2, 2, frames[n]);
    for (size_t p = 0; p < 4; ++p)
      EXPECT_EQ(out[p], n < 4 ? 0u : frames[n][p] & 0x00FFFFFFu) << "step " << n + 1 << " pixel " << p;
  }
  EXPECT_EQ(rig.x_count(), 4);
  EXPECT_EQ(rig.y_count(), 4);
}

TEST(FilterStep, RecordOffFreezesTheHistories) {
  FilterRig rig;
  for (uint32_t v : {10u, 20u, 30u, 40u, 50u}) grey_step(rig, v);
  rig.set(in_record, 0);
  for (uint32_t v : {90u, 0u, 255u}) EXPECT_EQ(grey_step(rig, v), 50u) << "input " << v;
  // A coefficient change takes effect at once on the frozen histories.
  rig.set(in_a0, 0.5);
  EXPECT_EQ(grey_step(rig, 0), 25u);
}

// Step-by-step outputs of recorded steps on inputs of one channel value.
struct RecursionCase {
  const char* name;
  double a[4];
  double b[4];
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
};

void PrintTo(const RecursionCase& c, std::ostream* os) { *os << c.name; }

class FilterRecursion : public ::testing::TestWithParam<RecursionCase> {};

TEST_P(FilterRecursion, ComputesTheRecurrenceWithTruncation) {
  const RecursionCase& c = GetParam();
  FilterRig rig;
  for (int i = 0; i < 4; ++i) {
    rig.set(static_cast<Inputs>(in_a0 + i), c.a[i]);
    rig.set(static_cast<Inputs>(in_b0 + i), c.b[i]);
  }
  ASSERT_EQ(c.inputs.size(), c.outputs.size());
  for (size_t n = 0; n < c.inputs.size(); ++n)
    EXPECT_EQ(grey_step(rig, c.inputs[n]), c.outputs[n]) << "recorded step " << n + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterRecursion,
    ::testing::Values(
        // (51 + 100) / 2 = 75.5, truncated
        RecursionCase{"TwoFrameAverage", {0.5, 0.5, 0, 0}, {1, 0, 0, 0}, {9, 9, 9, 51, 100}, {0, 0, 0, 0, 75}},
        // y[n] = (x[n] + y[n-1]) / 2 on a constant 200 settles at 199, not 200
        RecursionCase{"FirstOrderRecursion",
                      {1, 0, 0, 0},
                      {2, -1, 0, 0},
                      std::vector<uint32_t>(14, 200),
                      {0, 0, 0, 0, 100, 150, 175, 187, 193, 196, 198, 199, 199, 199}},
        // a3 weighs the oldest recorded input: a delay of three recorded steps
        RecursionCase{"DelayByThree",
                      {0, 0, 0, 1},
                      {1, 0, 0, 0},
                      {11, 22, 33, 44, 55, 66, 77, 88, 99},
                      {0, 0, 0, 0, 22, 33, 44, 55, 66}},
        // b3 weighs the third-newest stored output: y[n] = x[n] - y[n-3]
        RecursionCase{"ThirdOutputBack",
                      {1, 0, 0, 0},
                      {1, 0, 0, 1},
                      {5, 5, 5, 5, 100, 100, 100, 100, 100, 100},
                      {0, 0, 0, 0, 100, 100, 100, 0, 0, 0}},
        RecursionCase{"ClampHigh", {2, 0, 0, 0}, {1, 0, 0, 0}, {200, 200, 200, 200, 200}, {0, 0, 0, 0, 255}},
        RecursionCase{"ClampLow", {-1, 0, 0, 0}, {1, 0, 0, 0}, {200, 200, 200, 200, 200}, {0, 0, 0, 0, 0}},
        // b0 = 0: a positive sum gives 255, a zero sum (0 * inf, not a number) gives 0
        RecursionCase{"ZeroDivisorPositive", {0.01, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1, 1, 0}, {0, 0, 0, 0, 255, 0}},
        RecursionCase{"ZeroDivisorNegative", {-1, 0, 0, 0}, {0, 0, 0, 0}, {7, 7, 7, 7, 7}, {0, 0, 0, 0, 0}},
        // coefficients are single precision: 0.53f * 100 is 52.99999713..., truncated to 52
        // (with the double 0.53 it would be 53)
        RecursionCase{
            "SinglePrecisionCoefficients", {0.53, 0, 0, 0}, {1, 0, 0, 0}, {100, 100, 100, 100, 100}, {0, 0, 0, 0, 52}},
        // the scaled sum is rounded to single precision before truncation: 1 * (1 / 0.1f) is
        // 9.99999985... in double and 10.0 in single
        RecursionCase{"ScaledSumRoundedToSingle", {1, 0, 0, 0}, {0.1, 0, 0, 0}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

// Coefficients that are not finite: a channel whose value is not a number becomes 0. Huge
// and tiny numbers become infinite and 0 in single precision (b0 = 1e-300 divides by 0).
TEST(FilterStep, NonFiniteCoefficientsGiveDefinedChannels) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double a0, b0;
    uint32_t input, expected;
  } cases[] = {{nan, 1, 100, 0}, {1, nan, 100, 0}, {inf, 1, 100, 255}, {-inf, 1, 100, 0},
               {inf, 1, 0, 0},   {1, inf, 100, 0}, {1e300, 1, 1, 255}, {1, 1e-300, 1, 255}};
  for (const auto& c : cases) {
    FilterRig rig;
    rig.set(in_a0, c.a0);
    rig.set(in_b0, c.b0);
    for (int i = 0; i < 4; ++i) grey_step(rig, c.input);
    EXPECT_EQ(grey_step(rig, c.input), c.expected) << "a0 " << c.a0 << " b0 " << c.b0 << " input " << c.input;
  }
}

// The three channels are filtered separately: blue, green and red each average on their own.
TEST(FilterStep, ChannelsAreIndependent) {
  FilterRig rig;
  rig.set(in_a0, 0.5);
  rig.set(in_a1, 0.5);
  for (int i = 0; i < 4; ++i) rig.step(1, 1, std::vector<uint32_t>{0x00336699u});
  EXPECT_EQ(rig.step(1, 1, std::vector<uint32_t>{0xFF6633FFu})[0], 0x004C4CCCu);
}

// The record number rounds to the nearest integer, halves away from zero, clamped to 0..1.
TEST(FilterStep, RecordNumberTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double number;
    bool records;
  } cases[] = {{0.5, true},   {0.49, false}, {0.49999999999999994, false},
               {0.0, false},  {-0.0, false}, {-0.5, false},
               {-3, false},   {1, true},     {2, true},
               {5e9, true},   {1e300, true}, {inf, true},
               {-inf, false}, {nan, false},  {-nan, false}};
  for (const auto& c : cases) {
    FilterRig rig;
    rig.set(in_record, c.number);
    rig.step(2, 2, grey(9));
    EXPECT_EQ(rig.x_count(), c.records ? 1 : 0) << c.number;
    EXPECT_EQ(rig.y_count(), c.records ? 1 : 0) << c.number;
  }
}

TEST(FilterStep, NeverRecordedOutputsOnlyClearedFrames) {
  FilterRig rig;
  rig.set(in_record, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(grey_step(rig, 200), 0u);
  EXPECT_EQ(rig.x_count(), 0);
}

// After warm-up, a recorded step at a new size outputs a cleared frame of that size and the
// input history takes the new frame. Each recorded step stores its output, so after four
// recorded steps at the new size the filter computes again, as after warm-up.
TEST(FilterStep, SizeChangeWhileRecordingRecoversAfterFourSteps) {
  FilterRig rig;
  for (int i = 0; i < 6; ++i) grey_step(rig, 100, 4, 4);
  EXPECT_EQ(grey_step(rig, 100, 4, 4), 100u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(grey_step(rig, 60, 2, 3), 0u) << "step " << i + 1 << " at the new size";
    EXPECT_EQ(rig.out().width(), 2);
    EXPECT_EQ(rig.out().height(), 3);
    EXPECT_EQ(rig.x_newest()->xsize, 2);
    EXPECT_EQ(rig.x_newest()->framebuffer[0], grey(60));
    EXPECT_EQ(rig.y_newest()->xsize, 2);
  }
  EXPECT_EQ(grey_step(rig, 61, 2, 3), 61u);
}

// With the record switch off, another size gives a cleared frame of that size and changes
// no history; when the old size returns the stored frames are filtered again.
TEST(FilterStep, SizeChangeWhileFrozenKeepsTheHistories) {
  FilterRig rig;
  for (uint32_t v : {1u, 2u, 3u, 4u, 77u}) grey_step(rig, v, 3, 3);
  rig.set(in_record, 0);
  EXPECT_EQ(grey_step(rig, 5, 5, 1), 0u);
  EXPECT_EQ(rig.out().width(), 5);
  EXPECT_EQ(rig.out().height(), 1);
  EXPECT_EQ(rig.x_newest()->xsize, 3);
  EXPECT_EQ(grey_step(rig, 5, 3, 3), 77u);
}

TEST(FilterStep, OnePixelFrame) {
  FilterRig rig;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(grey_step(rig, 42, 1, 1), 0u);
  EXPECT_EQ(grey_step(rig, 43, 1, 1), 43u);
}

// Frames without pixels: the output takes the size, nothing is written, and recorded steps
// still store their copies.
TEST(FilterStep, FramesWithoutPixels) {
  FilterRig rig;
  const int sizes[][2] = {{0, 3}, {4, 0}, {0, 0}};
  for (const auto& s : sizes) {
    const int before = rig.x_count();
    EXPECT_TRUE(rig.step(s[0], s[1], grey(5)).empty());
    EXPECT_EQ(rig.out().width(), s[0]);
    EXPECT_EQ(rig.out().height(), s[1]);
    EXPECT_EQ(rig.x_count(), before + 1);
    EXPECT_EQ(rig.y_count(), before + 1);
  }
  for (int i = 0; i < 3; ++i) rig.step(0, 0, grey(5));
  EXPECT_TRUE(rig.step(0, 0, grey(5)).empty());  // computes zero pixels from full histories
}

// The output frame the host binds may be larger than the input, smaller, or point at storage
// it does not own: the step gives it the input size and its own storage.
TEST(FilterStep, OutputFrameTakesTheInputSize) {
  FilterRig rig;
  rig.out().reset(9, 9, 0x00FFFFFFu);
  EXPECT_EQ(grey_step(rig, 1, 2, 2), 0u);
  EXPECT_EQ(rig.out().fb().size, 4);
  EXPECT_EQ(rig.out().fb().framebuffer, rig.out().fb().data);

  FilterRig borrowed;
  std::vector<uint32_t> host_pixels(4, 0x00FFFFFFu);
  std::free(borrowed.out().fb().data);
  borrowed.out().fb() = FrameBufferType{host_pixels.data(), 2, 2, nullptr, 0};
  EXPECT_EQ(grey_step(borrowed, 1, 2, 2), 0u);  // same size: cleared in place
  EXPECT_EQ(host_pixels[3], 0u);
  EXPECT_EQ(borrowed.out().fb().data, nullptr);
}

// Frozen steps copy the last frozen output while coefficients and size stay; every change of
// coefficients or size, and every recorded step, computes afresh. Each frozen output must
// equal what the reference kernel computes from the stored frames.
TEST(FilterStep, FrozenStepsMatchARecomputation) {
  FilterRig rig;
  std::mt19937 rng(7);
  std::vector<uint32_t> pixels(6 * 5);
  auto random_step = [&](double record) {
    for (uint32_t& p : pixels) p = static_cast<uint32_t>(rng());
    rig.set(in_record, record);
    return rig.step(6, 5, pixels);
  };
  auto recompute = [&]() {
    const FrameBufferType* x[4];
    const FrameBufferType* y[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = static_cast<const FrameBufferType*>(cbuffer_get_elem(rig.instance()->my->x_buffer, i));
      y[i] = static_cast<const FrameBufferType*>(cbuffer_get_elem(rig.instance()->my->y_buffer, i));
    }
    const VornelHistory h = {x[0]->framebuffer, x[1]->framebuffer, x[2]->framebuffer, x[3]->framebuffer,
                             y[1]->framebuffer, y[2]->framebuffer, y[3]->framebuffer};
    const Instance* inst = rig.instance();
    const VornelCoefficients c = {inst->in_a0->number, inst->in_a1->number, inst->in_a2->number, inst->in_a3->number,
                                  inst->in_b0->number, inst->in_b1->number, inst->in_b2->number, inst->in_b3->number};
    const VornelKernelCoefficients k = vornel_prepare_coefficients(&c);
    std::vector<uint32_t> want(30);
    vornel_kernel_reference(want.data(), &h, 30, &k);
    return want;
  };
  rig.set(in_a0, 0.4);
  rig.set(in_a1, 0.3);
  rig.set(in_b1, -0.3);
  for (int i = 0; i < 6; ++i) random_step(1);
  const struct {
    double record, a0;
    int w, h;
  } script[] = {{0, 0.4, 6, 5}, {0, 0.4, 6, 5}, {0, 0.41, 6, 5}, {0, 0.4, 6, 5}, {0, 0.4, 6, 5}, {0, 0.4, 2, 2},
                {0, 0.4, 6, 5}, {0, 0.4, 6, 5}, {1, 0.4, 6, 5},  {0, 0.4, 6, 5}, {0, 0.4, 6, 5}};
  for (size_t i = 0; i < std::size(script); ++i) {
    rig.set(in_a0, script[i].a0);
    std::vector<uint32_t> out;
    if (script[i].w == 6) {
      out = random_step(script[i].record);
      // After a recorded step the output history has moved on; only frozen steps compare.
      if (script[i].record == 0) {
        EXPECT_EQ(out, recompute()) << "step " << i;
      }
    } else {
      rig.set(in_record, script[i].record);
      out = rig.step(script[i].w, script[i].h, 0x00FFFFFFu);
      EXPECT_EQ(out, std::vector<uint32_t>(4, 0u)) << "step " << i;
    }
  }
}

// Sizes of 2^30 pixels or more, or whose width times height overflows, are refused as a
// failed allocation would be: the output keeps its size and pixels, the step writes nothing
// and reads no input pixel (these frames have none behind them), and the filter goes on with
// the next frame of a real size.
TEST(FilterStep, HugeSizesAreRefusedWithoutAllocating) {
  const int sizes[][2] = {{32768, 32768}, {65536, 65536}, {46341, 46341}, {1 << 30, 1}, {2147483647, 2147483647}};
  for (const auto& s : sizes) {
    FilterRig rig;
    for (uint32_t v : {1u, 2u, 3u, 4u, 5u}) grey_step(rig, v, 3, 2);
    const std::vector<uint32_t> before = rig.out().copy();
    uint32_t one_pixel = 0x00FFFFFFu;
    FrameBufferType& in = rig.in().fb();
    std::free(in.data);
    in = FrameBufferType{&one_pixel, s[0], s[1], nullptr, 0};  // the host's record: nothing behind it
    rig.update();
    EXPECT_EQ(rig.out().width(), 3) << s[0] << "x" << s[1];
    EXPECT_EQ(rig.out().height(), 2);
    EXPECT_EQ(rig.out().copy(), before);
    EXPECT_EQ(rig.x_newest()->xsize * rig.x_newest()->ysize, 0) << "no copy of a refused frame";
    in = FrameBufferType{};
    rig.in().reset(3, 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(grey_step(rig, 9, 3, 2), 0u);
    EXPECT_EQ(grey_step(rig, 9, 3, 2), 0u);
    EXPECT_EQ(grey_step(rig, 9, 3, 2), 9u) << "the filter goes on";
  }
}

// Each history holds copies: changing or releasing the host's frame after a step changes
// nothing the filter computes.
TEST(FilterStep, HistoriesHoldCopiesOfTheHostFrames) {
  FilterRig rig;
  for (uint32_t v : {1u, 2u, 3u, 4u, 5u}) grey_step(rig, v);
  rig.set(in_record, 0);
  for (uint32_t& p : rig.in().pixels()) p = grey(250);
  for (uint32_t& p : rig.out().pixels()) p = grey(250);
  rig.update();
  EXPECT_EQ(rig.out().pixels()[0], grey(5) & 0x00FFFFFFu);
}

}  // namespace
