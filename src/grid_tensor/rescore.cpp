#include "grid_tensor/rescore.hpp"

namespace vrn::grid_tensor::rescore {

namespace baseline {
std::uint64_t one_part_run(const Run&, const PairConstants&);
std::uint64_t two_part_run(const Run&, const PairConstants&);
}  // namespace baseline

namespace avx2 {
std::uint64_t one_part_run(const Run&, const PairConstants&);
std::uint64_t two_part_run(const Run&, const PairConstants&);
}  // namespace avx2

namespace {

const KernelPair kBuilt[] = {
    {baseline::one_part_run, baseline::two_part_run, "baseline"},
    {avx2::one_part_run, avx2::two_part_run, "avx2"},
};

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

const KernelPair& chosen() { return has_avx2() ? kBuilt[1] : kBuilt[0]; }

}  // namespace

Kernel one_part_kernel() { return chosen().one_part; }
Kernel two_part_kernel() { return chosen().two_part; }

const KernelPair* runnable_kernels(std::uint64_t& count) {
    count = has_avx2() ? 2 : 1;
    return kBuilt;
}

}  // namespace vrn::grid_tensor::rescore
