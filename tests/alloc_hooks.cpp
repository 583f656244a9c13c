// SPDX-License-Identifier: MIT
#include "alloc_hooks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
// The wrappers at the end replace the C allocation functions, ask attempt_fails whether to refuse
// a call, and otherwise pass it to these entry points, since calling malloc itself would recurse.
// Blocks obtained while armed go into g_blocks. Freeing looks there whether armed or not, so live
// stays right when a block is released later.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
}

namespace alloc_hooks {
namespace {

State g_state;

// Open-addressing set of the blocks obtained while armed; needs no allocation of its own.
constexpr size_t kSlots = 1 << 16;
void* g_blocks[kSlots];
// Marks a freed slot. Unlike null it does not end the search in forget, so blocks stored further
// along stay reachable.
void* const kTombstone = reinterpret_cast<void*>(1);

// Drops the low four bits, zero in 16-byte aligned blocks, and keeps the top 16 bits of the
// product: 0 to 65535, which must match kSlots.
size_t slot_of(void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48; }

void remember(void* p) {
  for (size_t i = slot_of(p);; i = (i + 1) % kSlots)
    if (g_blocks[i] == nullptr || g_blocks[i] == kTombstone) {
      g_blocks[i] = p;
      ++g_state.live;
      return;
    }
}

void forget(void* p) {
  for (size_t i = slot_of(p); g_blocks[i] != nullptr; i = (i + 1) % kSlots)
    if (g_blocks[i] == p) {
      g_blocks[i] = kTombstone;
      --g_state.live;
      return;
    }
}

// Decides whether this allocation attempt, made from `site`, fails.
bool attempt_fails(void* site) {
  if (!g_state.armed) return false;
  const long n = ++g_state.allocations;
  const bool fails = g_state.fail_at != 0 && (n == g_state.fail_at || (g_state.fail_after && n > g_state.fail_at));
  if (fails && g_state.failed++ == 0) g_state.failed_site = site;
  return fails;
}

void* obtained(void* p) {
  if (p != nullptr && g_state.armed) remember(p);
  return p;
}

}  // namespace

State& state() { return g_state; }

// Also disarms the hooks, so it comes before Armed. Blocks tracked earlier are forgotten, and
// freeing them later leaves live unchanged.
void reset(long fail_at, bool fail_after) {
  g_state = State{};
  g_state.fail_at = fail_at;
  g_state.fail_after = fail_after;
  std::memset(g_blocks, 0, sizeof g_blocks);
}

}  // namespace alloc_hooks

using namespace alloc_hooks;

// Exported from the test program, so that a module loaded with dlopen allocates through them
// too.
extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) noexcept {
  // The return address is taken here, not in attempt_fails, so that it names the caller of malloc.
  if (attempt_fails(__builtin_return_address(0))) return nullptr;
  return obtained(__libc_malloc(size));
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) noexcept {
  if (attempt_fails(__builtin_return_address(0))) return nullptr;
  return obtained(__libc_calloc(count, size));
}

__attribute__((visibility("default"))) void* realloc(void* ptr, size_t size) noexcept {
  if (attempt_fails(__builtin_return_address(0))) return nullptr;
  void* p = __libc_realloc(ptr, size);
  if (p != nullptr && ptr != nullptr) forget(ptr);
  return obtained(p);
}

__attribute__((visibility("default"))) void free(void* ptr) noexcept {
  if (ptr != nullptr) forget(ptr);
  __libc_free(ptr);
}

}  // extern "C"
