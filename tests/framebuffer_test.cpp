// SPDX-License-Identifier: MIT
// Frames: make, release, copy and resize with nearest-neighbour rescaling.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "framebuffertype/framebuffertype.h"

namespace {

// A module-made frame of w x h pixels whose pixel (x, y) holds (y << 16) | x, so that a
// rescaled pixel tells which old pixel it came from.
FrameBufferType* coordinate_frame(int w, int h) {
  FrameBufferType source{};
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * w + x] = (static_cast<uint32_t>(y) << 16) | x;
  source.framebuffer = pixels.data();
  source.xsize = w;
  source.ysize = h;
  FrameBufferType* frame = framebuffer_newInstance();
  framebuffer_assign(frame, &source);
  return frame;
}

uint32_t at(const FrameBufferType* f, int x, int y) { return f->framebuffer[static_cast<size_t>(y) * f->xsize + x]; }
int old_x(uint32_t pixel) { return static_cast<int>(pixel & 0xffff); }
int old_y(uint32_t pixel) { return static_cast<int>(pixel >> 16); }

// A frame made elsewhere (by a host): its own record and pixels, neither from this header.
struct Borrowed {
  std::vector<uint32_t> pixels;
  FrameBufferType fb{};
  Borrowed(int w, int h, uint32_t first) : pixels(static_cast<size_t>(w) * h) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = first + static_cast<uint32_t>(i);
    fb.framebuffer = pixels.data();
    fb.xsize = w;
    fb.ysize = h;
  }
};

void expect_consistent(const FrameBufferType* f) {
  EXPECT_GE(f->xsize, 0);
  EXPECT_GE(f->ysize, 0);
  EXPECT_EQ(f->framebuffer, f->data);
  EXPECT_LE(static_cast<int64_t>(f->xsize) * f->ysize, f->size);
}

TEST(FrameMake, NewFrameIsOneBlackPixelWithCapacityOne) {
  FrameBufferType* f = framebuffer_newInstance();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->xsize, 1);
  EXPECT_EQ(f->ysize, 1);
  EXPECT_EQ(f->size, 1);
  EXPECT_EQ(f->framebuffer, f->data);
  EXPECT_EQ(f->data[0], 0u);
  framebuffer_deleteInstance(f);
  framebuffer_deleteInstance(nullptr);  // releasing null does nothing
}

