// SPDX-License-Identifier: MIT
// Golden checksums: whole outputs of a fixed clip through five coefficient sets, recorded and
// frozen steps, a size change and back. The pixels behind these values are the ones the
// oracle tests (hand-computed cases, the reference kernel, the model in the fuzzer) check; the
// checksums pin them, so that any change to the step or a kernel that alters one pixel of one
// frame on any machine fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter_rig.h"
#include "forced_kernel.h"

namespace {

uint64_t fnv1a(uint64_t h, const std::vector<uint32_t>& words) {
  for (uint32_t w : words)
    for (int b = 0; b < 4; ++b) h = (h ^ ((w >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
  return h;
}

// The paths to check, as VORNEL_KERNEL names them for a new filter state (empty: the module's
// own choice, the integer steps for the sets they take): the full table of each instruction set
// this CPU runs, and the double kernel of each alone for every set ("-double"). The module
// reads the variable when it makes the filter state, through the entry points as well.
std::vector<std::string> paths_to_check() {
  std::vector<std::string> list = {"", "portable", "portable-double"};
#if defined(__x86_64__)
  __builtin_cpu_init();
  list.insert(list.end(), {"sse2", "sse2-double"});
  if (__builtin_cpu_supports("avx2")) list.insert(list.end(), {"avx2", "avx2-double"});
#endif
  return list;
}

uint64_t run_clip(const VornelCoefficients& c, const std::string& path) {
  const ForcedPath forced(path.empty() ? nullptr : path.c_str());
  FilterRig rig;  // the filter state is made here, with the path forced
  EXPECT_TRUE(rig.host->set_coefficients(c));
  uint32_t seed = 12345;
  uint64_t h = 0xCBF29CE484222325ull;
  for (int step = 0; step < 24; ++step) {
    const int w = step >= 12 && step < 17 ? 19 : 37, hgt = step >= 12 && step < 17 ? 11 : 23;
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * hgt);
    for (uint32_t& p : pixels) p = seed = seed * 1664525u + 1013904223u;
    rig.set(in_record, step == 9 || step == 10 || step == 21 ? 0 : 1);
    h = fnv1a(h, rig.step(w, hgt, pixels));
  }
  return h;
}

TEST(Golden, WholeOutputsOfAFixedClip) {
  const VornelCoefficients general = {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05};
  const VornelCoefficients trails = {0.25, 0, 0, 0, 1, -0.75, 0, 0};
  const VornelCoefficients smooth = {0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0};
  const VornelCoefficients lowpass = {0.0180989336, 0.054296799, 0.054296799, 0.0180989336, 1,
                                      -1.76004183,  1.18289328,  -0.27805993};
  const VornelCoefficients round_b0 = {0.25, 0.25, 0.25, 0.25, 1.2, -0.1, -0.05, 0.02};  // b0 not a power of two
  for (const std::string& kernel : paths_to_check()) {
    SCOPED_TRACE(kernel.empty() ? "the module's own choice" : "VORNEL_KERNEL=" + kernel);
    EXPECT_EQ(run_clip(general, kernel), 366723085591471145ull);
    EXPECT_EQ(run_clip(trails, kernel), 8348348358424260093ull);
    EXPECT_EQ(run_clip(smooth, kernel), 15811669326499840086ull);
    EXPECT_EQ(run_clip(lowpass, kernel), 7202421950155671353ull);
    EXPECT_EQ(run_clip(round_b0, kernel), 4764277733798136778ull);
  }
}

}  // namespace
