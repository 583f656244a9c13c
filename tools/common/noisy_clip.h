// SPDX-License-Identifier: MIT
// The built-in clip under temporal noise, and the RGB PSNR of a filtered frame against the
// clean one: what shows a denoise at work on a moving picture. Integer arithmetic only, so
// that every build (native or WebAssembly) makes the same frames and the same error sums.
#ifndef VORNEL_TOOLS_NOISY_CLIP_H
#define VORNEL_TOOLS_NOISY_CLIP_H

#include <cstddef>
#include <cstdint>

#include <vector>

#include "clip.h"

namespace vornel::clip {

// The noise of each colour channel: the sum of two uniform integers in -kNoiseHalf..kNoiseHalf,
// so -kNoiseAmplitude..kNoiseAmplitude, triangular; the noisy channel is the clean one plus it,
// clamped to 0..255 (about 28 dB on the clip). The noise values are drawn once into a table of
// kNoiseTable bytes (a fourth byte of each pixel's four always 0), which each frame reads from
// a place of its own, drawn anew: new noise every frame, one addition per byte.
constexpr int kNoiseAmplitude = 24;
constexpr int kNoiseHalf = kNoiseAmplitude / 2;
constexpr size_t kNoiseTable = size_t{1} << 20;

class NoisyClip {
 public:
  NoisyClip(int width, int height);
  int width() const { return clip_.width(); }
  int height() const { return clip_.height(); }
  // The number of the frame next() draws, 0..kFrames-1.
  int frame() const { return clip_.frame(); }
  // Draws the next frame of the built-in clip into clean and the same frame under noise into
  // noisy (width x height words 0x00RRGGBB each).
  void next(uint32_t* clean, uint32_t* noisy);
  void rewind() { clip_.rewind(), seed_ = kSeed; }

 private:
  static constexpr uint32_t kSeed = 0x9E3779B9u;
  Clip clip_;
  std::vector<int8_t> noise_;  // kNoiseTable values
  uint32_t seed_ = kSeed;      // where the frames' places come from
};

// The sum of the squared differences of the red, green and blue bytes of two frames of n
// pixels (bits 24-31 are left out).
uint64_t rgb_squared_error(const uint32_t* a, const uint32_t* b, size_t n);

// The PSNR in dB of a squared error summed over `samples` channel values (three a pixel):
// 10 log10(255^2 samples / error); infinity for no error, NaN for no samples.
double psnr(uint64_t squared_error, uint64_t samples);

}  // namespace vornel::clip

#endif
