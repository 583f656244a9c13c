// SPDX-License-Identifier: MIT
// The native side of the designer page's browser tests: the built-in clip through vornel.so
// (loaded as the engine loads it), and the clip and a run's frames as PNG files.
//   clip_reference checksums warm|cold W H FRAMES a0 a1 a2 a3 b0 b1 b2 b3 [RECORD_OFF_FROM RECORD_OFF_TO]
//       the output checksum of each frame, in hex, one a line; warm: the histories filled with
//       the first frame through the module's entry points (HostInstance::prime) before its
//       update, cold: the module's own warm-up
//   clip_reference write W H FRAMES DIR      DIR/clip_001.png, ...
//   clip_reference png-checksums FILE...     the checksum of each PNG's red, green and blue
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clip.h"
#include "image.h"
#include "png_read.h"
#include "vornel_host/instance.h"
#include "vornel_host/module.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "clip_reference: %s\n", what.c_str());
  return 1;
}

int checksums(bool warm, int w, int h, int frames, const VornelCoefficients& c, int off_from, int off_to) {
  auto loaded = vornel::host::load_instance(VORNEL_MODULE_PATH);
  if (!loaded) return fail(loaded.error());
  vornel::host::HostInstance* inst = loaded->instance.get();
  if (!inst->set_coefficients(c)) return fail("the module lacks a coefficient");
  vornel::clip::Clip clip(w, h);
  std::vector<uint32_t> frame(static_cast<size_t>(w) * h);
  for (int n = 0; n < frames; ++n) {
    inst->set("record", n >= off_from && n < off_to ? 0 : 1);
    clip.next(frame.data());
    inst->input_frame().assign(w, h, frame);
    if (n == 0 && warm)
      if (auto primed = inst->prime(); !primed) return fail(primed.error());
    inst->update();
    const std::vector<uint32_t> y = inst->output_frame().copy();
    std::printf("%x\n", vornel::clip::rgb_checksum(y.data(), y.size()));
  }
  return 0;
}

int write(int w, int h, int frames, const std::string& dir) {
  vornel::clip::Clip clip(w, h);
  std::vector<uint32_t> frame(static_cast<size_t>(w) * h);
  for (int n = 0; n < frames; ++n) {
    clip.next(frame.data());
    vornel::cli::Image image(w, h, vornel::cli::Rgba{0, 0, 0, 255});
    for (size_t i = 0; i < frame.size(); ++i)
      image.pixels[i] = vornel::cli::Rgba{static_cast<uint8_t>(frame[i] >> 16), static_cast<uint8_t>(frame[i] >> 8),
                                          static_cast<uint8_t>(frame[i]), 255};
    char name[32];
    std::snprintf(name, sizeof name, "/clip_%03d.png", n + 1);
    if (auto written = vornel::cli::write_png(dir + name, image); !written) return fail(written.error());
  }
  return 0;
}

int png_checksums(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    auto image = read_png(f);
    if (!image) return fail(image.error());
    std::vector<uint32_t> words;
    for (const auto& p : image->pixels) words.push_back(uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b);
    std::printf("%x\n", vornel::clip::rgb_checksum(words.data(), words.size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto whole = [&](size_t i) { return std::atoi(a[i].c_str()); };
  if (a.size() >= 13 && a[0] == "checksums" && (a[1] == "warm" || a[1] == "cold")) {
    VornelCoefficients c{};
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      *vornel_coefficient_at(&c, i) = std::strtod(a[5 + static_cast<size_t>(i)].c_str(), nullptr);
    const int from = a.size() >= 15 ? whole(13) : -1, to = a.size() >= 15 ? whole(14) : -1;
    return checksums(a[1] == "warm", whole(2), whole(3), whole(4), c, from, to);
  }
  if (a.size() == 5 && a[0] == "write") return write(whole(1), whole(2), whole(3), a[4]);
  if (a.size() >= 2 && a[0] == "png-checksums") return png_checksums({a.begin() + 1, a.end()});
  return fail("usage: clip_reference checksums|write|png-checksums ...");
}
