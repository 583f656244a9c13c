// SPDX-License-Identifier: MIT
// The WebAssembly SIMD groups of the sixteen-bit integer step: four pixels a group, the body
// of vornel_kernel_integer_simd.h with WebAssembly's own 128-bit instructions. The shifts take
// their count as a number, once per group, where the SSE2 shifts by a register through
// emscripten's header are taken apart into one shift per lane.
#include "vornel/vornel_kernel_wasm.h"

#if defined(VORNEL_HAVE_WASM_SIMD)

namespace {

struct WasmIntegerOps : WasmOps {
  static V set16(int16_t v) { return wasm_i16x8_splat(v); }
  static V mul16(V a, V b) { return wasm_i16x8_mul(a, b); }
  static V add16(V a, V b) { return wasm_i16x8_add(a, b); }
  static V sub16(V a, V b) { return wasm_i16x8_sub(a, b); }
  // The count is the low lane of n, 0..15 (vornel_integer_weights keeps the shift within it).
  // It is made a number afresh at each use: a count hoisted out of the loop as a vector is no
  // longer seen to be the same in every lane, and the shift is then done lane by lane.
  static uint32_t count(V n) {
    uint32_t c = static_cast<uint32_t>(wasm_i32x4_extract_lane(n, 0));
    __asm__ volatile("" : "+r"(c));
    return c;
  }
  static V sll16(V a, V n) { return wasm_i16x8_shl(a, count(n)); }
  static V sra16(V a, V n) { return wasm_i16x8_shr(a, count(n)); }
};

}  // namespace

#include "vornel/vornel_kernel_integer_simd.h"

size_t vornel_integer_groups_wasm(uint_32* out, const uint_32* const* f, size_t count, const VornelIntegerWeights* w,
                                  uint_32* x_copy, uint_32* y_copy) {
  return integer_groups<WasmIntegerOps>(out, f, count, w, x_copy, y_copy);
}

#endif
