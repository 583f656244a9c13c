// SPDX-License-Identifier: MIT
// malloc, calloc, realloc and free interposed in the test executable: counts allocations,
// tracks which blocks are live, and fails chosen allocations. Only allocations made while
// `armed` is set are counted, tracked and failed, so the test harness itself stays out of it.
#ifndef VORNEL_TESTS_ALLOC_HOOKS_H
#define VORNEL_TESTS_ALLOC_HOOKS_H

namespace alloc_hooks {

struct State {
  bool armed = false;
  long allocations = 0;  // attempts while armed, failed ones included
  long failed = 0;
  long fail_at = 0;             // fail the attempt with this number (1-based); 0: none
  bool fail_after = false;      // and, when set, every later attempt too
  long live = 0;                // blocks obtained while armed and not yet freed
  void* failed_site = nullptr;  // where the first failed attempt was made (its return address)
};

State& state();

// Resets the counters and the tracking table, with the given failure plan.
void reset(long fail_at = 0, bool fail_after = false);

// Arms the hooks for the lifetime of the object.
struct Armed {
  Armed() { state().armed = true; }
  ~Armed() { state().armed = false; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// Disarms the hooks for the lifetime of the object (for test code called back from an armed
// call, such as a log callback).
struct Paused {
  bool was = state().armed;
  Paused() { state().armed = false; }
  ~Paused() { state().armed = was; }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

}  // namespace alloc_hooks

#endif
