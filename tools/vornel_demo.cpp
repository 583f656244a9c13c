// A first look at the filter, through vornel.so as the host engine loads it: a synthetic clip (a bright square gliding over a textured,
// slightly noisy background) run through a motion-trail setting, y[n] = 0.25 x[n] + 0.75 y[n-1].
// Prints what every step did and draws the last input and output frames as text.
#include <cstdint>
#include <cstdio>
#include <string>

#include "vornel_host/instance.h"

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
  const std::string path = vornel::host::default_module_path();
  auto module = vornel::host::Module::load(path);
  if (!module) {
    std::fprintf(stderr, "vornel_demo: %s\n", module.error().c_str());
    return 1;
  }
  auto description = vornel::host::describe((*module)->api());
  if (!description) {
    std::fprintf(stderr, "vornel_demo: %s: %s\n", path.c_str(), description.error().c_str());
    return 1;
  }
  auto instance = vornel::host::HostInstance::create((*module)->api(), *description);
  if (!instance) {
    std::fprintf(stderr, "vornel_demo: %s\n", instance.error().c_str());
    return 1;
  }
  vornel::host::HostInstance& inst = **instance;
  inst.set("a0", 0.25);
  inst.set("b1", -0.75);

  std::printf("vornel demo: %s (%s, %zu inputs) from %s\n", description->display_name.c_str(),
              description->name.c_str(), description->inputs.size(), path.c_str());
  std::printf("%d frames of %dx%d, trails: a0=0.25 b0=1 b1=-0.75 (y[n] = 0.25 x[n] + 0.75 y[n-1])\n", kFrames,
              kWidth, kHeight);
  std::printf("frame  input luma  output luma  trail (px)\n");
  const size_t count = static_cast<size_t>(kWidth) * kHeight;
  vornel::host::HostFrame& in = inst.input_frame();
  vornel::host::HostFrame& out = inst.output_frame();
  in.reset(kWidth, kHeight);
  uint32_t seed = 12345;
  for (int n = 0; n < kFrames; ++n) {
    render(n, in.pixels().data(), seed);
    inst.update();
    std::printf("%5d  %10.2f  %11.2f  %10d%s\n", n + 1, mean_luma(in.pixels().data(), count),
                mean_luma(out.pixels().data(), count), trail_length(out.pixels().data(), n),
                n < 4 ? "  (warm-up: histories filling)" : "");
  }
  draw("last input frame:", in.pixels().data());
  draw("last output frame (the square drags a fading trail):", out.pixels().data());
  return 0;
}
