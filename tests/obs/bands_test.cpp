// SPDX-License-Identifier: MIT
// The frame sessions in bands on a pool of threads give one session's frames and bits over the
// whole frame: through starts, seeks, a frame again at its time, a flush, new settings and new
// sizes (one whose bands keep their height included), on every number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vornel_obs_bands.h"
#include "vornel_presets.h"
#include "vornel_session.h"

namespace {

struct Step {
  int w, h;
  double time;
  bool flush = false;
  const char* preset = nullptr;  // new coefficients from this frame on
};

std::vector<uint32_t> picture(int w, int h, int n) {
  std::mt19937 rng(static_cast<unsigned>(n * 7919 + w + h));
  std::vector<uint32_t> p(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint32_t>(rng());
  return p;
}

// Rows of a padded stride, so a band's offset into the frame is by the stride, not the width.
const ptrdiff_t kPad = 12;

TEST(ObsBands, BandsGiveOneSessionsFramesAndBits) {
  // 1000 x 600 is 4 bands of 150 rows on 4 threads or more; 1000 x 450 is 3 of 150.
  const std::vector<Step> steps = {
      {1000, 600, 0},    {1000, 600, 1},   {1000, 600, 2},  {1000, 600, 2},  // a frame again at its time
      {1000, 600, 3},    {1000, 600, 1},   {1000, 600, 2},                   // a seek back
      {1000, 450, 3},    {1000, 450, 4},   {1000, 450, 5, true},             // a new size, a flush
      {1000, 450, 6, false, "smooth"},    {999, 451, 7},  {999, 451, 8},     // new settings, an odd size
      {1000, 600, 9},    {1000, 600, 200}, {1000, 600, 201},                 // a jump ahead
      {64, 8, 202},      {64, 8, 203},     {1000, 600, 204}, {1000, 600, 205},
  };
  for (const int threads : {1, 2, 3, 4, 8}) {
    VornelSettings s;
    vornel_settings_default(&s);
    s.coefficients = vornel_find_preset("trails")->c;
    VornelSession* one = nullptr;
    VornelObsBands* bands = nullptr;
    ASSERT_EQ(vornel_session_open(&one, &s), VORNEL_OK);
    ASSERT_EQ(vornel_obs_bands_open(&bands, &s, threads), VORNEL_OK);
    EXPECT_LE(vornel_obs_bands_threads(bands), threads);
    bool split = false;
    for (size_t n = 0; n < steps.size(); ++n) {
      const Step& st = steps[n];
      const std::string what = std::to_string(threads) + " threads, frame " + std::to_string(n);
      if (st.preset != nullptr) {
        s.coefficients = vornel_find_preset(st.preset)->c;
        vornel_session_set(one, &s);
        vornel_obs_bands_set(bands, &s);
      }
      if (st.flush) {
        vornel_session_flush(one);
        vornel_obs_bands_flush(bands);
      }
      const ptrdiff_t stride = 4 * st.w + kPad;
      const std::vector<uint32_t> p = picture(st.w, st.h, static_cast<int>(n));
      std::vector<uint8_t> in(static_cast<size_t>(stride) * st.h, 0x5A);
      for (int y = 0; y < st.h; ++y) std::memcpy(in.data() + y * stride, p.data() + static_cast<size_t>(y) * st.w, 4 * st.w);
      std::vector<uint8_t> want(in.size(), 0), got(in.size(), 0);
      const int bits_one = vornel_session_frame(one, st.time, in.data(), stride, want.data(), stride, st.w, st.h);
      // Each band's rows prepared once, from an even row, on whatever thread.
      std::vector<int> prepared(st.h, 0);
      const int bits = vornel_obs_bands_frame(
          bands, st.time, in.data(), stride, got.data(), stride, st.w, st.h,
          [](void* c, int y0, int y1) {
            std::vector<int>& rows = *static_cast<std::vector<int>*>(c);
            for (int y = y0; y < y1; ++y) rows[y] += y0 % 2 == 0 ? 1 : 100;
          },
          &prepared);
      EXPECT_EQ(bits, bits_one) << what;
      EXPECT_EQ(prepared, std::vector<int>(st.h, 1)) << what;
      EXPECT_TRUE(want == got) << what;
      split = split || vornel_obs_bands_count(bands, st.w, st.h) > 1;
    }
    EXPECT_EQ(split, threads > 1) << threads << " threads";
    vornel_obs_bands_close(&bands);
    vornel_session_close(&one);
    EXPECT_EQ(bands, nullptr);
  }
}

// The bands cover the frame, in order, from even rows, no more than the pool's threads, none
// smaller than the least a band is given (but a frame that is one band).
TEST(ObsBands, BandsCoverTheFrameFromEvenRows) {
  VornelObsBands* bands = nullptr;
  ASSERT_EQ(vornel_obs_bands_open(&bands, nullptr, 8), VORNEL_OK);
  const int threads = vornel_obs_bands_threads(bands);
  for (const auto& size : {std::pair{3840, 2160}, {1920, 1080}, {1280, 720}, {1000, 131}, {7, 3}, {1, 1}, {640, 1}}) {
    const int w = size.first, h = size.second, n = vornel_obs_bands_count(bands, w, h);
    const std::string what = std::to_string(w) + "x" + std::to_string(h);
    EXPECT_GE(n, 1) << what;
    EXPECT_LE(n, threads) << what;
    EXPECT_EQ(vornel_obs_bands_row(bands, w, h, 0), 0) << what;
    EXPECT_EQ(vornel_obs_bands_row(bands, w, h, n), h) << what;
    for (int k = 0; k < n; ++k) {
      const int y0 = vornel_obs_bands_row(bands, w, h, k), y1 = vornel_obs_bands_row(bands, w, h, k + 1);
      EXPECT_LT(y0, y1) << what << ", band " << k;
      EXPECT_EQ(y0 % 2, 0) << what << ", band " << k;
      if (n > 1) {
        EXPECT_GE(static_cast<long long>(y1 - y0 + 1) * w, kVornelObsBandPixels / 2) << what;
      }
    }
  }
  if (threads >= 8) {
    EXPECT_EQ(vornel_obs_bands_count(bands, 3840, 2160), 8);
  }
  vornel_obs_bands_close(&bands);
}

}  // namespace
