// SPDX-License-Identifier: MIT
// run_clips DIR: makes the clips of vornel run's tests in DIR, once for a whole test run (ctest's
// fixture of those tests).
#include <cstdio>

#include "run_clips.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: run_clips DIR\n");
    return 2;
  }
  const std::string failed = vornel::test_support::make_shared_run_clips(argv[1]);
  if (!failed.empty()) {
    std::fprintf(stderr, "run_clips: %s\n", failed.c_str());
    return 1;
  }
  return 0;
}
