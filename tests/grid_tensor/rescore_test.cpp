#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "grid_tensor/clamp.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/rescore.hpp"

namespace vrn::grid_tensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bits of v; every NaN alike (see the test).
std::uint64_t bits(double v) {
    if (v != v) return 0x7ff8000000000000u;
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Sums meant to reach every branch of the pair solve: ordinary values, zeros of both signs,
// singular and nearly singular systems, huge and non-finite sums.
std::vector<StatSums> awkward_prefix(std::uint64_t n, std::uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::uniform_int_distribution<int> kind(0, 11);
    std::vector<StatSums> prefix(n);
    StatSums running{};
    for (std::uint64_t l = 0; l < n; ++l) {
        const double f = u(gen), g = u(gen), r = u(gen);
        StatSums s{f * f, g * g, f * g, f * r, g * r};
        switch (kind(gen)) {
            case 0: s = {}; break;
            case 1: s = {-0.0, -0.0, -0.0, -0.0, -0.0}; break;
            case 2: s = {1.0, 1.0, 1.0, r, r}; break;  // det exactly 0 without the tilt
            case 3: s.ff = 1e300; break;
            case 4: s.fr = kInf; break;
            case 5: s.gg = kNaN; break;
            case 6: s = {1e-20, 1e-20, 1e-20, 1e-20, -1e-20}; break;
            default: break;
        }
        running = (l % 97 == 0) ? s : running + s;  // restart now and then so not everything is NaN
        prefix[l] = running;
    }
    return prefix;
}

// A kernel's view of positions [first, last) of column 0 of `stats`.
rescore::Run column_run(RefinementStats& stats, const StatSums& below, const StatSums& total, std::uint64_t first,
                        std::uint64_t last) {
    return {reinterpret_cast<const double*>(stats.prefix[0].data()),
            reinterpret_cast<const double*>(&below),
            reinterpret_cast<const double*>(&total),
            stats.gains[0].data(),
            reinterpret_cast<double*>(stats.left_pairs[0].data()),
            reinterpret_cast<double*>(stats.right_pairs[0].data()),
            first,
            last};
}

struct Loss {
    double alpha;
    double tau;
    double rho;
};

// Running sums of samples whose two components are equal (a balanced target starts the fit so):
// every part then has ff = gg = fg and fr = gr, a system singular to rounding, at every scale.
std::vector<StatSums> balanced_prefix(std::uint64_t n, std::uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::uniform_int_distribution<int> scale(-12, 2);
    std::vector<StatSums> prefix(n);
    StatSums running{};
    for (std::uint64_t l = 0; l < n; ++l) {
        const double f = std::ldexp(1.0 + std::abs(u(gen)), 3 * scale(gen));
        const double r = u(gen) * std::ldexp(1.0, 3 * scale(gen));
        const StatSums s{f * f, f * f, f * f, f * r, f * r};
        running = (l % 61 == 0) ? s : running + s;
        prefix[l] = running;
    }
    return prefix;
}

// Every built kernel against the scalar candidate_gain over the interval [5, n - 3) of one column
// with the given running sums, every seventh gain already NaN.
void expect_kernels_match_scalar(const Loss& l, bool one_part, const std::vector<StatSums>& prefix,
                                 std::uint32_t seed) {
    const std::uint64_t n = prefix.size();
    std::uint64_t count = 0;
    const rescore::KernelPair* kernels = rescore::runnable_kernels(count);
    ASSERT_GE(count, 1u);
    // The portable kernels are the only ones off x86-64, so they are checked on every machine.
    ASSERT_STREQ(kernels[0].name, "portable");
    RefinementStrategyParams p;
    p.alpha = l.alpha;
    p.tilt_tau = l.tau;
    p.tilt_rho = l.rho;
    const RefinementStrategy loss = refinement_strategy(p);
    RefinementStats ref(n, 1);
    ref.prefix[0] = prefix;
    for (std::uint64_t i = 0; i < n; i += 7) ref.gains[0][i] = kNaN;
    const std::uint64_t j = 5, m = n - 3;  // an interval [j, m) not at the column's ends
    const StatSums below = ref.prefix[0][j - 1];
    const StatSums total = ref.prefix[0][m - 1] - below;
    RefinementStats start = ref;
    for (std::uint64_t i = j + 1; i + 1 < m; ++i) {
        candidate_gain(loss, one_part, ref, 0, i, ref.prefix[0][i - 1] - below, total);
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        RefinementStats got = start;
        const rescore::Run run = column_run(got, below, total, j + 1, m - 1);
        const rescore::PairConstants c{l.alpha, l.tau, l.rho, kLowFactor, kHighFactor};
        const std::uint64_t left = (one_part ? kernels[k].one_part : kernels[k].two_part)(run, c);
        EXPECT_GT(left, j + 1) << kernels[k].name;
        EXPECT_LE(left, m - 1);
        for (std::uint64_t i = left; i + 1 < m; ++i) {
            candidate_gain(loss, one_part, got, 0, i, got.prefix[0][i - 1] - below, total);
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            SCOPED_TRACE(::testing::Message() << kernels[k].name << " seed " << seed << " alpha " << l.alpha
                                              << " tau " << l.tau << " one_part " << one_part << " i " << i);
            ASSERT_EQ(bits(got.gains[0][i]), bits(ref.gains[0][i]));
            ASSERT_EQ(bits(got.left_pairs[0][i].plus), bits(ref.left_pairs[0][i].plus));
            ASSERT_EQ(bits(got.left_pairs[0][i].minus), bits(ref.left_pairs[0][i].minus));
            ASSERT_EQ(bits(got.right_pairs[0][i].plus), bits(ref.right_pairs[0][i].plus));
            ASSERT_EQ(bits(got.right_pairs[0][i].minus), bits(ref.right_pairs[0][i].minus));
        }
    }
}

// The vector kernels give the same bits as the scalar candidate_gain for every position, in both
// modes, with gains already NaN kept as they are. Only NaN payloads may differ: where two NaNs of
// opposite sign meet in an addition or product, which one survives follows the operand order the
// compiler chose for the scalar code. Every search skips a NaN gain and a NaN gain's pairs are
// never applied, so whether a value is NaN is all that can reach a result.
TEST(RescoreKernels, MatchScalarCandidateGainBitForBit) {
    const Loss losses[] = {{0.0, 0.01, 0.0}, {0.5, 0.0, -0.0}, {0.0, 0.0, 0.0}, {2.0, 1e-8, 0.0}};
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        for (const Loss& l : losses) {
            for (const bool one_part : {false, true}) {
                expect_kernels_match_scalar(l, one_part, awkward_prefix(1003, seed), seed);
            }
        }
    }
}

