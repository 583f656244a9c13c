// SPDX-License-Identifier: MIT
// The built-in clip: moving shapes over a textured, slightly noisy background, made from
// nothing but additions, multiplications, divisions and square roots, so that every build
// (native or WebAssembly) makes the same bytes. It is 75 frames long and then starts over.
#ifndef VORNEL_TOOLS_CLIP_H
#define VORNEL_TOOLS_CLIP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornel::clip {

constexpr int kFrames = 75;                       // the clip repeats after this many frames
constexpr int kBaseWidth = 192, kBaseHeight = 108;  // the size the shapes are laid out for

// Draws the clip's frames one after another at any size (the shapes scale with it).
class Clip {
 public:
  Clip(int width, int height) : width_(width), height_(height) {}
  int width() const { return width_; }
  int height() const { return height_; }
  // The number of the frame next() draws, 0..kFrames-1.
  int frame() const { return frame_; }
  // Draws the next frame into pixels (width x height words 0x00RRGGBB, rows in order).
  void next(uint32_t* pixels);
  // Rows first_row..first_row+rows-1 of the next frame, at their places in pixels (the whole
  // frame's words), as next() draws them: bands of one frame may be drawn at once on several
  // threads. advance() then moves on to the frame after it.
  void draw(uint32_t* pixels, int first_row, int rows) const;
  void advance();
  void rewind() { frame_ = 0, seed_ = kSeed; }

 private:
  static constexpr uint32_t kSeed = 2026;
  int width_, height_;
  int frame_ = 0;
  uint32_t seed_ = kSeed;  // the noise runs on from frame to frame
};

// The first `frames` frames at width x height.
std::vector<std::vector<uint32_t>> make_clip(int width, int height, int frames);

// FNV-1a (32 bits) over the red, green and blue bytes of each pixel, in that order; the
// unused top byte is left out.
uint32_t rgb_checksum(const uint32_t* pixels, size_t count);

}  // namespace vornel::clip

#endif
