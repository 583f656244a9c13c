// SPDX-License-Identifier: MIT
#include "clip.h"

#include <algorithm>
#include <cmath>

namespace vornel::clip {
namespace {

constexpr double kPi = 3.14159265358979323846;

// sin(2 pi t) by a fixed Taylor polynomial after reduction to [-pi, pi]: the same bytes on
// every IEEE machine, where libm's sin may differ in the last place.
double sine_of_turns(double t) {
  const double x = 2 * kPi * (t - std::floor(t + 0.5));
  const double x2 = x * x;
  double term = x, sum = x;
  for (int k = 1; k <= 12; ++k) {
    term = -term * x2 / ((2.0 * k) * (2.0 * k + 1));
    sum += term;
  }
  return sum;
}

double distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// The noise generator, seed A + C modulo 2^32, and its steps of two, three and four.
constexpr uint32_t kNoiseA1 = 1664525u, kNoiseC1 = 1013904223u;
constexpr uint32_t kNoiseA2 = kNoiseA1 * kNoiseA1, kNoiseC2 = kNoiseC1 * kNoiseA1 + kNoiseC1;
constexpr uint32_t kNoiseA3 = kNoiseA2 * kNoiseA1, kNoiseC3 = kNoiseC2 * kNoiseA1 + kNoiseC1;
constexpr uint32_t kNoiseA4 = kNoiseA3 * kNoiseA1, kNoiseC4 = kNoiseC3 * kNoiseA1 + kNoiseC1;
constexpr int kChunk = 256;  // pixels of a row whose noise is worked out together

// A channel's byte: v clamped to 0..255 and rounded half away from zero, as lround rounds. The
// fraction v - trunc(v) is exact, so this is lround's result, with no call to the library.
uint32_t channel(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  const uint32_t i = static_cast<uint32_t>(v);
  return i + (v - i >= 0.5 ? 1 : 0);
}

uint32_t rgb(double r, double g, double b) { return channel(r) << 16 | channel(g) << 8 | channel(b); }

// The generator's seed `steps` steps on from `seed`: the step x -> A x + C composed with itself
// by squaring, modulo 2^32 as the steps are.
uint32_t noise_after(uint32_t seed, uint64_t steps) {
  uint32_t a = 1, c = 0, step_a = kNoiseA1, step_c = kNoiseC1;
  for (; steps != 0; steps >>= 1) {
    if (steps & 1) a *= step_a, c = c * step_a + step_c;
    step_c = step_c * step_a + step_c, step_a *= step_a;
  }
  return seed * a + c;
}

}  // namespace

void Clip::next(uint32_t* pixels) {
  draw(pixels, 0, height_);
  advance();
}

void Clip::advance() {
  seed_ = noise_after(seed_, static_cast<uint64_t>(width_) * height_);
  if (++frame_ == kFrames) rewind();
}

void Clip::draw(uint32_t* pixels, int first_row, int rows) const {
  const int w = width_, h = height_, n = frame_;
  const double sx = static_cast<double>(w) / kBaseWidth, sy = static_cast<double>(h) / kBaseHeight;
  const double s = std::fmin(sx, sy);
  const int stripe_width = std::max(1L, std::lround(6 * s));
  const double bx = sx * (18 + 2.1 * n), by = sy * (56 + 26 * sine_of_turns(n / 50.0));
  const double qx = sx * (168 - 1.6 * n), qy = sy * 22;
  const bool dot = n % 20 < 10;
  // A shape can only cover a pixel inside its bounding box: a distance is never less than
  // either of its sides (sqrt(dx * dx) is |dx| exactly, and adding dy * dy cannot lower it), so
  // the tests outside the boxes, which would all fail, are left out.
  const double ball = 11 * s, square = 8 * s, spot = 5 * s;
  const double dotx = 160 * sx, doty = 88 * sy;
  uint32_t seed = noise_after(seed_, static_cast<uint64_t>(first_row) * w);
  for (int y = first_row; y < first_row + rows; ++y) {
    uint32_t* row = pixels + static_cast<size_t>(y) * w;
    const double red = 20 + 40.0 * y / h, blue = 60 + 50.0 * y / h;
    // The background of this row has 32 colours, one for each stripe (off, on) and noise
    // (16 levels), each worked out as a pixel would be.
    uint32_t background[32];
    for (int k = 0; k < 32; ++k) {
      const double stripe = k >= 16 ? 10 : 0, noise = static_cast<double>(k & 15) - 7.5;
      background[k] = rgb(red + stripe + noise, 24 + stripe + noise, blue + stripe + noise);
    }
    const bool ball_rows = std::fabs(y - by) < ball, square_rows = std::fabs(y - qy) < square;
    const bool dot_rows = dot && std::fabs(y - doty) < spot;
    int phase = y % stripe_width, stripe = (y / stripe_width) % 2 * 16;  // of (x + y) / stripe_width
    // The row in chunks: first the noise of each pixel, the generator's next four values at a
    // time from the same seed, each by its own multiply-add (the generator advanced one to four
    // steps), so that the multiplies do not wait on each other; then the colours, a run of one
    // stripe at a time. The values are the ones the generator gives a step at a time.
    for (int x0 = 0; x0 < w; x0 += kChunk) {
      const int n = std::min(kChunk, w - x0);
      uint32_t noise[kChunk];
      int k = 0;
      for (; k + 4 <= n; k += 4) {
        const uint32_t s0 = seed;
        noise[k] = (s0 * kNoiseA1 + kNoiseC1) >> 28;
        noise[k + 1] = (s0 * kNoiseA2 + kNoiseC2) >> 28;
        noise[k + 2] = (s0 * kNoiseA3 + kNoiseC3) >> 28;
        noise[k + 3] = (s0 * kNoiseA4 + kNoiseC4) >> 28;
        seed = s0 * kNoiseA4 + kNoiseC4;
      }
      for (; k < n; ++k) {
        seed = seed * kNoiseA1 + kNoiseC1;
        noise[k] = seed >> 28;
      }
      for (k = 0; k < n;) {
        const int run = std::min(stripe_width - phase, n - k);
        const uint32_t* colours = background + stripe;
        for (const int end = k + run; k < end; ++k) row[x0 + k] = colours[noise[k]];
        phase += run;
        if (phase == stripe_width) phase = 0, stripe ^= 16;
      }
    }
    if (!ball_rows && !square_rows && !dot_rows) continue;
    for (int x = 0; x < w; ++x) {
      if (ball_rows && std::fabs(x - bx) < ball && distance(x - bx, y - by) < ball) {
        const double light = 1 - distance(x - bx + 3 * s, y - by + 3 * s) / (14 * s);
        row[x] = rgb(255, 160 + 95 * light, 40 + 120 * light);
      }
      if (square_rows && std::fabs(x - qx) < square) row[x] = rgb(230, 40, 50);
      if (dot_rows && std::fabs(x - dotx) < spot && distance(x - dotx, y - doty) < spot) row[x] = rgb(60, 240, 90);
    }
  }
}

std::vector<std::vector<uint32_t>> make_clip(int width, int height, int frames) {
  Clip clip(width, height);
  std::vector<std::vector<uint32_t>> out;
  for (int i = 0; i < frames; ++i) {
    out.emplace_back(static_cast<size_t>(width) * height);
    clip.next(out.back().data());
  }
  return out;
}

uint32_t rgb_checksum(const uint32_t* pixels, size_t count) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < count; ++i)
    for (int shift : {16, 8, 0}) {
      h ^= (pixels[i] >> shift) & 0xFF;
      h *= 16777619u;
    }
  return h;
}

}  // namespace vornel::clip
