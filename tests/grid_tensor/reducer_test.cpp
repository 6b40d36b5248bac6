/*
 * Tests the reducer that applies fit events to a GridTensorState. Split, Resplit and Merge change
 * a column's boundaries, its per-interval backbone and tilt, the per-sample components f_plus and
 * f_minus, the residuals and the counters. Scale and Terminate change only their own fields, and
 * Batch applies its events in turn. Each test starts from initialised_state over a small
 * two-column data set, builds events with split_at or resplit_of from the state's own candidate
 * runs and stored statistics, and drives them through apply. Most checks are exact or bitwise, so
 * a change in rounding or in the sign of a zero shows; one helper instead rebuilds every sample's
 * components from the factorisation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "grid_tensor/reducer.hpp"
#include "platform/internal_error.hpp"
#include "fit_support.hpp"

namespace vrn::grid_tensor {
namespace {

using testing::apply;
using testing::Capture;
using testing::Data;
using testing::initialised_state;
using testing::make_data;

// Log target under which the reducer's messages are captured.
constexpr const char* kReducer = "vrn::grid_tensor::reducer";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Default loss and split-strategy arguments for calling apply_split_event directly.
const RefinementStrategy kLoss{};
const SplitStrategyParams kBest = BestSplit{};

// One column 0..n-1 (so sorted positions are row indices) and a second, reversed column.
Data two_columns(std::size_t n, bool mixed_sign) {
    // Column 0 holds row i and column 1 holds n - i, so a sample's rank in column 0 is its row
    // index. With mixed_sign every third row gets -2 instead of 1 added, so y takes both signs;
    // the tests assert that this gives two-part mode and that all-positive targets give one-part
    // mode.
    return make_data(
        n, 2, [n](std::size_t i, std::size_t j) { return j == 0 ? static_cast<double>(i) : static_cast<double>(n - i); },
        [mixed_sign](std::size_t i) { return (mixed_sign && i % 3 == 0 ? -2.0 : 1.0) + 0.25 * static_cast<double>(i); });
}

Split split_at(const GridTensorState& s, std::uint64_t c, std::uint64_t p, UpdatePair left, UpdatePair right,
               double gain = 0.5) {
    // Skips runs that end at or before p, so r is the run holding p; with runs {{1,4}} and p = 2,
    // run 0 ends at 5 and r = 0.
    std::uint64_t r = 0;
    while (r < s.candidate_runs[c].size() && s.candidate_runs[c][r].start + s.candidate_runs[c][r].length <= p) ++r;
    return Split{left, right, c, gain, r, p};
}

// Re-places boundary j of column c at its current position, with the update pairs and gain the
// statistics already hold for it.
Resplit resplit_of(const GridTensorState& s, std::uint64_t c, std::uint64_t j) {
    return Resplit{s.stats.resplit_left_pairs[c][j], s.stats.resplit_right_pairs[c][j], c,
                   s.stats.resplit_gains[c][j], j, s.split_positions[c][j]};
}

// Compares bit patterns, so NaNs with equal bits match and 0.0 differs from -0.0, where == would
// reject the first and accept the second.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    }
    return true;
}

// Everything of the fit but the telemetry buffer.
void expect_same_state(const GridTensorState& a, const GridTensorState& b) {
    EXPECT_EQ(a.split_positions, b.split_positions);
    EXPECT_EQ(a.backbone, b.backbone);
    EXPECT_EQ(a.tilt, b.tilt);
    EXPECT_TRUE(same_bits(a.f_plus, b.f_plus));
    EXPECT_TRUE(same_bits(a.f_minus, b.f_minus));
    EXPECT_TRUE(same_bits(a.scaled_prediction, b.scaled_prediction));
    EXPECT_TRUE(same_bits(a.residual, b.residual));
    EXPECT_TRUE(same_bits(a.stats_residual, b.stats_residual));
    for (std::size_t c = 0; c < a.n_columns; ++c) {
        EXPECT_TRUE(same_bits(a.stats.gains[c], b.stats.gains[c]));
        EXPECT_TRUE(same_bits(a.stats.resplit_gains[c], b.stats.resplit_gains[c]));
    }
    EXPECT_EQ(a.candidate_runs, b.candidate_runs);
    EXPECT_EQ(a.candidate_counts, b.candidate_counts);
    // The error is compared by bits for the same reasons as same_bits.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.error), std::bit_cast<std::uint64_t>(b.error));
    EXPECT_EQ(a.split_count, b.split_count);
    EXPECT_EQ(a.resplit_count, b.resplit_count);
    EXPECT_EQ(a.net_split_count, b.net_split_count);
    EXPECT_EQ(a.resplits_in_a_row, b.resplits_in_a_row);
}

TEST(Reducer, FirstSplitOfAColumnInOnePartMode) {
    const Data d = two_columns(6, false);
    GridTensorState s = initialised_state(d);
    ASSERT_TRUE(is_one_part_mode(s));
    // Six rows leave candidate positions 1 to 4 in column 0, one run.
    ASSERT_EQ(s.candidate_runs[0], (std::vector<CandidateRange>{{1, 4}}));
    const double err = s.error;
    // In one-part mode only the plus entry counts: the left backbone becomes 1·(1 + 0.5) = 1.5 and
    // the right 1·(1 - 0.5) = 0.5, while the minus entries 7 and 3 are ignored.
    apply(s, split_at(s, 0, 2, {0.5, 7.0}, {-0.5, 3.0}, 0.75));

    EXPECT_EQ(s.split_positions[0], std::vector<std::uint64_t>{2});
    EXPECT_EQ(s.backbone[0], (std::vector<double>{1.5, 0.5}));
    EXPECT_EQ(s.tilt[0], (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(s.stats.resplit_gains[0].size(), 1u);
    EXPECT_EQ(s.stats.resplit_left_pairs[0].size(), 1u);
    EXPECT_EQ(s.stats.merge_pairs[0].size(), 1u);
    EXPECT_EQ(s.stats.interval_totals[0].size(), 2u);
    EXPECT_EQ(s.stats.interval_totals[0][0].count, 2u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Ranks 0 and 1 lie left of position 2; f_minus stays 0 throughout in one-part mode.
        EXPECT_EQ(s.f_plus[i], i < 2 ? 1.5 : 0.5);
        EXPECT_EQ(s.f_minus[i], 0.0);
        EXPECT_EQ(s.prediction[i], s.f_plus[i]);
        EXPECT_EQ(s.residual[i], d.y[i] - s.scaled_prediction[i]);
        EXPECT_EQ(s.stats_residual[i], s.residual[i]);
    }
    // A split lowers the error by exactly its gain instead of recomputing it.
    EXPECT_EQ(s.error, err - 0.75);
    EXPECT_EQ(s.split_count, 1u);
    EXPECT_EQ(s.net_split_count, 1u);
    ASSERT_TRUE(s.last_event);
    EXPECT_TRUE(std::holds_alternative<Split>(s.last_event->kind));
    // Position 2 leaves the candidates and cuts run {1,4} into {1,1} and {3,2}, three positions in
    // all.
    EXPECT_EQ(s.candidate_runs[0], (std::vector<CandidateRange>{{1, 1}, {3, 2}}));
    EXPECT_EQ(s.candidate_counts[0], 3u);
    // No telemetry buffer appears when the state had none.
    EXPECT_FALSE(s.fit_log);
}

TEST(Reducer, UpdatePairsAndClamps) {
    struct Case {
        const char* name;
        IntervalValues old;
        UpdatePair u;
        bool one_part;
        IntervalValues want;
    };
    // Two-part trace: plus factor 1·e^0·2 = 2 and minus factor 1·e^0·0.5 = 0.5 give backbone
    // sqrt(2·0.5) = 1 and tilt ½ log 4. Tilt ceiling: factors e^9.5·20 and e^-9.5·0.05 give tilt
    // 9.5 + log 20, about 12.5, cut to 10, with backbone sqrt(20·0.05) = 1.
    const std::vector<Case> cases = {
        {"one part scales the backbone only", {2.0, 0.3}, {0.5, 7.0}, true, {3.0, 0.3}},
        {"two part moves the tilt", {1.0, 0.0}, {1.0, -0.5}, false, {std::sqrt(2.0 * 0.5), 0.5 * std::log(2.0 / 0.5)}},
        {"multipliers clamp low and high", {1.0, 0.0}, {-3.0, 40.0}, false,
         {std::sqrt(0.05 * 20.0), 0.5 * std::log(0.05 / 20.0)}},
        {"backbone floor", {1e-9, 0.0}, {-0.99, 0.0}, true, {1e-10, 0.0}},
        {"backbone ceiling", {1e9, 0.0}, {19.0, 0.0}, true, {1e10, 0.0}},
        {"tilt ceiling", {1.0, 9.5}, {19.0, -0.99}, false, {1.0, 10.0}},
        {"tilt floor", {1.0, -9.5}, {-0.99, 19.0}, false, {1.0, -10.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IntervalValues got = apply_update_pair(c.old, c.u, c.one_part);
        EXPECT_EQ(got.backbone, c.want.backbone);
        EXPECT_EQ(got.tilt, c.want.tilt);
    }
    // The multiplier is 1 + u held to [0.05, 20]: 0.25 gives 1.25, -0.96 gives 0.04 raised to
    // 0.05, and NaN passes through unclamped.
    EXPECT_EQ(pair_multiplier(-0.96), 0.05);
    EXPECT_EQ(pair_multiplier(-7.0), 0.05);
    EXPECT_EQ(pair_multiplier(19.0), 20.0);
    EXPECT_EQ(pair_multiplier(19.5), 20.0);
    EXPECT_EQ(pair_multiplier(0.25), 1.25);
    EXPECT_TRUE(std::isnan(pair_multiplier(kNaN)));
    EXPECT_TRUE(std::isnan(apply_update_pair({1.0, 0.0}, {kNaN, 0.0}, true).backbone));
}

TEST(Reducer, ProductGuardsOfSplitAndMerge) {
    const Data d = two_columns(8, true);
    {
        // Old plus factor 1e-13 is within the split guard: f+ stays, f- is still refreshed.
        GridTensorState s = initialised_state(d);
        s.backbone[0][0] = 1e-8;
        s.tilt[0][0] = std::log(1e-5);
        const auto f_plus = s.f_plus, f_minus = s.f_minus;
        apply(s, split_at(s, 0, 3, {0.5, 0.5}, {0.5, 0.5}));
        EXPECT_TRUE(same_bits(s.f_plus, f_plus));
        // The minus factor 1e-8·1e5 = 1e-3 lies outside the guard, and the single interval holds
        // every sample, so all eight f- values change.
        for (std::size_t i = 0; i < 8; ++i) EXPECT_NE(s.f_minus[i], f_minus[i]);
    }
    for (bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merge" : "split");
        // Old factors 5e-11: above the split guard, within the merge guard.
        GridTensorState s = initialised_state(d);
        // Gives the merge a boundary to remove; zero pairs have multiplier 1.
        if (merge) apply(s, split_at(s, 0, 3, {0.0, 0.0}, {0.0, 0.0}));
        for (auto& b : s.backbone[0]) b = 5e-11;
        const auto f_plus = s.f_plus, f_minus = s.f_minus;
        if (merge) {
            apply(s, Merge{0, 0.0, 0, 3});
        } else {
            apply(s, split_at(s, 0, 3, {1.0, 1.0}, {1.0, 1.0}));
        }
        for (std::size_t i = 0; i < 8; ++i) {
            // After the merge every component stays equal; after the split every one changes.
            EXPECT_EQ(s.f_plus[i] == f_plus[i], merge);
            EXPECT_EQ(s.f_minus[i] == f_minus[i], merge);
        }
    }
}

TEST(Reducer, MergeJoinsTheIntervalsAndRecomputesTheError) {
    for (bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "two part" : "one part");
        const Data d = two_columns(10, mixed);
        GridTensorState s = initialised_state(d);
        apply(s, split_at(s, 0, 4, {0.3, 0.1}, {-0.2, 0.4}));
        apply(s, split_at(s, 1, 6, {0.1, 0.0}, {0.2, 0.0}));
        ASSERT_EQ(is_one_part_mode(s), !mixed);
        // Left interval of column 0; the merge builds the joined interval from it and the stored
        // merge pair of boundary 0.
        const double bl = s.backbone[0][0], tl = s.tilt[0][0];
        const UpdatePair u = s.stats.merge_pairs[0][0];
        const auto runs = s.candidate_runs;
        // Set to 0 first: the merge must leave it at 0 rather than going below zero.
        s.net_split_count = 0;
        // The gain 123 does not enter the error, which the checks below show is recomputed from
        // the residuals.
        apply(s, Merge{0, 123.0, 0, 4});

        EXPECT_TRUE(s.split_positions[0].empty());
        EXPECT_EQ(s.backbone[0].size(), 1u);
        EXPECT_EQ(s.tilt[0].size(), 1u);
        EXPECT_TRUE(s.stats.resplit_gains[0].empty());
        EXPECT_TRUE(s.stats.merge_pairs[0].empty());
        EXPECT_EQ(s.stats.interval_totals[0].size(), 1u);
        const double mp = pair_multiplier(u.plus), mm = pair_multiplier(u.minus);
        if (mixed) {
            // Two-part merge: both factors of the left interval are multiplied, then split back
            // into backbone sqrt(ab) and tilt ½ log(a/b).
            const double a = bl * std::exp(tl) * mp, b = bl * std::exp(-tl) * mm;
            EXPECT_EQ(s.backbone[0][0], std::sqrt(a * b));
            EXPECT_EQ(s.tilt[0][0], 0.5 * std::log(a / b));
        } else {
            EXPECT_EQ(s.backbone[0][0], bl * mp);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(s.tilt[0][0]), std::bit_cast<std::uint64_t>(0.0));
        }
        // Summed from -0.0 in sample order; the reducer's error must equal this sum bit for bit.
        double err = -0.0;
        for (double r : s.residual) err = err + r * r;
        EXPECT_EQ(s.error, err);
        EXPECT_EQ(s.net_split_count, 0u);
        EXPECT_EQ(s.merge_count, 1u);
        EXPECT_EQ(s.resplits_in_a_row, 0u);
        EXPECT_EQ(s.candidate_runs, runs);  // a merge gives no positions back
        // Scale is 1 here, so each residual is y minus f+ plus f-.
        for (std::size_t i = 0; i < d.rows; ++i) EXPECT_EQ(s.residual[i], d.y[i] - (s.f_plus[i] - s.f_minus[i]));
    }
}

// f+ and f- of every sample against lambda times the product over columns of its interval's
// b e^t and b e^-t: a refresh from the wrong old values leaves a sample off the factorisation.
void expect_components_follow_factorisation(const GridTensorState& s) {
    for (std::size_t i = 0; i < s.n_samples; ++i) {
        double fp = s.lambda_plus, fm = s.lambda_minus;
        for (std::size_t c = 0; c < s.n_columns; ++c) {
            const auto& sp = s.split_positions[c];
            // The interval index is the count of boundaries at or below the sample's rank, so a
            // rank equal to a boundary falls right of it.
            const auto k = static_cast<std::size_t>(std::upper_bound(sp.begin(), sp.end(), s.stats.sorted->rank[c][i]) - sp.begin());
            fp = fp * (s.backbone[c][k] * std::exp(s.tilt[c][k]));
            fm = fm * (s.backbone[c][k] * std::exp(-s.tilt[c][k]));
        }
        // Relative tolerance, since the reducer's refreshed components may round differently from
        // this direct product.
        EXPECT_NEAR(s.f_plus[i], fp, 1e-13 * std::abs(fp)) << "sample " << i;
        EXPECT_NEAR(s.f_minus[i], fm, 1e-13 * std::abs(fm)) << "sample " << i;
        // Exact only while the scale is 1, which holds in the one test that calls this helper.
        EXPECT_EQ(s.residual[i], s.y[i] - (s.f_plus[i] - s.f_minus[i])) << "sample " << i;
    }
}

TEST(Reducer, EveryKindKeepsTheComponentsOnTheFactorisation) {
    // Two-part mode, and the intervals beside each resplit or merged point hold different values.
    const Data d = two_columns(12, true);
    GridTensorState s = initialised_state(d);
    ASSERT_FALSE(is_one_part_mode(s));
    // Each step builds its event from the current state; the second split of column 0 at 8 gives
    // it boundaries 4 and 8, so a resplit with J = 1 exists.
    const std::vector<std::pair<const char*, std::function<StateEvent(const GridTensorState&)>>> steps = {
        {"split column 0", [](const GridTensorState& t) { return split_at(t, 0, 4, {0.4, -0.3}, {-0.2, 0.5}); }},
        {"split column 1", [](const GridTensorState& t) { return split_at(t, 1, 7, {0.1, 0.3}, {0.6, -0.4}); }},
        {"second split of column 0",
         [](const GridTensorState& t) { return split_at(t, 0, 8, {-0.3, 0.2}, {0.9, 0.1}); }},
        {"resplit J = 0", [](const GridTensorState& t) { return Resplit{{0.3, -0.2}, {-0.4, 0.6}, 0, 0.1, 0, t.split_positions[0][0]}; }},
        {"resplit J = 1", [](const GridTensorState& t) { return Resplit{{-0.1, 0.4}, {0.5, -0.5}, 0, 0.1, 1, t.split_positions[0][1]}; }},
        {"merge J = 0", [](const GridTensorState& t) { return Merge{0, 0.0, 0, t.split_positions[0][0]}; }},
        {"merge of column 1", [](const GridTensorState& t) { return Merge{1, 0.0, 0, t.split_positions[1][0]}; }},
    };
    for (const auto& [name, make] : steps) {
        SCOPED_TRACE(name);
        apply(s, make(s));
        expect_components_follow_factorisation(s);
    }
    // Two merges and two resplits were applied, each counted once.
    EXPECT_EQ(s.merge_count, 2u);
    EXPECT_EQ(s.resplit_count, 2u);
}

TEST(Reducer, CountersOverResplitsAndSplits) {
    const Data d = two_columns(12, true);
    GridTensorState s = initialised_state(d);
    apply(s, split_at(s, 0, 5, {0.2, -0.1}, {-0.1, 0.2}));
    const auto runs = s.candidate_runs;
    const double err = s.error;
    const Resplit r = resplit_of(s, 0, 0);
    // Re-placing a boundary at its own position keeps the candidate runs and lowers the error by
    // the gain.
    apply(s, r);
    EXPECT_EQ(s.resplits_in_a_row, 1u);
    EXPECT_EQ(s.error, err - r.gain);
    EXPECT_EQ(s.candidate_runs, runs);
    apply(s, resplit_of(s, 0, 0));
    EXPECT_EQ(s.resplits_in_a_row, 2u);
    // A split ends the streak of resplits, and net_split_count counts only the two splits.
    apply(s, split_at(s, 1, 3, {0.1, 0.0}, {0.0, 0.1}));
    EXPECT_EQ(s.resplits_in_a_row, 0u);
    EXPECT_EQ(s.resplit_count, 2u);
    EXPECT_EQ(s.split_count, 2u);
    EXPECT_EQ(s.net_split_count, 2u);
}

TEST(Reducer, ScaleAndTerminateChangeOnlyTheirFields) {
    const Data d = two_columns(6, true);
    GridTensorState s = initialised_state(d);
    apply(s, split_at(s, 0, 2, {0.2, -0.1}, {-0.1, 0.2}));
    const auto f_plus = s.f_plus, prediction = s.prediction, stats_residual = s.stats_residual;
    const double err = s.error;
    {
        Capture capture;
        // Both factors are logged in short form, 2 and 1.
        apply(s, Scale{2.0});
        EXPECT_EQ(capture.messages(kReducer),
                  std::vector<std::string>{"Applying scaling factor: 2 (old scaling: 1)"});
    }
    EXPECT_EQ(s.scale, 2.0);
    for (std::size_t i = 0; i < 6; ++i) {
        // Only the scaled prediction and residual follow the new scale; the error is not
        // recomputed and Scale does not become the last event.
        EXPECT_EQ(s.scaled_prediction[i], prediction[i] * 2.0);
        EXPECT_EQ(s.residual[i], d.y[i] - s.scaled_prediction[i]);
    }
    EXPECT_TRUE(same_bits(s.f_plus, f_plus));
    EXPECT_TRUE(same_bits(s.prediction, prediction));
    EXPECT_TRUE(same_bits(s.stats_residual, stats_residual));
    EXPECT_EQ(s.error, err);
    EXPECT_EQ(s.split_count, 1u);
    EXPECT_TRUE(std::holds_alternative<Split>(s.last_event->kind));

    const auto residual = s.residual;
    {
        Capture capture;
        // Terminate sets the flag and logs its reason, leaving residuals and scale as they were.
        apply(s, Terminate{"done"});
        EXPECT_EQ(capture.messages(kReducer), std::vector<std::string>{"Terminating; reason='done'"});
    }
    EXPECT_TRUE(s.terminated);
    EXPECT_TRUE(same_bits(s.residual, residual));
    EXPECT_EQ(s.scale, 2.0);
}

TEST(Reducer, BatchEqualsItsEventsInTurn) {
    const Data d = two_columns(10, true);
    GridTensorState one = initialised_state(d);
    GridTensorState batch = initialised_state(d);
    // Only the batch state gets a telemetry buffer, so records come only from events applied
    // through it.
    batch.fit_log = logging::FitLogBuffer{};
    // Built from one's state; both states start identical, so the same event fits batch as well.
    const Split sp = split_at(one, 0, 4, {0.3, -0.2}, {-0.1, 0.2});
    apply(one, sp);
    const Resplit rs = resplit_of(one, 0, 0);
    apply(one, rs);
    Batch b;
    b.events = {StateEvent(sp), StateEvent(rs)};
    apply(batch, std::move(b));
    // The batch reaches the same state as its events applied one by one, with one record per
    // event.
    expect_same_state(one, batch);
    ASSERT_TRUE(batch.fit_log);
    EXPECT_EQ(batch.fit_log->records.size(), 2u);
    EXPECT_FALSE(one.fit_log);

    const auto runs = batch.candidate_runs;
    // An empty batch changes nothing: no new record, and the last event stays the Resplit.
    apply(batch, Batch{});
    EXPECT_EQ(batch.candidate_runs, runs);
    EXPECT_EQ(batch.split_count, 1u);
    EXPECT_EQ(batch.fit_log->records.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Resplit>(batch.last_event->kind));
}

TEST(Reducer, MalformedEventsStop) {
    const Data d = two_columns(6, false);
    GridTensorState s = initialised_state(d);
    try {
        // A Scale given to apply_split_event stops it with the unreachable-code error.
        apply_split_event(std::move(s), Scale{2.0}, kLoss, kBest);
        FAIL() << "no stop";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "internal error: entered unreachable code");
    }
    GridTensorState t = initialised_state(d);
    // Column 5 does not exist in two-column data.
    EXPECT_THROW(apply(t, Split{{0.1, 0.0}, {0.1, 0.0}, 5, 1.0, 0, 2}), InternalError);
    GridTensorState u = initialised_state(d);
    // Boundary 0 does not exist in a column with no splits yet.
    EXPECT_THROW(apply(u, Resplit{{0.1, 0.0}, {0.1, 0.0}, 0, 1.0, 0, 2}), InternalError);
}

}  // namespace
}  // namespace vrn::grid_tensor