struct AssignCase {
  const char* name;
  int start_capacity;  // the destination is first given this capacity
  int w, h;            // the source size
  int capacity_after;
  bool storage_kept;
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class FrameAssign : public ::testing::TestWithParam<AssignCase> {};

TEST_P(FrameAssign, CopiesSizeAndPixelsAndKeepsOrGrowsCapacity) {
  const AssignCase& c = GetParam();
  FrameBufferType* dst = framebuffer_newInstance();
  Borrowed grow(c.start_capacity, 1, 0xAA000000u);
  framebuffer_assign(dst, &grow.fb);
  ASSERT_EQ(dst->size, c.start_capacity);
  uint32_t* storage_before = dst->data;

  Borrowed src(c.w, c.h, 0x00123400u);
  framebuffer_assign(dst, &src.fb);
  expect_consistent(dst);
  EXPECT_EQ(dst->xsize, c.w);
  EXPECT_EQ(dst->ysize, c.h);
  EXPECT_EQ(dst->size, c.capacity_after);
  EXPECT_EQ(dst->data == storage_before, c.storage_kept);
  const size_t n = static_cast<size_t>(c.w) * c.h;
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(dst->framebuffer[i], src.pixels[i]) << "pixel " << i;
  if (c.storage_kept) {  // storage pixels beyond the copied ones keep what they held
    for (size_t i = n; i < static_cast<size_t>(c.capacity_after); ++i)
      EXPECT_EQ(dst->data[i], 0xAA000000u + i) << "storage pixel " << i;
  }

  // The copy is the frame's own: changing the source afterwards changes nothing.
  if (n > 0) {
    src.pixels[0] ^= 0xFFFFFFu;
    EXPECT_NE(dst->framebuffer[0], src.pixels[0]);
  }
  framebuffer_deleteInstance(dst);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameAssign,
    ::testing::Values(AssignCase{"EmptyIntoNew", 1, 0, 0, 1, true}, AssignCase{"ZeroWidthIntoNew", 1, 0, 7, 1, true},
                      AssignCase{"TwoByTwoIntoSix", 6, 2, 2, 6, true}, AssignCase{"ExactFit", 9, 3, 3, 9, true},
                      AssignCase{"ThreeByThreeIntoFour", 4, 3, 3, 9, false}, AssignCase{"OneIntoOne", 1, 1, 1, 1, true},
                      AssignCase{"WideRowIntoOne", 1, 1000, 3, 3000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Sources whose pixel count is 2^30 or more, or whose product overflows 32 bits, or with a
// negative side are refused: the destination becomes an empty frame and keeps its storage,
// and not one source pixel is read (these sources have none).
TEST(FrameAssign, RefusesSourcesTooLargeOrNegative) {
  const int sizes[][2] = {{32768, 32768}, {1 << 30, 1}, {65536, 65536}, {46341, 46341}, {-1, 5}, {5, -1}, {-3, -3}};
  for (const auto& s : sizes) {
    FrameBufferType* dst = framebuffer_newInstance();
    Borrowed keep(4, 1, 7);
    framebuffer_assign(dst, &keep.fb);
    uint32_t* storage = dst->data;
    FrameBufferType huge{};
    huge.framebuffer = nullptr;
    huge.xsize = s[0];
    huge.ysize = s[1];
    framebuffer_assign(dst, &huge);
    EXPECT_EQ(dst->xsize, 0) << s[0] << "x" << s[1];
    EXPECT_EQ(dst->ysize, 0);
    EXPECT_EQ(dst->data, storage);
    EXPECT_EQ(dst->size, 4);
    expect_consistent(dst);
    framebuffer_deleteInstance(dst);
  }
}

TEST(FrameResize, SameSizeChangesNothing) {
  FrameBufferType* f = coordinate_frame(6, 2);
  Borrowed small(2, 2, 1);
  framebuffer_assign(f, &small.fb);  // 2 x 2 with capacity 12
  const FrameBufferType before = *f;
  const FrameBufferAttributes same = {2, 2};
  framebuffer_resize(f, &same);
  EXPECT_EQ(f->data, before.data);
  EXPECT_EQ(f->framebuffer, before.framebuffer);
  EXPECT_EQ(f->size, 12);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f->data[i], small.pixels[i]);
  framebuffer_deleteInstance(f);
}

TEST(FrameResize, RefusedSizesLeaveTheFrameAsItWas) {
  const FrameBufferAttributes refused[] = {{-1, 4},        {4, -1},        {-5, -5},     {32768, 32768},
                                           {65536, 65536}, {46341, 46341}, {1 << 30, 1}, {2147483647, 2147483647}};
  for (const auto& want : refused) {
    FrameBufferType* f = coordinate_frame(3, 2);
    const FrameBufferType before = *f;
    framebuffer_resize(f, &want);
    EXPECT_EQ(f->xsize, 3) << want.xsize << "x" << want.ysize;
    EXPECT_EQ(f->ysize, 2);
    EXPECT_EQ(f->data, before.data);
    EXPECT_EQ(f->size, before.size);
    EXPECT_EQ(at(f, 2, 1), (1u << 16) | 2u);
    framebuffer_deleteInstance(f);
  }
}

// Sizes without pixels, and 1 x 1, get fresh one-pixel storage with capacity 1.
TEST(FrameResize, SmallTargetsGetFreshOnePixelStorage) {
  const struct {
    int w, h;
    uint32_t pixel;
  } cases[] = {{0, 0, 0}, {0, 5, 0}, {5, 0, 0}, {1, 1, (0u << 16) | 0u}};
  for (const auto& c : cases) {
    FrameBufferType* f = coordinate_frame(4, 3);
    f->data[0] = 0x00ABCDEFu;  // old pixel (0, 0)
    uint32_t* old = f->data;
    const FrameBufferAttributes want = {c.w, c.h};
    framebuffer_resize(f, &want);
    EXPECT_EQ(f->xsize, c.w);
    EXPECT_EQ(f->ysize, c.h);
    EXPECT_EQ(f->size, 1);
    EXPECT_NE(f->data, old);
    expect_consistent(f);
    EXPECT_EQ(f->data[0], c.w * c.h == 1 ? 0x00ABCDEFu : 0u);
    framebuffer_deleteInstance(f);
  }
}

// A change of size gives storage of exactly w x h pixels, shrinking included, and keeps the
// caller's record.
TEST(FrameResize, CapacityIsExactlyTheNewSize) {
  const int sizes[][4] = {{8, 8, 2, 3}, {2, 3, 8, 8}, {5, 5, 5, 4}, {7, 1, 1, 7}};
  for (const auto& s : sizes) {
    FrameBufferType* f = coordinate_frame(s[0], s[1]);
    FrameBufferType* record = f;
    uint32_t* old = f->data;
    const FrameBufferAttributes want = {s[2], s[3]};
    framebuffer_resize(f, &want);
    EXPECT_EQ(f, record);
    EXPECT_NE(f->data, old);
    EXPECT_EQ(f->size, s[2] * s[3]);
    expect_consistent(f);
    framebuffer_deleteInstance(f);
  }
}

struct MappingCase {
  const char* name;
  int old_w, old_h, w, h;
  std::vector<int> columns;  // the old column of new columns 0, 1, ...
  std::vector<int> rows;     // the old row of new rows 0, 1, ...
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class FrameRescale : public ::testing::TestWithParam<MappingCase> {};

TEST_P(FrameRescale, TakesTheTruncatedFixedPointSample) {
  const MappingCase& c = GetParam();
  FrameBufferType* f = coordinate_frame(c.old_w, c.old_h);
  const FrameBufferAttributes want = {c.w, c.h};
  framebuffer_resize(f, &want);
  ASSERT_EQ(f->xsize, c.w);
  ASSERT_EQ(f->ysize, c.h);
  for (size_t x = 0; x < c.columns.size(); ++x) EXPECT_EQ(old_x(at(f, static_cast<int>(x), 0)), c.columns[x]) << x;
  for (size_t y = 0; y < c.rows.size(); ++y) EXPECT_EQ(old_y(at(f, 0, static_cast<int>(y))), c.rows[y]) << y;
  framebuffer_deleteInstance(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameRescale,
                         ::testing::Values(MappingCase{"Width640To480", 640, 1, 480, 1, {0, 1, 2, 3, 5, 6, 7, 9}, {0}},
                                           MappingCase{"Widen3To9", 3, 1, 9, 1, {0, 0, 0, 0, 1, 1, 1, 2, 2}, {0}},
                                           MappingCase{"FourByTwoToThreeByThree", 4, 2, 3, 3, {0, 1, 2}, {0, 0, 1}},
                                           MappingCase{"ToOneByOne", 9, 9, 1, 1, {0}, {0}},
                                           MappingCase{"OneColumnToMany", 1, 2, 4, 4, {0, 0, 0, 0}, {0, 0, 1, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Halving and doubling: new (x, y) is old (2x, 2y), and old (x/2, y/2). The last case halves
// a row of 70000 pixels with a step of 2^17, where a 32-bit column accumulator would wrap.
TEST(FrameRescale, HalvesAndDoublesExactly) {
  FrameBufferType* f = coordinate_frame(640, 480);
  const FrameBufferAttributes half = {320, 240};
  framebuffer_resize(f, &half);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) ASSERT_EQ(at(f, x, y), (static_cast<uint32_t>(2 * y) << 16) | (2 * x));
  framebuffer_deleteInstance(f);

  f = coordinate_frame(320, 240);
  const FrameBufferAttributes twice = {640, 480};
  framebuffer_resize(f, &twice);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) ASSERT_EQ(at(f, x, y), (static_cast<uint32_t>(y / 2) << 16) | (x / 2));
  framebuffer_deleteInstance(f);

  f = coordinate_frame(70000, 1);
  const FrameBufferAttributes wide_half = {35000, 1};
  framebuffer_resize(f, &wide_half);
  for (int x = 0; x < 35000; ++x) ASSERT_EQ(at(f, x, 0), static_cast<uint32_t>(2 * x)) << x;
  framebuffer_deleteInstance(f);
}

// A frame without pixels has nothing to sample: the resized frame is black, and the old
// frame's storage (here garbage that is not pixels) is never read as pixels.
TEST(FrameRescale, FromAFrameWithoutPixelsGivesBlack) {
  const int old_sizes[][2] = {{0, 0}, {0, 4}, {4, 0}};
  for (const auto& s : old_sizes) {
    FrameBufferType* f = framebuffer_newInstance();
    f->data[0] = 0x00FFFFFFu;
    f->xsize = s[0];
    f->ysize = s[1];
    const FrameBufferAttributes want = {3, 2};
    framebuffer_resize(f, &want);
    ASSERT_EQ(f->xsize, 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f->framebuffer[i], 0u);
    framebuffer_deleteInstance(f);
  }
}

// A frame made elsewhere, whose framebuffer points at storage it does not own: the resize
// reads through framebuffer and gives the frame storage of its own.
TEST(FrameResize, ReadsABorrowedFrameThroughItsFramebuffer) {
  Borrowed host(4, 4, 100);
  FrameBufferType f = host.fb;  // data null: owns nothing
  const FrameBufferAttributes want = {2, 2};
  framebuffer_resize(&f, &want);
  ASSERT_EQ(f.xsize, 2);
  EXPECT_EQ(f.framebuffer, f.data);
  EXPECT_EQ(f.framebuffer[0], 100u);
  EXPECT_EQ(f.framebuffer[1], 102u);
  EXPECT_EQ(f.framebuffer[2], 108u);
  EXPECT_EQ(f.framebuffer[3], 110u);
  free(f.data);
}

}  // namespace
