/*
 * Checks histogram binning at three levels. First, bin_boundaries on sorted columns with ties, NaN
 * and max_bins above the row count. Then the state that build_histogram_bins leaves after
 * init_statistics: which sums stay per position, which become per bin, and which gains become NaN.
 * Last, a full fit whose splits may fall only on bin boundaries. The expected outputs are the rule
 * being tested, and each case name gives the behaviour it pins down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "grid_tensor.hpp"
#include "grid_tensor/fit.hpp"
#include "grid_tensor/histogram_binning.hpp"
#include "fit_support.hpp"

namespace vrn::grid_tensor {
namespace {

using testing::Data;
using testing::make_data;

TEST(Binning, Boundaries) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> sorted;
        std::uint64_t max_bins;
        std::vector<std::uint64_t> want;
    };
    // The expected lists are start positions of every bin after the first. For example, {2, 5, 7}
    // cuts ten positions into bins [0,2), [2,5), [5,7) and [7,10).
    const std::vector<Case> cases = {
        {"ten distinct values in four bins", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, {2, 5, 7}},
        {"a rejected quantile uses up the next", {0, 1, 2, 3, 4, 4, 6, 7, 8, 9}, 4, {2, 7}},
        {"rejection at the last quantile ends the search", {0, 1, 2, 3, 4, 5, 6, 6, 8, 9}, 4, {2, 5}},
        {"constant column", {3, 3, 3, 3, 3}, 3, {}},
        {"max_bins beyond n opens every change of value", {1, 1, 2, 3, 3, 3, 4}, 100, {2, 3, 6}},
        {"NaN neighbours count as different", {1, nan, nan}, 3, {1, 2}},
        {"two bins of two values", {5, 6}, 2, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bin_boundaries(c.sorted, c.max_bins), c.want);
    }
}

// Column 0 holds 9 - i, so row i lands at sorted position 9 - i with ten distinct values. Column 1
// is constant. The target cycles through -1, 0, 1, 2.
Data ten_rows() {
    // Rows in reverse value order, so sorted positions differ from row indices.
    return make_data(
        10, 2, [](std::size_t i, std::size_t j) { return j == 0 ? static_cast<double>(9 - i) : 1.0; },
        [](std::size_t i) { return static_cast<double>(i % 4) - 1.0; });
}

TEST(Binning, NoBinsLeaveTheStateAlone) {
    const Data d = ten_rows();
    // An empty optional, zero and one bin all mean no binning. The state must keep its 10
    // position-level prefix sums, no bin starts and the same number of gains.
    for (std::optional<std::uint16_t> bins : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{0},
                                               std::optional<std::uint16_t>{1}}) {
        GridTensorState s(d.xv(), d.yv());
        s = init_statistics(RefinementStrategy{}, std::move(s));
        // Copied before the state is moved into build_histogram_bins, so it can be compared
        // afterwards.
        const auto gains = s.stats.gains[0];
        s = build_histogram_bins(std::move(s), bins);
        EXPECT_EQ(s.stats.prefix[0].size(), 10u);
        EXPECT_TRUE(s.stats.bin_starts[0].empty());
        EXPECT_EQ(s.stats.gains[0].size(), gains.size());
    }
}

TEST(Binning, BinnedColumnKeepsOnlyBoundaryCandidates) {
    const Data d = ten_rows();
    GridTensorState s(d.xv(), d.yv());
    s = init_statistics(RefinementStrategy{}, std::move(s));
    const auto prefix = s.stats.prefix[0];
    const auto gains = s.stats.gains[0];
    s = build_histogram_bins(std::move(s), 4);

    // The same boundaries as the first Boundaries case, because column 0's sorted values are the
    // ten distinct values 0 to 9.
    EXPECT_EQ(s.stats.bin_starts[0], (std::vector<std::uint64_t>{2, 5, 7}));
    EXPECT_TRUE(s.stats.prefix[0].empty());
    ASSERT_EQ(s.stats.bin_prefix[0].size(), 4u);
    // The last position of each bin: the position before each start (2, 5, 7) and n - 1. Each bin
    // prefix must equal the position-level prefix there.
    const std::size_t last[] = {1, 4, 6, 9};
    for (std::size_t l = 0; l < 4; ++l) {
        EXPECT_EQ(s.stats.bin_prefix[0][l].ff, prefix[last[l]].ff);
        EXPECT_EQ(s.stats.bin_prefix[0][l].fr, prefix[last[l]].fr);
    }
    for (std::size_t p = 0; p < 10; ++p) {
        SCOPED_TRACE(p);
        const bool boundary = p == 2 || p == 5 || p == 7;
        // Only the three boundaries remain candidates. Their gains are exactly the unbinned ones,
        // and every other gain and left pair turns NaN.
        EXPECT_EQ(std::isnan(s.stats.gains[0][p]), !boundary);
        if (boundary) {
            EXPECT_EQ(s.stats.gains[0][p], gains[p]);
        }
        if (!boundary) {
            EXPECT_TRUE(std::isnan(s.stats.left_pairs[0][p].plus));
        }
    }
    // The constant column has no boundary and keeps its position-level sums.
    EXPECT_TRUE(s.stats.bin_starts[1].empty());
    EXPECT_EQ(s.stats.prefix[1].size(), 10u);

    // With the binned gains, candidate_ranges yields one single-position run at each boundary.
    s = candidate_ranges(std::move(s), BestSplit{});
    EXPECT_EQ(s.candidate_runs[0], (std::vector<CandidateRange>{{2, 1}, {5, 1}, {7, 1}}));
}

TEST(Binning, BinnedFitSplitsOnlyAtBoundaryValues) {
    // x equals the row index over 40 rows, and y jumps by 3 after row 17, so a good cut lies
    // between bins. With five bins, the comment's boundaries are the only values a split may take.
    const Data d = make_data(
        40, 1, [](std::size_t i, std::size_t) { return static_cast<double>(i); },
        [](std::size_t i) { return std::sin(static_cast<double>(i)) + (i > 17 ? 2.0 : -1.0); });
    GridTensorParams p;
    p.n_iter = 4;
    p.split_strategy_params = BestSplit{};
    p.max_bins = 5;  // boundaries at 8, 16, 24, 32
    Rng rng = Rng::seed_from_u64(1);
    const auto [out, g] = fit_grid_tensor(d.xv(), d.yv(), p, rng);
    ASSERT_FALSE(g.splits[0].empty());
    for (double s : g.splits[0]) {
        EXPECT_TRUE(s == 8.0 || s == 16.0 || s == 24.0 || s == 32.0) << s;
    }
    const auto predicted = g.predict(d.xv());
    // The fit's y_hat must equal a fresh prediction from the fitted grid, bit for bit.
    EXPECT_EQ(out.y_hat, predicted);
}

}  // namespace
}  // namespace vrn::grid_tensor
