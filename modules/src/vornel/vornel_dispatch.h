// SPDX-License-Identifier: MIT
// The dispatch table: which code runs each operation of the step on this instance. It is
// filled once, when the filter state is made, and the step reads it and nothing else: no CPU
// question is asked per step, and nothing global is kept.
//
// Filling goes from the portable code up: the portable entries first, then each instruction
// set the CPU has, each overwriting what it does better and returning early when the next is
// not there or not wanted. The operations (one file each per instruction set):
//   the double step          vornel_kernel_double_{sse2,avx2}.cpp; portable: the reference kernel
//   the sixteen-bit step     vornel_kernel_integer_{sse2,avx2}.cpp; portable: one pixel at a time
//   the piece step           vornel_kernel_pieces_{sse2,avx2}.cpp; portable: none (the double
//                            step is as fast without vectors)
// WebAssembly with SIMD (the page's SIMD build) fills the SSE2 level with its own sixteen-bit
// and piece groups (vornel_kernel_{integer,pieces}_wasm.cpp); its double step is the portable one.
//
// VORNEL_KERNEL in the environment, read when the filter state is made, forces a path for
// tests and benchmarks: "portable", "sse2" or "avx2" fills the table no further than that
// instruction set (never past what the CPU has), and a "-double" suffix ("avx2-double") leaves
// the exact integer steps out, so the double step of that set computes every coefficient set.
// Unset, empty or any other value: the CPU's own choice.
#ifndef VORNEL_DISPATCH_H
#define VORNEL_DISPATCH_H

#include "vornel/vornel_kernel.h"
#include "vornel/vornel_kernel_integer.h"
#include "vornel/vornel_kernel_pieces.h"

enum VornelIsa { VORNEL_ISA_PORTABLE = 0, VORNEL_ISA_SSE2 = 1, VORNEL_ISA_AVX2 = 2 };

struct VornelDispatch {
  VornelKernel step;               // the double step, any coefficient set
  VornelFusedKernel step_fused;    // its one-pass form
  int exact_steps;                 // the sixteen-bit and piece steps are taken where they apply
  VornelIntegerGroups integer_groups;  // the sixteen-bit step's vector groups; null: none
  VornelPieceGroups piece_groups;      // the piece step's vector groups; null: no piece step
  int isa;                         // the instruction set the table was filled up to
};

// The widest instruction set this CPU runs: the one CPU question the module asks.
int vornel_cpu_isa(void);

// Fills the table up to isa (capped at vornel_cpu_isa()), with or without the exact integer
// steps.
void vornel_dispatch_fill(VornelDispatch* d, int isa, int exact_steps);

// Fills the table as a new filter state gets it: the CPU's choice, or what VORNEL_KERNEL asks.
void vornel_dispatch_init(VornelDispatch* d);

// Which step the table takes for these coefficients.
enum VornelStepKind { VORNEL_STEP_DOUBLE, VORNEL_STEP_SIXTEEN_BIT, VORNEL_STEP_PIECES };
VornelStepKind vornel_dispatch_step(const VornelDispatch* d, const VornelKernelCoefficients* k,
                                    VornelIntegerWeights* w, VornelPieceWeights* pw);

#endif
