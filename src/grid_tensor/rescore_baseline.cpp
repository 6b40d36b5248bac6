// The rescoring kernels for the x86-64 baseline instruction set, SSE2 (two lanes).
#if !defined(__SSE2__)
#error "rescore_baseline.cpp is built for x86-64, whose baseline has SSE2"
#endif
#define VRN_RESCORE_NAMESPACE baseline
#define VRN_RESCORE_LANES_SSE2
#include "grid_tensor/rescore_kernel.inc"
