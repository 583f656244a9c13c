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

uint32_t rgb(double r, double g, double b) {
  auto c = [](double v) { return static_cast<uint32_t>(std::lround(std::fmin(255, std::fmax(0, v)))); };
  return c(r) << 16 | c(g) << 8 | c(b);
}

}  // namespace

void Clip::next(uint32_t* pixels) {
  const int w = width_, h = height_, n = frame_;
  const double sx = static_cast<double>(w) / kBaseWidth, sy = static_cast<double>(h) / kBaseHeight;
  const double s = std::fmin(sx, sy);
  const int stripe_width = std::max(1L, std::lround(6 * s));
  const double bx = sx * (18 + 2.1 * n), by = sy * (56 + 26 * sine_of_turns(n / 50.0));
  const double qx = sx * (168 - 1.6 * n), qy = sy * 22;
  const bool dot = n % 20 < 10;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed_ = seed_ * 1664525u + 1013904223u;
      const double noise = static_cast<double>(seed_ >> 28) - 7.5;
      const double stripe = ((x + y) / stripe_width) % 2 ? 10 : 0;
      double r = 20 + 40.0 * y / h + stripe + noise, g = 24 + stripe + noise, b = 60 + 50.0 * y / h + stripe + noise;
      if (distance(x - bx, y - by) < 11 * s) {
        const double light = 1 - distance(x - bx + 3 * s, y - by + 3 * s) / (14 * s);
        r = 255, g = 160 + 95 * light, b = 40 + 120 * light;
      }
      if (std::fabs(x - qx) < 8 * s && std::fabs(y - qy) < 8 * s) r = 230, g = 40, b = 50;
      if (dot && distance(x - 160 * sx, y - 88 * sy) < 5 * s) r = 60, g = 240, b = 90;
      pixels[static_cast<size_t>(y) * w + x] = rgb(r, g, b);
    }
  if (++frame_ == kFrames) rewind();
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
