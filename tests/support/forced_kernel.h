// SPDX-License-Identifier: MIT
// VORNEL_KERNEL set for a scope (the path a filter state made in it takes, vornel_dispatch.h),
// and put back as it was when the scope ends.
#ifndef VORNEL_TESTS_FORCED_KERNEL_H
#define VORNEL_TESTS_FORCED_KERNEL_H

#include <cstdlib>
#include <string>

struct ForcedPath {
  std::string saved;
  bool had;
  // A null name leaves VORNEL_KERNEL unset for the scope.
  explicit ForcedPath(const char* name) {
    const char* before = std::getenv("VORNEL_KERNEL");
    had = before != nullptr;
    if (had) saved = before;
    if (name != nullptr) {
      setenv("VORNEL_KERNEL", name, 1);
    } else {
      unsetenv("VORNEL_KERNEL");
    }
  }
  ~ForcedPath() {
    if (had) {
      setenv("VORNEL_KERNEL", saved.c_str(), 1);
    } else {
      unsetenv("VORNEL_KERNEL");
    }
  }
  ForcedPath(const ForcedPath&) = delete;
  ForcedPath& operator=(const ForcedPath&) = delete;
};

#endif
