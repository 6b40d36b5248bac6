// The rescoring kernels for processors with AVX-512 F and DQ (eight lanes); this file alone is
// built with -mavx512f -mavx512dq and is only called after the processor was asked.
#if !defined(__AVX512F__) || !defined(__AVX512DQ__)
#error "rescore_avx512.cpp must be built with -mavx512f -mavx512dq"
#endif
#define VRN_RESCORE_NAMESPACE avx512
#define VRN_RESCORE_LANES_AVX512
#include "grid_tensor/rescore_kernel.inc"
