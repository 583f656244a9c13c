// A first look at the filter: a synthetic clip (a bright square gliding over a textured,
// slightly noisy background) run through a motion-trail setting, y[n] = 0.25 x[n] + 0.75 y[n-1].
// Prints what every step did and draws the last input and output frames as text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vornel/vornel.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 20;
constexpr int kFrames = 40;

uint8_t channel(uint32_t pixel, int shift) { return static_cast<uint8_t>(pixel >> shift); }

uint32_t grey(int v) {
  const uint32_t c = static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  return (c << 16) | (c << 8) | c;
}

// Frame n of the clip: a checkered dim background with a little noise from a fixed-seed
// generator, and a 6 x 6 white square moving one pixel right per frame.
void render(int n, uint32_t* pixels, uint32_t& seed) {
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 29) - 4;
      const int base = ((x / 4 + y / 4) % 2) ? 40 : 24;
      const bool square = x >= 4 + n && x < 10 + n && y >= 7 && y < 13;
      pixels[y * kWidth + x] = grey(square ? 250 : base + noise);
    }
}

double mean_luma(const uint32_t* pixels, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += 0.299 * channel(pixels[i], 16) + 0.587 * channel(pixels[i], 8) + 0.114 * channel(pixels[i], 0);
  return count ? sum / static_cast<double>(count) : 0.0;
}

// Columns to the left of the square whose middle row is still visibly lit by the trail.
int trail_length(const uint32_t* pixels, int n) {
  int length = 0;
  for (int x = 4 + n - 1; x >= 0 && channel(pixels[10 * kWidth + x], 0) > 80; --x) ++length;
  return length;
}

void draw(const char* title, const uint32_t* pixels) {
  static const char ramp[] = " .:-=+*#%@";
  std::printf("%s\n", title);
  for (int y = 0; y < kHeight; ++y) {
    std::putchar('|');
    for (int x = 0; x < kWidth; ++x) std::putchar(ramp[channel(pixels[y * kWidth + x], 8) * 9 / 255]);
    std::printf("|\n");
  }
}

}  // namespace

int main() {
  NumberType record{1}, a0{0.25}, a1{0}, a2{0}, a3{0}, b0{1}, b1{-0.75}, b2{0}, b3{0};
  const size_t count = static_cast<size_t>(kWidth) * kHeight;
  FrameBufferType in{static_cast<uint32_t*>(std::malloc(count * 4)), kWidth, kHeight, nullptr, 0};
  in.data = in.framebuffer;
  in.size = static_cast<int>(count);
  FrameBufferType out{static_cast<uint32_t*>(std::malloc(4)), 1, 1, nullptr, 1};
  out.data = out.framebuffer;

  Instance inst{};
  inst.my = construct();
  if (in.data == nullptr || out.data == nullptr || inst.my == nullptr) {
    std::fprintf(stderr, "vornel_demo: out of memory\n");
    return 1;
  }
  inst.in_record = &record;
  inst.in_frame = &in;
  inst.in_a0 = &a0;
  inst.in_a1 = &a1;
  inst.in_a2 = &a2;
  inst.in_a3 = &a3;
  inst.in_b0 = &b0;
  inst.in_b1 = &b1;
  inst.in_b2 = &b2;
  inst.in_b3 = &b3;
  inst.out_r = &out;

  std::printf("vornel demo: %d frames of %dx%d, trails: a0=0.25 b0=1 b1=-0.75 (y[n] = 0.25 x[n] + 0.75 y[n-1])\n",
              kFrames, kWidth, kHeight);
  std::printf("frame  input luma  output luma  trail (px)\n");
  uint32_t seed = 12345;
  std::vector<uint32_t> last_input(count);
  for (int n = 0; n < kFrames; ++n) {
    render(n, in.framebuffer, seed);
    update(&inst);
    std::printf("%5d  %10.2f  %11.2f  %10d%s\n", n + 1, mean_luma(in.framebuffer, count),
                mean_luma(out.framebuffer, count), trail_length(out.framebuffer, n),
                n < 4 ? "  (warm-up: histories filling)" : "");
    last_input.assign(in.framebuffer, in.framebuffer + count);
  }
  draw("last input frame:", last_input.data());
  draw("last output frame (the square drags a fading trail):", out.framebuffer);

  destruct(inst.my);
  std::free(in.data);
  std::free(out.data);
  return 0;
}
