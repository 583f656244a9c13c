// SPDX-License-Identifier: MIT
// RGBA pictures: writing PNG files (libpng), and a canvas to draw contact sheets
// and plots on, with a 5 x 7 pixel font for labels.
#ifndef VORNEL_CLI_IMAGE_H
#define VORNEL_CLI_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vornel_host/result.h"

namespace vornel::cli {

struct Rgba {
  uint8_t r, g, b, a;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgba> pixels;  // row by row, top row first

  Image() = default;
  Image(int w, int h, Rgba fill) : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
  Rgba& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
  const Rgba& at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  void put(int x, int y, Rgba c) {
    if (x >= 0 && y >= 0 && x < width && y < height) at(x, y) = c;
  }

  void fill_rect(int x, int y, int w, int h, Rgba c);
  void line(double x0, double y0, double x1, double y1, Rgba c);  // one pixel wide
  // Text in the 5 x 7 font, `scale` pixels per font pixel; returns the width drawn.
  int text(int x, int y, const std::string& s, Rgba c, int scale = 1);
  static int text_width(const std::string& s, int scale = 1) { return static_cast<int>(s.size()) * 6 * scale; }
  // A frame of 0x00RRGGBB words, scaled by nearest neighbour into the w x h box at (x, y).
  void blit_frame(int x, int y, int w, int h, const uint32_t* frame, int fw, int fh);
};

// Writes the image as an 8-bit RGBA PNG.
vornel::host::Status write_png(const std::string& path, const Image& image);

}  // namespace vornel::cli

#endif
