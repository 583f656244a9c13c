// SPDX-License-Identifier: MIT
// vornel_clip_bench CLIP.raw WIDTH HEIGHT [PASSES [general]]
// Reads a raw bgr0 clip into memory and runs every frame through vornel.so (record on, a
// four-tap average; with "general", every one of the eight weights in use), PASSES times;
// prints the frames run and the milliseconds per frame of the update calls.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "vornel_host/instance.h"

// Times the module on real footage: the checks and the whole clip's read come first, then one
// instance is loaded, described, created and given its weights. Each frame is copied into that
// instance's single input frame before an update. The instance is kept across frames and passes,
// so a later pass continues from the state the previous one left. Bad arguments return 2, and a
// failed read, load or creation returns 1.
int main(int argc, char** argv) {
  if (argc < 4 || argc > 6 || (argc == 6 && std::strcmp(argv[5], "general") != 0)) {
    std::fprintf(stderr, "usage: %s CLIP.raw WIDTH HEIGHT [PASSES [general]]\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  const int passes = argc >= 5 ? std::atoi(argv[4]) : 1;
  const bool general = argc == 6;
  if (w <= 0 || h <= 0 || passes <= 0) {
    std::fprintf(stderr, "%s: width, height and passes must be positive\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  const std::vector<char> clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cast comes first so that the product is formed in size_t, not int: 3840x2160 gives
  // 33177600 bytes.
  const size_t frame_bytes = static_cast<size_t>(w) * h * 4;
  // An empty file fails the first test, so at least one frame exists and the average below never
  // divides by zero.
  if (clip.size() < frame_bytes || clip.size() % frame_bytes != 0) {
    std::fprintf(stderr, "%s: %s is not a whole number of %dx%d bgr0 frames\n", argv[0], argv[1], w, h);
    return 1;
  }
  const size_t frames = clip.size() / frame_bytes;

  auto module = vornel::host::Module::load(vornel::host::default_module_path());
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    return 1;
  }
  auto description = vornel::host::describe((*module)->api());
  if (!description) {
    std::fprintf(stderr, "%s\n", description.error().c_str());
    return 1;
  }
  auto inst = vornel::host::HostInstance::create((*module)->api(), *description);
  if (!inst) {
    std::fprintf(stderr, "%s\n", inst.error().c_str());
    return 1;
  }
  if (general) {
    const double c[] = {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05};
    const char* ids[] = {"a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"};
    for (int i = 0; i < 8; ++i) (*inst)->set(ids[i], c[i]);
  } else {
    for (const char* id : {"a0", "a1", "a2", "a3"}) (*inst)->set(id, 0.25);
  }
  vornel::host::HostFrame& frame = (*inst)->input_frame();
  frame.reset(w, h);

  double seconds = 0;
  for (int pass = 0; pass < passes; ++pass)
    for (size_t f = 0; f < frames; ++f) {
      std::memcpy(frame.pixels().data(), clip.data() + f * frame_bytes, frame_bytes);
      // The clock starts after the copy, which keeps the memcpy out of the measured time.
      const auto start = std::chrono::steady_clock::now();
      (*inst)->update();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  const size_t run = frames * static_cast<size_t>(passes);
  // For example, 50 frames in 2 passes taking 0.4 s print 100 frames and 4.000 ms.
  std::printf("frames %zu ms_per_frame %.3f\n", run, 1000.0 * seconds / static_cast<double>(run));
  return 0;
}
