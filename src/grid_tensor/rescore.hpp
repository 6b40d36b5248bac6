#pragma once
// The rescoring of a run of cut positions inside one interval, several positions per instruction.
// Each position's arithmetic is that of candidate_gain, operation for operation and in the same
// order (IEEE add, subtract, multiply, divide and square root round the same in a vector lane as
// in a scalar register, and the build contracts nothing into fused multiply-adds), so the results
// are the same bits. Plain pointers only: the wider instruction set's file sees no shared inline
// code, which the linker could otherwise pick for callers on machines without it.
#include <cstdint>

namespace vrn::grid_tensor::rescore {

// The loss constants of the pair update. The kernels solve the rho == 0 case only (rho may be
// -0.0, whose sign the objective keeps); any other rho stays with the scalar solve.
struct PairConstants {
    double alpha;
    double tilt_tau;
    double tilt_rho;
    double lo;
    double hi;
};

// One kernel's view of a run: prefix holds 5 doubles (ff, gg, fg, fr, gr) per sorted position,
// below and total 5 each; gains one double and the two pair lists 2 doubles (plus, minus) per
// position. Scores positions first, first + 1, ... with left = prefix[i - 1] - below and
// right = total - left, as many as fill whole vectors below `last`, and returns the first
// position it left for the caller (at most `last`). A position whose gain is NaN keeps it and
// gets (NaN, NaN) pairs.
struct Run {
    const double* prefix;
    const double* below;
    const double* total;
    double* gains;
    double* left_pairs;
    double* right_pairs;
    std::uint64_t first;
    std::uint64_t last;
};

using Kernel = std::uint64_t (*)(const Run&, const PairConstants&);

// The kernels for one- and two-part mode on this machine: the widest instruction set the
// processor has among those built (the x86-64 ones are built for x86-64 only), else the portable
// kernels.
Kernel one_part_kernel();
Kernel two_part_kernel();

// Every kernel built that this processor can run, for tests that compare them with one another.
struct KernelPair {
    Kernel one_part;
    Kernel two_part;
    const char* name;
};
const KernelPair* runnable_kernels(std::uint64_t& count);

}  // namespace vrn::grid_tensor::rescore
