// The rescoring kernels in the compiler's generic vectors (two lanes), for every processor: the
// only ones where the x86-64 kernels are not built.
#define VRN_RESCORE_NAMESPACE portable
#define VRN_RESCORE_LANES_PORTABLE
#include "grid_tensor/rescore_kernel.inc"
