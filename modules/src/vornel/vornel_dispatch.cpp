// Picks the kernel for the CPU the module runs on.
#include "vornel/vornel_kernel.h"

void vornel_kernel_portable(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k) {
  vornel_kernel_reference(out, h, count, k);
}

VornelKernel vornel_select_kernel(void) {
  VornelKernel kernel = vornel_kernel_portable;
#if defined(VORNEL_HAVE_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) kernel = vornel_kernel_sse2;
  if (__builtin_cpu_supports("avx2")) kernel = vornel_kernel_avx2;
#endif
  return kernel;
}
