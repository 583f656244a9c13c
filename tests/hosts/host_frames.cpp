// SPDX-License-Identifier: MIT
// The native side of the cross-host test: the built-in clip as raw frames, the module's own
// frames for a setting (vornel.so through its entry points, as the engine drives it), and the
// checksums the designer page reports, all as raw 0x00RRGGBB words (bgr0 bytes).
//   host_frames clip W H FRAMES                          the clip, to standard output
//   host_frames reference W H warm|cold FREEZE a0..b3    the module on the clip frames read from
//                                                        standard input (FREEZE: the frame from
//                                                        which record is off, or -1)
//   host_frames reference ... a0..b3 levels              the same in the keep-levels form: the
//                                                        core's keep-levels state, linked in
//   host_frames reference ... a0..b3 [levels] guard T    either, each frame then guarded at T by
//                                                        the model of the motion guard
//   host_frames checksums W H                            each frame's checksum, in hex, a line
//   host_frames coefficients TEXT                        the eight coefficients a setting text
//                                                        gives, each the shortest exact decimal
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clip.h"
#include "guard_model.h"
#include "vornel/vornel_levels.h"
#include "vornel_host/instance.h"
#include "vornel_params.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "host_frames: %s\n", what.c_str());
  return 1;
}

bool read_frame(std::vector<uint32_t>& frame) {
  return std::fread(frame.data(), sizeof(uint32_t), frame.size(), stdin) == frame.size();
}

// Writes a frame y of the step's, guarded at t by the model over its input x (t 0: as it is).
bool write_frame(const std::vector<uint32_t>& x, std::vector<uint32_t> y, int t) {
  for (size_t i = 0; i < y.size(); ++i) y[i] = vornel::test_support::guard_model(x[i], y[i], t);
  return std::fwrite(y.data(), sizeof(uint32_t), y.size(), stdout) == y.size();
}

int reference(int w, int h, bool warm, long freeze, const VornelCoefficients& c, int guard) {
  auto loaded = vornel::host::load_instance(VORNEL_MODULE_PATH);
  if (!loaded) return fail(loaded.error());
  vornel::host::HostInstance* inst = loaded->instance.get();
  if (!inst->set_coefficients(c)) return fail("the module lacks a coefficient");
  std::vector<uint32_t> frame(static_cast<size_t>(w) * h);
  for (long n = 0; read_frame(frame); ++n) {
    inst->set("record", freeze >= 0 && n >= freeze ? 0 : 1);
    inst->input_frame().assign(w, h, frame);
    if (n == 0 && warm && !inst->prime()) return fail("cannot prime the instance");
    inst->update();
    if (!write_frame(frame, inst->output_frame().copy(), guard)) return fail("cannot write");
  }
  return 0;
}

int reference_levels(int w, int h, bool warm, long freeze, const VornelCoefficients& c, int guard) {
  VornelLevels* s = vornel_levels_new();
  if (s == nullptr) return fail("out of memory");
  std::vector<uint32_t> frame(static_cast<size_t>(w) * h), y(frame.size());
  int status = 0;
  for (long n = 0; status == 0 && read_frame(frame); ++n) {
    if (n == 0 && warm && !vornel_levels_prime(s, frame.data(), w, h))
      status = fail("cannot prime");
    else if (!vornel_levels_step(s, frame.data(), y.data(), w, h, freeze >= 0 && n >= freeze ? 0 : 1, &c))
      status = fail("out of memory");
    else if (!write_frame(frame, y, guard))
      status = fail("cannot write");
  }
  vornel_levels_free(s);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto whole = [&](size_t i) { return std::atoi(a[i].c_str()); };
  if (a.size() == 4 && a[0] == "clip") {
    vornel::clip::Clip clip(whole(1), whole(2));
    std::vector<uint32_t> frame(static_cast<size_t>(whole(1)) * whole(2));
    for (int n = 0; n < whole(3); ++n) {
      clip.next(frame.data());
      if (std::fwrite(frame.data(), sizeof(uint32_t), frame.size(), stdout) != frame.size())
        return fail("cannot write");
    }
    return 0;
  }
  if (a.size() >= 13 && a[0] == "reference") {
    VornelCoefficients c{};
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      *vornel_coefficient_at(&c, i) = std::strtod(a[5 + static_cast<size_t>(i)].c_str(), nullptr);
    size_t at = 13;
    const bool levels = at < a.size() && a[at] == "levels";
    if (levels) ++at;
    int guard = 0;
    if (at + 1 < a.size() && a[at] == "guard") {
      guard = std::atoi(a[at + 1].c_str());
      at += 2;
    }
    if (at != a.size()) return fail("usage: host_frames reference W H warm|cold FREEZE a0..b3 [levels] [guard T]");
    return (levels ? reference_levels : reference)(whole(1), whole(2), a[3] == "warm", std::atol(a[4].c_str()), c,
                                                   guard);
  }
  if (a.size() == 3 && a[0] == "checksums") {
    std::vector<uint32_t> frame(static_cast<size_t>(whole(1)) * whole(2));
    while (read_frame(frame)) std::printf("%x\n", vornel::clip::rgb_checksum(frame.data(), frame.size()));
    return 0;
  }
  if (a.size() == 2 && a[0] == "coefficients") {
    VornelCoefficients c = vornel_params_default_coefficients();
    if (!vornel_setting_parse(a[1].c_str(), &c)) return fail("not a setting: " + a[1]);
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) {
      char v[40];
      vornel_shortest(vornel_coefficient_get(&c, i), v, sizeof v);
      std::printf("%s%s", i ? " " : "", v);
    }
    std::printf("\n");
    return 0;
  }
  return fail("usage: host_frames clip|reference|checksums|coefficients ...");
}
