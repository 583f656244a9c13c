// SPDX-License-Identifier: MIT
// The entry points of the built vornel.so, loaded with dlopen as the host loads it.
#include <cstdio>
#include <cstdlib>

#include "vornel_host/module.h"

const char* test_module_path() {
  const char* env = std::getenv("VORNEL_MODULE");
  return env != nullptr && *env != '\0' ? env : VORNEL_MODULE_PATH;
}

const vornel::host::Api& test_api() {
  static const auto module = vornel::host::Module::load(test_module_path());
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    std::abort();
  }
  return (*module)->api();
}
