/*
 * Picks the widest rescoring kernels this processor can run from a table ordered narrowest to
 * widest, and hands out both that choice and the runnable leading part of the table. The number of
 * runnable entries is worked out on first use and cached in a function-local static, so the
 * processor is asked only once, and the chosen kernels and the test listing read the same count.
 */
#include "grid_tensor/rescore.hpp"

// VRN_X86_KERNELS is set by the build for x86-64 targets only.
#if defined(VRN_X86_KERNELS) && !defined(__x86_64__)
#error "the x86-64 rescoring kernels are built for another target"
#endif

namespace vrn::grid_tensor::rescore {

namespace portable {
std::uint64_t one_part_run(const Run&, const PairConstants&);
std::uint64_t two_part_run(const Run&, const PairConstants&);
}  // namespace portable

#if defined(VRN_X86_KERNELS)
namespace baseline {
std::uint64_t one_part_run(const Run&, const PairConstants&);
std::uint64_t two_part_run(const Run&, const PairConstants&);
}  // namespace baseline

namespace avx2 {
std::uint64_t one_part_run(const Run&, const PairConstants&);
std::uint64_t two_part_run(const Run&, const PairConstants&);
}  // namespace avx2

namespace avx512 {
std::uint64_t one_part_run(const Run&, const PairConstants&);
std::uint64_t two_part_run(const Run&, const PairConstants&);
}  // namespace avx512
#endif

namespace {

// runnable_count returns how many leading entries can run, so every entry may need only what the
// entries before it need, and the widest must come last.
const KernelPair kBuilt[] = {
    {portable::one_part_run, portable::two_part_run, "portable"},
#if defined(VRN_X86_KERNELS)
    {baseline::one_part_run, baseline::two_part_run, "baseline"},
    {avx2::one_part_run, avx2::two_part_run, "avx2"},
    {avx512::one_part_run, avx512::two_part_run, "avx512"},
#endif
};

// How many of kBuilt this processor runs: each entry needs the ones before it.
std::uint64_t runnable_count() {
#if defined(VRN_X86_KERNELS)
    static const std::uint64_t count = [] {
        // Example: a processor with AVX2 but without AVX-512 DQ gives 3, so chosen() takes
        // kBuilt[2], the avx2 pair.
        if (!__builtin_cpu_supports("avx2")) return 2;
        if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq")) return 3;
        return 4;
    }();
    return count;
#else
    return 1;
#endif
}

const KernelPair& chosen() { return kBuilt[runnable_count() - 1]; }

}  // namespace

Kernel one_part_kernel() { return chosen().one_part; }
Kernel two_part_kernel() { return chosen().two_part; }

const KernelPair* runnable_kernels(std::uint64_t& count) {
    count = runnable_count();
    return kBuilt;
}

}  // namespace vrn::grid_tensor::rescore
