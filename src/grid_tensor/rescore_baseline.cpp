// The rescoring kernels for the baseline instruction set (two lanes).
#define VRN_RESCORE_NAMESPACE baseline
#include "grid_tensor/rescore_kernel.inc"