// Singular parts take the rank-one pair in the kernels' own code: the same bits as the scalar
// solve, with and without the tilt penalty.
TEST(RescoreKernels, MatchScalarOnBalancedParts) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        for (const double tau : {0.0, 0.01}) {
            expect_kernels_match_scalar({0.0, tau, 0.0}, false, balanced_prefix(1003, seed), seed);
        }
    }
}

// The solve gives up when norm / |det| > 1e12. With ff = 1, gg = b and fg = 0 (and no tilt or
// alpha) that quotient is the rounded 1 / b, so stepping b by single units in the last place
// across 1e-12 lands on both sides of the limit and right at it, where a kernel's shortcut
// must fall back to the quotient itself.
TEST(RescoreKernels, MatchScalarAtTheConditioningLimit) {
    const std::uint64_t n = 203;
    RefinementStrategyParams p;
    p.tilt_tau = 0.0;
    const RefinementStrategy loss = refinement_strategy(p);
    RefinementStats ref(n, 1);
    ref.prefix[0].assign(n, StatSums{});
    double b = 1e-12;
    for (int step = 0; step < 100; ++step) b = std::nextafter(b, 0.0);
    bool over = false;
    bool within = false;
    for (std::uint64_t l = 1; l < n; ++l) {
        ref.prefix[0][l] = StatSums{1.0, b, 0.0, 0.5, -0.25};
        const double quotient = std::sqrt(1.0 * 1.0 + b * b + 2.0 * (0.0 * 0.0)) / b;
        (quotient > 1e12 ? over : within) = true;
        b = std::nextafter(b, 1.0);
    }
    ASSERT_TRUE(over && within);
    const StatSums below{};
    const StatSums total{3.0, 2.0, 0.5, 1.0, 1.0};
    RefinementStats start = ref;
    for (std::uint64_t i = 1; i + 1 < n; ++i) candidate_gain(loss, false, ref, 0, i, ref.prefix[0][i - 1], total);
    std::uint64_t count = 0;
    const rescore::KernelPair* kernels = rescore::runnable_kernels(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        RefinementStats got = start;
        const rescore::Run run = column_run(got, below, total, 1, n - 1);
        const rescore::PairConstants c{0.0, 0.0, 0.0, kLowFactor, kHighFactor};
        const std::uint64_t left = kernels[k].two_part(run, c);
        for (std::uint64_t i = left; i + 1 < n; ++i) candidate_gain(loss, false, got, 0, i, got.prefix[0][i - 1], total);
        for (std::uint64_t i = 0; i < n; ++i) {
            SCOPED_TRACE(::testing::Message() << kernels[k].name << " i " << i);
            ASSERT_EQ(bits(got.gains[0][i]), bits(ref.gains[0][i]));
            ASSERT_EQ(bits(got.left_pairs[0][i].plus), bits(ref.left_pairs[0][i].plus));
            ASSERT_EQ(bits(got.left_pairs[0][i].minus), bits(ref.left_pairs[0][i].minus));
        }
    }
}

}  // namespace
}  // namespace vrn::grid_tensor
