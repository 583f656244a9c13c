// SPDX-License-Identifier: MIT
// vornel.so's own frames for a run (the module through its entry points, as the engine drives
// it), with the starts a host makes: warm or cold, restarts before given frames, record off
// over given frames. The alpha as the filter filters it: the alpha bytes three to a word through
// an instance of their own.
#ifndef VORNEL_TESTS_OBS_REFERENCE_H
#define VORNEL_TESTS_OBS_REFERENCE_H

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "clip.h"
#include "vornel_host/instance.h"
#include "vornel_host/module.h"

namespace vornel::obs_test {

struct Expect {
  VornelCoefficients c;
  bool warm = true;
  std::set<size_t> restarts;        // frames before which the filter starts afresh
  std::function<bool(size_t)> record = [](size_t) { return true; };
};

using Frames = std::vector<std::vector<uint32_t>>;

inline host::Result<Frames> reference(const Frames& inputs, int w, int h, const Expect& e) {
  auto module = host::Module::load(VORNEL_MODULE_PATH);
  if (!module) return host::Error{module.error()};
  auto description = host::describe((*module)->api());
  if (!description) return host::Error{description.error()};
  auto inst = host::HostInstance::create((*module)->api(), *description);
  if (!inst) return host::Error{inst.error()};
  if (auto s = (*inst)->set_coefficients(e.c); !s) return host::Error{s.error()};
  Frames out;
  bool fresh = true;
  for (size_t n = 0; n < inputs.size(); ++n) {
    if (e.restarts.count(n)) {
      if (auto s = (*inst)->restart(); !s) return host::Error{s.error()};
      fresh = true;
    }
    (*inst)->set("record", e.record(n) ? 1 : 0);
    (*inst)->input_frame().assign(w, h, inputs[n]);
    if (fresh && e.warm) {
      if (auto s = (*inst)->prime(); !s) return host::Error{s.error()};
    }
    fresh = false;
    (*inst)->update();
    out.push_back((*inst)->output_frame().copy());
  }
  return out;
}

// The alpha bytes of each frame packed three to a word, filtered, and spread back: the alpha the
// filter gives with alpha "filter".
inline host::Result<Frames> reference_alpha(const Frames& inputs, int w, int h, const Expect& e) {
  const size_t n = static_cast<size_t>(w) * h, count = (n + 2) / 3;
  Frames packed;
  for (const auto& f : inputs) {
    std::vector<uint32_t> words(count, 0);
    for (size_t i = 0; i < n; ++i) words[i / 3] |= (f[i] >> 24) << (8 * (i % 3));
    packed.push_back(std::move(words));
  }
  auto filtered = reference(packed, static_cast<int>(count), 1, e);
  if (!filtered) return filtered;
  Frames alpha;
  for (const auto& words : *filtered) {
    std::vector<uint32_t> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = (words[i / 3] >> (8 * (i % 3)) & 0xFFu) << 24;
    alpha.push_back(std::move(a));
  }
  return alpha;
}

// The built-in clip's frames at a size, with an alpha that moves (for the alpha cases) or 0xFF.
inline Frames clip_frames(int w, int h, size_t count, bool moving_alpha) {
  clip::Clip clip(w, h);
  Frames frames;
  for (size_t n = 0; n < count; ++n) {
    std::vector<uint32_t> f(static_cast<size_t>(w) * h);
    clip.next(f.data());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t a = moving_alpha ? static_cast<uint32_t>((x * 5 + y * 3 + static_cast<int>(n) * 17) & 0xFF) : 0xFFu;
        uint32_t& p = f[static_cast<size_t>(y) * w + x];
        p = (p & 0x00FFFFFFu) | a << 24;
      }
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace vornel::obs_test

#endif
