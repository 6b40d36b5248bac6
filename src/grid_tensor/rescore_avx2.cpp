// The rescoring kernels for processors with AVX2 (four lanes); this file alone is built with
// -mavx2 and is only called after the processor was asked.
#if !defined(__AVX2__)
#error "rescore_avx2.cpp must be built with -mavx2"
#endif
#define VRN_RESCORE_NAMESPACE avx2
#define VRN_RESCORE_LANES_AVX2
#include "grid_tensor/rescore_kernel.inc"
