// SPDX-License-Identifier: MIT
// The native side of the designer page's browser tests: the built-in clip through vornel.so
// (loaded as the engine loads it), and the clip and a run's frames as PNG files.
//   clip_reference checksums warm|cold W H FRAMES a0 a1 a2 a3 b0 b1 b2 b3 [RECORD_OFF_FROM RECORD_OFF_TO]
//       the output checksum of each frame, in hex, one a line; warm: the histories filled with
//       the first frame through the module's entry points (HostInstance::prime) before its
//       update, cold: the module's own warm-up
//   clip_reference write W H FRAMES DIR      DIR/clip_001.png, ...
//   clip_reference png-checksums FILE...     the checksum of each PNG's red, green and blue
//   clip_reference compare W H FRAMES guard|levels THRESHOLD KEEP GUARD warm|cold a0 .. b3 [DIR]
//       the designer's compare view through the core library's frame session: the built-in
//       clip under its temporal noise, filtered by two sessions with the setting (keep levels
//       KEEP, motion guard GUARD, the start policy), the switch off on the left and on at the
//       right (the guard at THRESHOLD, or keep levels); per frame the checksums of the noisy
//       input, the left, the right and the clean frame, in hex, then the squared errors of the
//       noisy input, the left and the right against the clean frame; then "psnr" and the three
//       PSNRs over all frames. With DIR: the clean, noisy, left and right frames, one after the
//       other, as the words' bytes in DIR/clean.raw, noisy.raw, left.raw and right.raw.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clip.h"
#include "noisy_clip.h"
#include "image.h"
#include "png_read.h"
#include "vornel_host/instance.h"
#include "vornel_host/module.h"
#include "vornel_session.h"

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

int compare(int w, int h, int frames, bool guard, int threshold, const VornelSettings& setting, const std::string& dir) {
  VornelSettings side[2] = {setting, setting};
  if (guard)
    side[0].motion_guard = 0, side[1].motion_guard = threshold;
  else
    side[0].keep_levels = 0, side[1].keep_levels = 1;
  VornelSession* session[2] = {nullptr, nullptr};
  for (int k = 0; k < 2; ++k)
    if (vornel_session_open(&session[k], &side[k]) != VORNEL_OK) return fail("no session");
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<uint32_t> clean(n), noisy(n), out[2] = {std::vector<uint32_t>(n), std::vector<uint32_t>(n)};
  FILE* files[4] = {nullptr, nullptr, nullptr, nullptr};
  const char* names[4] = {"/clean.raw", "/noisy.raw", "/left.raw", "/right.raw"};
  const std::vector<uint32_t>* frame_of[4] = {&clean, &noisy, &out[0], &out[1]};
  for (int k = 0; k < 4 && !dir.empty(); ++k)
    if ((files[k] = std::fopen((dir + names[k]).c_str(), "wb")) == nullptr) return fail("cannot write " + dir + names[k]);
  vornel::clip::NoisyClip clip(w, h);
  uint64_t sums[3] = {0, 0, 0};
  int status = 0;
  for (int f = 0; f < frames && status == 0; ++f) {
    clip.next(clean.data(), noisy.data());
    for (int k = 0; k < 2; ++k)
      if (vornel_session_frame(session[k], NAN, noisy.data(), 4 * w, out[k].data(), 4 * w, w, h) < 0)
        status = fail("a frame could not be filtered");
    uint64_t e[3];
    const std::vector<uint32_t>* shown[3] = {&noisy, &out[0], &out[1]};
    for (int k = 0; k < 3; ++k) sums[k] += e[k] = vornel::clip::rgb_squared_error(clean.data(), shown[k]->data(), n);
    std::printf("%x %x %x %x %llu %llu %llu\n", vornel::clip::rgb_checksum(noisy.data(), n),
                vornel::clip::rgb_checksum(out[0].data(), n), vornel::clip::rgb_checksum(out[1].data(), n),
                vornel::clip::rgb_checksum(clean.data(), n), static_cast<unsigned long long>(e[0]),
                static_cast<unsigned long long>(e[1]), static_cast<unsigned long long>(e[2]));
    for (int k = 0; k < 4; ++k)
      if (files[k] != nullptr && std::fwrite(frame_of[k]->data(), 4, n, files[k]) != n) status = fail("a short write");
  }
  const uint64_t samples = uint64_t{3} * n * static_cast<uint64_t>(frames);
  std::printf("psnr %.17g %.17g %.17g\n", vornel::clip::psnr(sums[0], samples), vornel::clip::psnr(sums[1], samples),
              vornel::clip::psnr(sums[2], samples));
  for (int k = 0; k < 4; ++k)
    if (files[k] != nullptr && std::fclose(files[k]) != 0) status = fail("cannot write " + dir + names[k]);
  for (int k = 0; k < 2; ++k) vornel_session_close(&session[k]);
  return status;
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
  if ((a.size() == 17 || a.size() == 18) && a[0] == "compare" && (a[4] == "guard" || a[4] == "levels") &&
      (a[8] == "warm" || a[8] == "cold")) {
    VornelSettings s;
    vornel_settings_default(&s);
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      *vornel_coefficient_at(&s.coefficients, i) = std::strtod(a[9 + static_cast<size_t>(i)].c_str(), nullptr);
    s.alpha = VORNEL_ALPHA_NONE, s.keep_levels = whole(6), s.motion_guard = whole(7), s.warm_start = a[8] == "warm";
    return compare(whole(1), whole(2), whole(3), a[4] == "guard", whole(5), s, a.size() == 18 ? a[17] : "");
  }
  if (a.size() == 5 && a[0] == "write") return write(whole(1), whole(2), whole(3), a[4]);
  if (a.size() >= 2 && a[0] == "png-checksums") return png_checksums({a.begin() + 1, a.end()});
  return fail("usage: clip_reference checksums|compare|write|png-checksums ...");
}
