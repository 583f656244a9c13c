// SPDX-License-Identifier: MIT
#include "noisy_clip.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornel::clip {
namespace {

// xorshift32: every bit of each step is usable, so one step gives both of a channel's draws.
uint32_t next_random(uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// A 16-bit draw taken to 0..2 kNoiseHalf (multiply and shift: no division).
int uniform(uint32_t sixteen_bits) { return static_cast<int>((sixteen_bits * (2 * kNoiseHalf + 1)) >> 16); }

}  // namespace

NoisyClip::NoisyClip(int width, int height) : clip_(width, height), noise_(kNoiseTable) {
  uint32_t s = kSeed;
  for (size_t i = 0; i < kNoiseTable; ++i) {
    if (i % 4 == 3) continue;  // the fourth byte of a word: no channel
    s = next_random(s);
    noise_[i] = static_cast<int8_t>(uniform(s >> 16) + uniform(s & 0xFFFFu) - 2 * kNoiseHalf);
  }
}

void NoisyClip::next(uint32_t* clean, uint32_t* noisy) {
  clip_.next(clean);
  const size_t bytes = 4 * static_cast<size_t>(clip_.width()) * static_cast<size_t>(clip_.height());
  seed_ = next_random(seed_);
  const size_t at = 4 * (seed_ % (kNoiseTable / 4));  // a whole word's place, so channel meets channel
  const unsigned char* x = reinterpret_cast<const unsigned char*>(clean);
  unsigned char* y = reinterpret_cast<unsigned char*>(noisy);
  const int8_t* noise = noise_.data();
  // Byte by byte in runs that do not wrap around the table, so that the additions go a vector
  // at a time.
  for (size_t b = 0; b < bytes;) {
    const size_t from = (at + b) % kNoiseTable, run = std::min(bytes - b, kNoiseTable - from);
    for (size_t i = 0; i < run; ++i) {
      const int v = x[b + i] + noise[from + i];
      y[b + i] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    b += run;
  }
}

uint64_t rgb_squared_error(const uint32_t* a, const uint32_t* b, size_t n) {
  uint64_t sum = 0;
  // Runs of pixels whose sum fits 32 bits (3 * 255^2 a pixel), so that the sums go a vector at
  // a time.
  constexpr size_t kRun = 16384;
  for (size_t i = 0; i < n; i += kRun) {
    const size_t end = std::min(n, i + kRun);
    uint32_t run = 0;
    for (size_t k = i; k < end; ++k) {
      const uint32_t x = a[k], y = b[k];
      const int32_t d0 = static_cast<int32_t>(x & 255u) - static_cast<int32_t>(y & 255u);
      const int32_t d1 = static_cast<int32_t>((x >> 8) & 255u) - static_cast<int32_t>((y >> 8) & 255u);
      const int32_t d2 = static_cast<int32_t>((x >> 16) & 255u) - static_cast<int32_t>((y >> 16) & 255u);
      run += static_cast<uint32_t>(d0 * d0 + d1 * d1 + d2 * d2);
    }
    sum += run;
  }
  return sum;
}

double psnr(uint64_t squared_error, uint64_t samples) {
  if (samples == 0) return std::numeric_limits<double>::quiet_NaN();
  if (squared_error == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / static_cast<double>(squared_error));
}

}  // namespace vornel::clip
