// SPDX-License-Identifier: MIT
// Ends what vornel_avx2_begin.h began: the code after it is compiled for the build's own target.
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
