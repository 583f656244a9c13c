// SPDX-License-Identifier: MIT
// Included after a unit's system headers: everything defined from here to the include of
// vornel_avx2_end.h is compiled for AVX2. The dispatch calls such code only on CPUs that have
// AVX2. No include guard: each AVX2 unit includes it once.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
