// SPDX-License-Identifier: MIT
// The entry points as linked into this test program.
#include "vornel/vornel.h"
#include "vornel_host/module.h"

const vornel::host::Api& test_api() {
#define VORNEL_TEST_LINKED_ENTRY_POINT(result, name, parameters) name,
  static const vornel::host::Api api = {VORNEL_HOST_ENTRY_POINTS(VORNEL_TEST_LINKED_ENTRY_POINT)};
#undef VORNEL_TEST_LINKED_ENTRY_POINT
  static const bool initialised = initSO(vornel::host::host_log) == 1;
  (void)initialised;
  return api;
}
