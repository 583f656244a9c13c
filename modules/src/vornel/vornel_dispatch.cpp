// Picks the kernel for the CPU the module runs on.
#include "vornel/vornel_kernel.h"

void vornel_kernel_portable(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k) {
  vornel_kernel_reference(out, h, count, k);
}

void vornel_kernel_portable_fused(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k,
                                  uint_32* x_copy, uint_32* y_copy) {
  vornel_kernel_reference_fused(out, h, count, k, x_copy, y_copy);
}

VornelFusedKernel vornel_fused_kernel(VornelKernel kernel) {
#if defined(VORNEL_HAVE_X86_KERNELS)
  if (kernel == vornel_kernel_avx2) return vornel_kernel_avx2_fused;
  if (kernel == vornel_kernel_sse2) return vornel_kernel_sse2_fused;
#endif
  (void)kernel;
  return vornel_kernel_portable_fused;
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
