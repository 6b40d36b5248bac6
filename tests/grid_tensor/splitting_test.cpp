/*
 * Tests of the candidate-range bookkeeping behind split choice. candidate_ranges turns each
 * column's gain list into runs of positions whose gains are not NaN, clips them so both sides keep
 * the minimum interval size, and records a count per column. update_candidate_ranges then cuts a
 * window around a chosen position out of one range, and subtract_window does the interval
 * arithmetic for that cut. abstract_index_to_position maps a flat index over those runs back to a
 * position and range, and eligible_columns lists the columns that still have candidates. Broken
 * preconditions surface as InternalError.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grid_tensor/splitting.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Ranges = std::vector<CandidateRange>;

// Wraps a BestSplit with the given minimum interval size in the strategy parameter type;
// min_interval_samples reads it back from any strategy.
SplitStrategyParams best(std::uint64_t m) {
    BestSplit b;
    b.min_interval_samples = m;
    return b;
}

// A state whose statistics hold the given gain lists.
GridTensorState with_gains(std::vector<std::vector<double>> gains) {
    // Marks the statistics initialized, because candidate_ranges stops with an InternalError on a
    // state whose statistics are not.
    GridTensorState s;
    s.stats.gains = std::move(gains);
    s.stats.initialized = true;
    return s;
}

TEST(CandidateRanges, RunsClippedByTheMinimumIntervalSize) {
    // Seven samples hold two non-NaN runs, at positions 1..2 and 4..6, and a position stays a
    // candidate only inside [m, n - m + 1). With m = 2 that is [2, 6), so the runs clip to {2, 1}
    // and {4, 2}, 3 positions; with m = 3 it is [3, 5), leaving only {4, 1}.
    const std::vector<double> g = {kNaN, 1, 2, kNaN, 3, 4, 5};
    struct Case {
        SplitStrategyParams params;
        Ranges ranges;
        std::uint64_t count;
    };
    // The minimum size is read from the random and top-k strategies as well as from the best-split
    // one.
    RandomSplit random_two;
    random_two.min_interval_samples = 2;
    TopKSplits topk_three;
    topk_three.min_interval_samples = 3;
    const Case cases[] = {
        {best(1), {{1, 2}, {4, 3}}, 5},
        {best(0), {{1, 2}, {4, 3}}, 5},  // 0 acts as 1
        {random_two, {{2, 1}, {4, 2}}, 3},
        {topk_three, {{4, 1}}, 1},
        {best(4), {}, 0},   // 7 samples: limits [4, 4)
        {best(9), {}, 0},   // n - m + 1 below zero
    };
    for (const Case& k : cases) {
        GridTensorState s = candidate_ranges(with_gains({g}), k.params);
        ASSERT_EQ(s.candidate_runs.size(), 1u);
        EXPECT_EQ(s.candidate_runs[0], k.ranges) << min_interval_samples(k.params);
        EXPECT_EQ(s.candidate_counts, std::vector<std::uint64_t>{k.count});
    }
}

TEST(CandidateRanges, ClosedAndShortColumnsAreNotEligible) {
    // Column 1 holds 5 samples, column 2 only 4 = 2m; column 3 none.
    GridTensorState s = with_gains({{kNaN, kNaN, kNaN}, {kNaN, 1, 2, 3, 4}, {kNaN, 1, 1, kNaN}, {}});
    s.candidate_runs = {{{0, 9}}};  // replaced whatever it held
    s = candidate_ranges(std::move(s), best(2));
    // With m = 2, column 1 (n = 5) allows [2, 4), clipping its run 1..4 to {2, 2}. Column 2 (n =
    // 4) allows [2, 3), so its run 1..2 keeps only position 2. The all-NaN and empty columns get
    // empty lists and count 0.
    EXPECT_EQ(s.candidate_runs, (std::vector<Ranges>{{}, {{2, 2}}, {{2, 1}}, {}}));
    EXPECT_EQ(s.candidate_counts, (std::vector<std::uint64_t>{0, 2, 1, 0}));
    EXPECT_EQ(eligible_columns(s.candidate_counts), (std::vector<std::uint64_t>{1, 2}));
    // At m = 3 both limits collapse, to [3, 3) and [3, 2), so no column stays eligible.
    s = candidate_ranges(std::move(s), best(3));
    EXPECT_TRUE(eligible_columns(s.candidate_counts).empty());
}

TEST(CandidateRanges, StopsBeforeStatisticsExist) {
    GridTensorState s;
    try {
        s = candidate_ranges(std::move(s), best(1));
        FAIL() << "expected an internal stop";
    } catch (const InternalError& e) {
        // The message text is compared exactly, so rewording it in candidate_ranges breaks this
        // test.
        EXPECT_STREQ(e.what(), "Statistics are not initialized yet!");
    }
}

TEST(SubtractWindow, Pieces) {
    struct Case {
        CandidateRange range, window;
        Ranges pieces;
    };
    // Ranges and windows are {start, length} over half-open spans, and the result is the part of
    // the range outside the window, left piece before right piece. A window that only touches an
    // end leaves the range whole. In the last case [2, 12) minus [3, 8) leaves [2, 3) and [8, 12).
    const Case cases[] = {
        {{4, 3}, {0, 4}, {{4, 3}}},          // window ends where the range starts
        {{4, 3}, {7, 2}, {{4, 3}}},          // window starts where the range ends
        {{4, 3}, {5, 1}, {{4, 1}, {6, 1}}},  // both pieces
        {{4, 3}, {4, 1}, {{5, 2}}},          // right piece only
        {{4, 3}, {6, 5}, {{4, 2}}},          // left piece only
        {{4, 3}, {2, 9}, {}},                // covered
        {{2, 10}, {3, 5}, {{2, 1}, {8, 4}}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(subtract_window(k.range, k.window), k.pieces) << k.range.start << "+" << k.range.length << " - "
                                                               << k.window.start << "+" << k.window.length;
    }
}

TEST(UpdateCandidateRanges, TrimsOnlyTheChosenRange) {
    struct Case {
        const char* name;
        std::uint64_t m;
        Ranges before;
        std::uint64_t range_index, position;
        Ranges after;
    };
    // The cut window is [position - m + 1, position + m), taken only from the range named by
    // range_index. With m = 3 at position 5 it is [3, 8), so {2, 10} leaves {2, 1} and {8, 4}. In
    // the last case the window [11, 18) also overlaps {17, 13}, which stays as it was.
    const Case cases[] = {
        {"middle of a run, m = 1", 1, {{1, 2}, {4, 3}}, 1, 5, {{1, 2}, {4, 1}, {6, 1}}},
        {"start of a run, m = 1", 1, {{1, 2}, {4, 3}}, 1, 4, {{1, 2}, {5, 2}}},
        {"m = 0 acts as 1", 0, {{4, 3}}, 0, 5, {{4, 1}, {6, 1}}},
        {"window of five", 3, {{2, 10}}, 0, 5, {{2, 1}, {8, 4}}},
        {"window near position 0", 3, {{1, 4}}, 0, 1, {{4, 1}}},
        {"whole range removed", 2, {{1, 1}, {4, 2}, {9, 3}}, 1, 4, {{1, 1}, {9, 3}}},
        {"neighbour range untouched", 4, {{10, 5}, {17, 13}}, 0, 14, {{10, 1}, {17, 13}}},
    };
    for (const Case& k : cases) {
        GridTensorState s;
        // Column 0 holds a decoy range that must come through untouched. Each count starts as the
        // sum of its range lengths, so the test can check that the count still equals that sum
        // afterwards.
        s.candidate_runs = {{{1, 1}}, k.before};
        std::uint64_t before = 0;
        for (const auto& r : k.before) before += r.length;
        s.candidate_counts = {1, before};
        Split split;
        split.column = 1;
        split.index = k.range_index;
        split.position = k.position;
        s = update_candidate_ranges(std::move(s), best(k.m), split);
        EXPECT_EQ(s.candidate_runs[1], k.after) << k.name;
        std::uint64_t after = 0;
        for (const auto& r : k.after) after += r.length;
        EXPECT_EQ(s.candidate_counts[1], after) << k.name;
        EXPECT_EQ(s.candidate_runs[0], (Ranges{{1, 1}})) << k.name;
        EXPECT_EQ(s.candidate_counts[0], 1u) << k.name;
    }
}

TEST(UpdateCandidateRanges, MissingColumnOrRangeStops) {
    // Column 2 is past the two columns, and range index 1 is past column 0's single range; both
    // must stop with InternalError.
    for (const auto& [column, index] : {std::pair<std::uint64_t, std::uint64_t>{2, 0}, {0, 1}}) {
        GridTensorState s;
        s.candidate_runs = {{{1, 3}}, {}};
        s.candidate_counts = {3, 0};
        Split split;
        split.column = column;
        split.index = index;
        split.position = 2;
        EXPECT_THROW(s = update_candidate_ranges(std::move(s), best(1), split), InternalError);
    }
}

TEST(AbstractIndexToPosition, CountsAcrossRangesInListOrder) {
    // Column 1's candidates are positions 1, 2, 4, 5, 6 in list order. So index 2 is the first
    // position of the second range, and index 5, equal to the count, is out of bounds.
    const std::vector<Ranges> runs = {{}, {{1, 2}, {4, 3}}};
    struct Case {
        std::uint64_t k, position, range;
    };
    for (const Case& c : {Case{0, 1, 0}, Case{1, 2, 0}, Case{2, 4, 1}, Case{4, 6, 1}}) {
        const CandidatePosition p = abstract_index_to_position(runs, 1, c.k);
        EXPECT_EQ(p.position, c.position) << c.k;
        EXPECT_EQ(p.range_index, c.range) << c.k;
    }
    try {
        abstract_index_to_position(runs, 1, 5);
        FAIL() << "expected an internal stop";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "Invalid abstract index: 5");
    }
    // An empty column and a column past the end both stop.
    EXPECT_THROW(abstract_index_to_position(runs, 0, 0), InternalError);
    EXPECT_THROW(abstract_index_to_position(runs, 2, 0), InternalError);
}

TEST(EligibleColumns, NonZeroCountsInOrder) {
    // The result holds the indices of nonzero counts in ascending order.
    EXPECT_EQ(eligible_columns({0, 3, 0, 1}), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(eligible_columns({}).empty());
}

}  // namespace
}  // namespace vrn::grid_tensor
