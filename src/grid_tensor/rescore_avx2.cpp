// The rescoring kernels for processors with AVX2 (four lanes); this file alone is built with
// -mavx2 and is only called after the processor was asked.
#define VRN_RESCORE_NAMESPACE avx2
#include "grid_tensor/rescore_kernel.inc"
