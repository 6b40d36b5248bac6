/*
 * Tests of GridTensorState and its helpers. The constructor sizes every per-column and per-sample
 * list from a strided matrix view and target view, and sets the starting f values, residual and
 * error. is_one_part_mode reads lambda_minus and the tilts, and for_stretches cuts an index range
 * into stretches, optionally through a ColumnLoop. scan_affected_regions uses the sorted order and
 * rank tables to bound, in each column, the ranks touched when a span of one column's samples
 * moves. StateEvent copies are checked to own their payloads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "grid_tensor/state.hpp"
#include "grid_tensor/state_event.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GridTensorState, CreationFillsEveryListAtItsFinalLength) {
    // The matrix is row-major 3 x 2, so column 0 holds 1, 2, 3 and column 1 holds 5, 6, 7.
    const std::vector<double> xs = {1.0, 5.0, 2.0, 6.0, 3.0, 7.0};  // 3 rows, 2 columns
    const std::vector<double> ys = {2.0, -3.0, 0.5};
    GridTensorState s(MatrixView::row_major(xs.data(), 3, 2), VectorView::of(ys));

    EXPECT_EQ(s.n_samples, 3u);
    EXPECT_EQ(s.n_columns, 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(s.backbone[c], std::vector<double>{1.0});
        EXPECT_EQ(s.tilt[c], std::vector<double>{0.0});
        EXPECT_TRUE(s.split_positions[c].empty());
        // Gains and the left and right pair lists have one entry per sample from the start, while
        // interval totals have one entry per interval: a single empty one.
        EXPECT_EQ(s.stats.gains[c], std::vector<double>(3, 0.0));
        ASSERT_EQ(s.stats.left_pairs[c].size(), 3u);
        EXPECT_TRUE(std::isnan(s.stats.left_pairs[c][2].plus) && std::isnan(s.stats.right_pairs[c][0].minus));
        ASSERT_EQ(s.stats.interval_totals[c].size(), 1u);
        EXPECT_EQ(s.stats.interval_totals[c][0].count, 0u);
        // The sorted tables and prefix lists are still empty at creation, while initialized is
        // false.
        EXPECT_TRUE(s.stats.prefix[c].empty() && s.stats.sorted->order[c].empty() && s.stats.sorted->rank[c].empty());
        EXPECT_TRUE(s.stats.resplit_gains[c].empty() && s.stats.bin_starts[c].empty());
    }
    EXPECT_FALSE(s.stats.initialized);
    EXPECT_EQ(s.f_plus, std::vector<double>(3, 1e-10));
    EXPECT_EQ(s.f_minus, std::vector<double>(3, 1e-10));
    // 1e-10 - 1e-10 is exactly 0, so the residuals equal the targets, negative ones included.
    EXPECT_EQ(s.residual, ys);
    EXPECT_EQ(s.stats_residual, ys);
    // The error is the sum of squared residuals: 2² + 3² + 0.5² = 13.25.
    EXPECT_EQ(s.error, 4.0 + 9.0 + 0.25);
    EXPECT_EQ(s.lambda_plus, 1e-10);
    EXPECT_EQ(s.lambda_minus, 1e-10);
    EXPECT_EQ(s.scale, 1.0);
    EXPECT_TRUE(s.resplits_enabled);
    EXPECT_FALSE(s.terminated || s.fit_log.has_value() || s.last_event.has_value());
    EXPECT_TRUE(s.candidate_runs.empty() && s.candidate_counts.empty());
}

TEST(GridTensorState, EmptyShapesAreValid) {
    const std::vector<double> none;
    GridTensorState rows0(MatrixView::row_major(none.data(), 0, 3), VectorView::of(none));
    // Zero rows still give one empty gain list per column.
    EXPECT_EQ(rows0.stats.gains.size(), 3u);
    EXPECT_TRUE(rows0.stats.gains[1].empty() && rows0.f_plus.empty());
    EXPECT_TRUE(std::signbit(rows0.error));  // sum from -0.0 over nothing

    const std::vector<double> ys = {1.0, 2.0};
    // The fields after the pointer are rows, columns and two strides, as the next test shows. Zero
    // columns leave every per-column list empty, while per-sample lists such as sample_ff still
    // get one entry per row.
    GridTensorState cols0(MatrixView{none.data(), 2, 0, 0, 1}, VectorView::of(ys));
    EXPECT_TRUE(cols0.backbone.empty() && cols0.stats.gains.empty() && cols0.stats.prefix.empty());
    EXPECT_EQ(cols0.stats.sample_ff.size(), 2u);
    EXPECT_EQ(cols0.residual, ys);
}

TEST(GridTensorState, StridedViewsAreRead) {
    // Column-major x with 2 rows, and a y taken with stride 2.
    const std::vector<double> xs = {1.0, 2.0, 3.0, 4.0};
    const std::vector<double> ybuf = {7.0, -1.0, 8.0, -1.0};
    // With row stride 1 and column stride 2, element (1, 0) sits at offset 1 and holds 2.0. The
    // target view of length 2 and stride 2 reads 7.0 and 8.0, skipping the -1 fillers.
    GridTensorState s(MatrixView{xs.data(), 2, 2, 1, 2}, VectorView{ybuf.data(), 2, 2});
    EXPECT_EQ(s.residual, (std::vector<double>{7.0, 8.0}));
    EXPECT_EQ(s.x(1, 0), 2.0);
}

TEST(GridTensorState, TargetLengthMismatchStops) {
    const std::vector<double> xs = {1.0, 2.0, 3.0};
    const std::vector<double> ys = {1.0, 2.0};
    // Three rows against two targets must stop at construction.
    EXPECT_THROW(GridTensorState(MatrixView::row_major(xs.data(), 3, 1), VectorView::of(ys)), InternalError);
}

TEST(GridTensorState, ModeFollowsLambdaMinusAndTilts) {
    GridTensorState s;
    // Each case overwrites tilt[1][0], so only column 0's 5e-11 tilt stays fixed. The cases show
    // that a lambda_minus of 1e-10 or NaN still counts as one-part but 2e-10 does not. They also
    // show that tilts of 0 and 5e-11 count as zero, while 1e-10, -2 and NaN do not.
    s.tilt = {{0.0, 5e-11}, {-9e-11}};
    struct Case {
        double lambda_minus;
        double tilt;
        bool one_part;
    };
    const Case cases[] = {
        {0.0, 0.0, true},   {1e-10, 0.0, true},  {kNaN, 0.0, true},     {2e-10, 0.0, false},
        {0.0, 1e-10, false}, {0.0, -2.0, false}, {0.0, kNaN, false},
    };
    for (const Case& c : cases) {
        s.lambda_minus = c.lambda_minus;
        s.tilt[1][0] = c.tilt;
        EXPECT_EQ(is_one_part_mode(s), c.one_part) << c.lambda_minus << " " << c.tilt;
    }
}

// Stretches cover [0, n) once, in order, whether run as one or through a loop.
TEST(ForStretches, CoverEveryIndexOnce) {
    // The reversed loop runs the body from last to first, so the stretches are sorted before the
    // test checks that they tile [0, n) with no gap or overlap.
    const ColumnLoop reversed = [](std::uint64_t count, const std::function<void(std::uint64_t)>& body) {
        for (std::uint64_t k = count; k-- > 0;) body(k);
    };
    // The sizes include 0 and a prime above one million; only that last size must be cut into more
    // than one stretch when run through a loop.
    for (const std::uint64_t n : {0ull, 5ull, 40000ull, 1000003ull}) {
        for (const bool through_loop : {false, true}) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;
            for_stretches(through_loop ? reversed : ColumnLoop{}, n,
                          [&](std::uint64_t lo, std::uint64_t hi) { stretches.emplace_back(lo, hi); });
            std::sort(stretches.begin(), stretches.end());
            std::uint64_t next = 0;
            for (const auto& [lo, hi] : stretches) {
                EXPECT_EQ(lo, next);
                EXPECT_LE(lo, hi);
                next = hi;
            }
            EXPECT_EQ(next, n);
            if (through_loop && n >= 1000000) {
                EXPECT_GT(stretches.size(), 1u);
            }
        }
    }
}

// Each other column's region spans the ranks the moved samples hold there, whether few samples
// moved (their ranks are read) or many (the column is walked in from both ends).
TEST(ScanAffectedRegions, OwnColumnFirstThenOthersByRankSpan) {
    const std::uint64_t n = 64;
    // Column 0 keeps the identity order, and columns 1 and 2 are shuffled with a fixed seed. rank
    // is built as the inverse of order, so rank[k][order[k][l]] == l.
    SortedColumns sorted;
    std::mt19937_64 gen(5);
    for (std::uint64_t k = 0; k < 3; ++k) {
        std::vector<std::uint64_t> order(n);
        std::iota(order.begin(), order.end(), std::uint64_t{0});
        if (k > 0) std::shuffle(order.begin(), order.end(), gen);
        std::vector<std::uint64_t> rank(n);
        for (std::uint64_t l = 0; l < n; ++l) rank[order[l]] = l;
        sorted.order.push_back(order);
        sorted.rank.push_back(rank);
    }
    GridTensorState big;
    big.n_columns = 3;
    big.stats.sorted = std::make_shared<const SortedColumns>(sorted);
    // The spans range from a single position up to the whole column.
    const std::pair<std::uint64_t, std::uint64_t> spans[] = {{10, 11}, {3, 9}, {20, 28}, {0, 64}, {40, 64}};
    for (const auto& [start, end] : spans) {
        SCOPED_TRACE(::testing::Message() << start << ".." << end);
        const auto regions = scan_affected_regions(big, 1, start, end);
        ASSERT_EQ(regions.size(), 3u);
        EXPECT_EQ(regions[0].column, 1u);
        EXPECT_EQ(regions[0].lo, start);
        // The moved column's own region is the span itself, with an inclusive upper end of end -
        // 1.
        EXPECT_EQ(regions[0].hi, end - 1);
        for (const std::uint64_t k : {0u, 2u}) {
            // The expected region in another column runs from the lowest to the highest rank there
            // among the samples at positions start..end - 1 of column 1.
            std::uint64_t lo = n, hi = 0;
            for (std::uint64_t l = start; l < end; ++l) {
                lo = std::min(lo, sorted.rank[k][sorted.order[1][l]]);
                hi = std::max(hi, sorted.rank[k][sorted.order[1][l]]);
            }
            const AffectedRegion& r = regions[k == 0 ? 1 : 2];
            EXPECT_EQ(r.column, k);
            EXPECT_EQ(r.lo, lo);
            EXPECT_EQ(r.hi, hi);
        }
    }

    GridTensorState s;
    s.n_columns = 3;
    s.stats.sorted = std::make_shared<const SortedColumns>(
        SortedColumns{{{0, 1, 2, 3}, {3, 0, 2, 1}, {0, 1, 2, 3}}, {{0, 1, 2, 3}, {1, 3, 2, 0}, {0, 1, 2, 3}}});
    // An empty span at position 2 gives only the own-column region, with lo 2 above hi 1.
    const auto alone = scan_affected_regions(s, 0, 2, 2);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].lo, 2u);
    EXPECT_EQ(alone[0].hi, 1u);
    // Column 3 is past the three columns.
    EXPECT_THROW(scan_affected_regions(s, 3, 0, 1), InternalError);
    EXPECT_THROW(scan_affected_regions(s, 0, 0, 0), InternalError);  // no position to span
    // Flags that do not fit the event stop the many-moved walks instead of letting them run past
    // a column's end; any one flag set is met in every column, so only an empty set can.
    ASSERT_TRUE(many_moved(2, 4));
    // One list is a flag short of the four samples, and the other has no flag set; both must stop.
    for (const MovedFlags& flags : {MovedFlags(3, 1), MovedFlags(4, 0)}) {
        EXPECT_THROW(scan_affected_regions(s, 1, 1, 3, serial_columns, &flags), InternalError) << flags.size();
    }
}

TEST(StateEvent, CopiesAreDeepAndKeepKindAndPayload) {
    std::optional<StateEvent> none;
    std::optional<StateEvent> none_copy = none;
    EXPECT_FALSE(none_copy.has_value());

    // The events are listed in the variant's order, so each copy's kind index must equal its list
    // index, from Split at 0 to Batch at 5.
    const std::vector<StateEvent> kinds = {
        Split{{0.5, -0.5}, {1.0, 2.0}, 3, 1.25, 4, 7},
        Merge{2, 0.5, 1, 9},
        Resplit{{0.1, 0.2}, {0.3, 0.4}, 1, 2.5, 0, 5},
        Scale{2.0},
        Terminate{"done"},
        Batch{{Split{}, Terminate{"inner"}}},
    };
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const StateEvent copy = kinds[k];
        ASSERT_EQ(copy.kind.index(), k);
    }
    const StateEvent split_copy = kinds[0];
    const auto& split = std::get<Split>(split_copy.kind);
    EXPECT_EQ(split.left_update.minus, -0.5);
    EXPECT_EQ(split.right_update.plus, 1.0);
    EXPECT_EQ(split.column, 3u);
    EXPECT_EQ(split.gain, 1.25);
    EXPECT_EQ(split.index, 4u);
    EXPECT_EQ(split.position, 7u);
    EXPECT_EQ(std::get<Merge>(StateEvent(kinds[1]).kind).position, 9u);
    EXPECT_EQ(std::get<Resplit>(StateEvent(kinds[2]).kind).right_update.minus, 0.4);
    EXPECT_EQ(std::get<Scale>(StateEvent(kinds[3]).kind).factor, 2.0);

    // The original is freed before the copy is read, so the copy inside the nested Batch must hold
    // its own reason string.
    auto original = std::make_unique<StateEvent>(Batch{{Terminate{"a reason long enough to live on the heap"}}});
    const StateEvent copy = *original;
    original.reset();
    const auto& events = std::get<Batch>(copy.kind).events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Terminate>(events[0].kind).reason, "a reason long enough to live on the heap");
}

}  // namespace
}  // namespace vrn::grid_tensor
