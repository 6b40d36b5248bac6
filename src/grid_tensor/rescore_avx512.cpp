// The rescoring kernels for processors with AVX-512 F and DQ (eight lanes); this file alone is
// built with -mavx512f -mavx512dq and is only called after the processor was asked.
#define VRN_RESCORE_NAMESPACE avx512
#include "grid_tensor/rescore_kernel.inc"
