// Picks the kernel for the CPU the module runs on.
#include "vornel/vornel_kernel.h"

#include <string.h>

void vornel_kernel_portable(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k) {
  vornel_kernel_reference(out, h, count, k);
}

// Without vectors the per-pixel loop is the cost, and streaming copies beside it are cheaper
// than three stores per pixel: the input is copied first (so that the output may be the input
// buffer), the step reads the copy, and the output is copied last.
void vornel_kernel_portable_fused(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k,
                                  uint_32* x_copy, uint_32* y_copy) {
  memcpy(x_copy, h->x3, count * sizeof(uint_32));
  VornelHistory from_copy = *h;
  from_copy.x3 = x_copy;
  vornel_kernel_reference(out, &from_copy, count, k);
  memcpy(y_copy, out, count * sizeof(uint_32));
}

VornelFusedKernel vornel_fused_kernel(VornelKernel kernel) {
#if defined(VORNEL_HAVE_X86_KERNELS)
  if (kernel == vornel_kernel_avx2) return vornel_kernel_avx2_fused;
  if (kernel == vornel_kernel_sse2) return vornel_kernel_sse2_fused;
#endif
  (void)kernel;
  return vornel_kernel_portable_fused;
}

#if defined(VORNEL_HAVE_X86_KERNELS)
int vornel_cpu_has_avx2(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#endif

VornelKernel vornel_select_kernel(void) {
  VornelKernel kernel = vornel_kernel_portable;
#if defined(VORNEL_HAVE_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) kernel = vornel_kernel_sse2;
  if (vornel_cpu_has_avx2()) kernel = vornel_kernel_avx2;
#endif
  return kernel;
}
