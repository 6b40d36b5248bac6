/*
 * Tests how the next refinement event is chosen from hand-set candidate gains, without computing
 * any statistics. SearchFixture writes stats.gains directly and derives candidate_runs and
 * candidate_counts from the non-NaN entries; set_split_points adds existing split points with
 * resplit gains, and choose() runs choose_event with a generator seeded fresh. Random and top-k
 * strategies are checked by replaying their expected draws on a twin generator with the same seed
 * and comparing the next value each yields. This pins both the chosen candidate and exactly how
 * many values a strategy consumes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "grid_tensor/split_search.hpp"
#include "platform/internal_error.hpp"
#include "platform/rng.hpp"

namespace vrn::grid_tensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A state with hand-set candidate gains: gains[c] lists one gain per position; every non-NaN
// position of a column is a candidate, in one range per run of non-NaN gains.
struct SearchFixture {
    std::vector<double> x;
    std::vector<double> y;
    GridTensorState state;

    // Every column must have gains[0].size() entries. x and y are all zero, so only the gains
    // decide the search.
    explicit SearchFixture(const std::vector<std::vector<double>>& gains) {
        const std::size_t p = gains.size();
        const std::size_t n = gains.empty() ? 0 : gains[0].size();
        x.assign(n * p, 0.0);
        y.assign(n, 0.0);
        state = GridTensorState(MatrixView::row_major(x.data(), n, p), VectorView::of(y));
        state.stats.gains = gains;
        state.candidate_runs.assign(p, {});
        state.candidate_counts.assign(p, 0);
        for (std::size_t c = 0; c < p; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                // The pair values encode column and position, so a test can tell whose pairs an
                // event copied.
                state.stats.left_pairs[c][i] = {0.1 * static_cast<double>(c), static_cast<double>(i)};
                state.stats.right_pairs[c][i] = {-0.1 * static_cast<double>(c), -static_cast<double>(i)};
                if (std::isnan(gains[c][i])) continue;
                auto& runs = state.candidate_runs[c];
                // A run grows when i directly follows its end; gains at 2, 3 and 5 give runs {2,
                // 2} and {5, 1}.
                if (!runs.empty() && runs.back().start + runs.back().length == i) {
                    ++runs.back().length;
                } else {
                    runs.push_back({i, 1});
                }
                ++state.candidate_counts[c];
            }
        }
    }

    // Gives column c split points at `positions` with these resplit gains.
    void set_split_points(std::size_t c, std::vector<std::uint64_t> positions, std::vector<double> gains) {
        state.split_positions[c] = positions;
        state.stats.resplit_gains[c] = gains;
        // Resplit pairs are the fixed values (1, 2) and (3, 4), so copies into an event are
        // recognizable.
        state.stats.resplit_left_pairs[c].assign(gains.size(), UpdatePair{1.0, 2.0});
        state.stats.resplit_right_pairs[c].assign(gains.size(), UpdatePair{3.0, 4.0});
    }
};

std::vector<double> column(std::size_t n, std::vector<std::pair<std::size_t, double>> set) {
    // Positions not listed stay NaN and are not candidates.
    std::vector<double> g(n, kNaN);
    for (auto [i, v] : set) g[i] = v;
    return g;
}

std::optional<StateEvent> choose(const SplitStrategyParams& s, const GridTensorState& st, std::uint64_t seed = 1) {
    Rng rng = Rng::seed_from_u64(seed);
    return choose_event(s, st, rng);
}

TEST(Search, BestSplitKeepsTheFirstOfEqualGainsAndCopiesItsPairs) {
    // Column 0 position 4 and column 1 position 2 both have gain 3; the column searched first
    // keeps the win.
    SearchFixture f({column(8, {{4, 3.0}, {6, 1.0}}), column(8, {{2, 3.0}, {3, 2.0}})});
    const auto e = choose(BestSplit{}, f.state);
    ASSERT_TRUE(e);
    const auto& s = std::get<Split>(e->kind);
    EXPECT_EQ(s.column, 0u);
    EXPECT_EQ(s.position, 4u);
    EXPECT_EQ(s.index, 0u);
    EXPECT_EQ(s.gain, 3.0);
    // The minus components 4 and −4 come from the fixture pairs at position 4.
    EXPECT_EQ(s.left_update.minus, 4.0);
    EXPECT_EQ(s.right_update.minus, -4.0);
}

TEST(Search, AcceptanceAndTheChoiceAgainstAResplit) {
    struct Case {
        const char* name;
        double split_gain;
        double min_split_loss;
        std::optional<double> resplit_gain;
        // want is the index of the alternative held in the event's kind variant.
        int want;  // -1 nothing, 0 Split, 2 Resplit
    };
    const std::vector<Case> cases = {
        {"gain equal to the threshold is kept", 3.0, 3.0, std::nullopt, 0},
        {"gain below the threshold is dropped", 2.999, 3.0, std::nullopt, -1},
        {"dropped split leaves the resplit", 2.999, 3.0, 0.5, 2},
        {"equal gains go to the resplit", 2.0, 0.0, 2.0, 2},
        {"strictly greater split wins", 2.0000001, 0.0, 2.0, 0},
        {"NaN threshold rejects nothing", 1.0, kNaN, std::nullopt, 0},
        {"negative resplit gain still counts", -1.0, -5.0, -0.5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchFixture f({column(10, {{5, c.split_gain}}), column(10, {})});
        if (c.resplit_gain) f.set_split_points(1, {3}, {*c.resplit_gain});
        const auto e = choose(BestSplit{1, c.min_split_loss, 0.0}, f.state);
        if (c.want < 0) {
            EXPECT_FALSE(e);
        } else {
            ASSERT_TRUE(e);
            // The cases show a split is accepted when its gain is at least the threshold, a NaN
            // threshold rejects nothing, and an equal resplit gain beats the split.
            EXPECT_EQ(static_cast<int>(e->kind.index()), c.want);
        }
    }
}

TEST(Search, ResplitSearchSkipsTheLastMovedPointAndStopsAfterFiveInARow) {
    SearchFixture f({column(20, {}), column(20, {}), column(20, {})});
    f.set_split_points(0, {3}, {1.0});
    f.set_split_points(2, {4, 7, 12}, {kNaN, 5.0, 2.0});
    auto pick = [&] {
        const auto r = best_resplit(f.state);
        return r ? std::optional<std::pair<std::uint64_t, std::uint64_t>>({r->column, r->index}) : std::nullopt;
    };
    using P = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    // Column 2 has points 4, 7, 12 with gains NaN, 5, 2, and column 0 has gain 1, so index 1 of
    // column 2 wins.
    EXPECT_EQ(pick(), P({2, 1}));  // NaN at J = 0 skipped, greatest gain wins
    // The split names column 2 and position 7, which excludes that column's point at index 1,
    // leaving index 2 with gain 2.
    f.state.last_event = StateEvent(Split{{}, {}, 2, 1.0, 0, 7});
    EXPECT_EQ(pick(), P({2, 2}));  // the point just made is not resplit at once
    f.state.last_event = StateEvent(Resplit{{}, {}, 0, 1.0, 0, 7});
    EXPECT_EQ(pick(), P({2, 1}));  // same position, other column: nothing excluded
    f.state.last_event = StateEvent(Merge{2, 1.0, 1, 7});
    EXPECT_EQ(pick(), P({2, 1}));  // a merge excludes nothing

    const auto r = best_resplit(f.state);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->position, 7u);
    EXPECT_EQ(r->gain, 5.0);
    // Both updates are the fixture's fixed resplit pairs (1, 2) and (3, 4).
    EXPECT_EQ(r->left_update.plus, 1.0);
    EXPECT_EQ(r->right_update.minus, 4.0);

    // Four resplits in a row still allow a fifth; at five the search returns nothing.
    f.state.resplits_in_a_row = 4;
    EXPECT_TRUE(pick());
    f.state.resplits_in_a_row = 5;
    EXPECT_FALSE(pick());
    f.state.resplits_in_a_row = 0;
    f.state.resplits_enabled = false;
    EXPECT_FALSE(pick());
}

// Replays the draws RandomSplit must make on a twin generator and returns the expected best
// candidate; the twin then sits where the search's generator must sit.
std::optional<SplitCandidate> replay_random(const RandomSplit& s, const GridTensorState& st, Rng& twin) {
    const std::uint64_t n_cols = st.stats.gains.size();
    std::vector<std::uint64_t> eligible;
    for (std::uint64_t c = 0; c < n_cols; ++c) {
        if (st.candidate_counts[c] > 0) eligible.push_back(c);
    }
    // The product is truncated toward zero, so 10 columns × 0.8 gives w = 8.
    const auto w = static_cast<std::uint64_t>(static_cast<double>(n_cols) * s.colsample_bytree);
    // If at least w columns have candidates, all of them are searched without a draw; otherwise w
    // of all n_cols columns are drawn, ineligible ones included.
    const auto cols = eligible.size() >= w ? eligible : twin.sample_indices(n_cols, w);
    std::optional<SplitCandidate> best;
    for (std::uint64_t c : cols) {
        const std::uint64_t count = st.candidate_counts[c];
        std::vector<std::uint64_t> idx;
        // A column with fewer candidates than split_try uses them all; otherwise split_try of them
        // are drawn.
        if (count < s.split_try) {
            for (std::uint64_t k = 0; k < count; ++k) idx.push_back(k);
        } else {
            idx = twin.sample_indices(count, s.split_try);
        }
        for (std::uint64_t k : idx) {
            // every fixture column here is one range of consecutive candidates
            const std::uint64_t pos = st.candidate_runs[c][0].start + k;
            const double g = st.stats.gains[c][pos];
            // Strictly greater only, so the first candidate reached keeps a tie.
            if (!best || g > best->gain) best = SplitCandidate{c, pos, 0, g};
        }
    }
    return best;
}

TEST(Search, RandomSplitMakesExactlyTheSpecifiedDraws) {
    // Column c has `count` candidates from position 1 on with gains distinct across the grid.
    auto fixture = [](const std::vector<std::size_t>& counts) {
        std::vector<std::vector<double>> gains;
        for (std::size_t c = 0; c < counts.size(); ++c) {
            std::vector<std::pair<std::size_t, double>> set;
            for (std::size_t k = 0; k < counts[c]; ++k) {
                set.push_back({1 + k, std::sin(static_cast<double>(7 * c + 3 * k + 1))});
            }
            gains.push_back(column(20, set));
        }
        return SearchFixture(gains);
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> counts;
        RandomSplit params;
        bool expect_candidate;
    };
    const std::vector<Case> cases = {
        {"9 eligible of 10, w = 8: no column draw", {3, 4, 0, 2, 5, 1, 2, 3, 4, 2}, {10, 0.8, 1, 0.0, 0.0}, true},
        {"7 eligible of 10, w = 8: 8 columns drawn", {3, 0, 0, 2, 5, 1, 0, 3, 4, 2}, {10, 0.8, 1, 0.0, 0.0}, true},
        {"colsample 0 searches every eligible column", {0, 4, 0, 2}, {10, 0.0, 1, 0.0, 0.0}, true},
        {"columns at and above split_try are sampled", {12, 10, 4, 15}, {10, 1.0, 1, 0.0, 0.0}, true},
        {"a full draw of one column", {0, 0, 3}, {3, 1.0, 1, 0.0, 0.0}, true},
        {"split_try 0 finds nothing", {5, 6}, {0, 1.0, 1, 0.0, 0.0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchFixture f = fixture(c.counts);
        Rng rng = Rng::seed_from_u64(99), twin = Rng::seed_from_u64(99);
        const auto got = strategy_candidate(c.params, f.state, rng);
        const auto want = replay_random(c.params, f.state, twin);
        ASSERT_EQ(got.has_value(), c.expect_candidate);
        ASSERT_EQ(want.has_value(), c.expect_candidate);
        if (got) {
            EXPECT_EQ(got->column, want->column);
            EXPECT_EQ(got->position, want->position);
            EXPECT_EQ(got->gain, want->gain);
        }
        // The next values agree only if the strategy consumed the same draws as the replay.
        EXPECT_EQ(rng.next_u64(), twin.next_u64());
    }
}

TEST(Search, RandomSplitDrawsHappenEvenWhenTheResplitWins) {
    SearchFixture f({column(20, {{3, 1.0}, {4, 2.0}, {5, 0.5}}), column(20, {})});
    f.set_split_points(1, {10}, {100.0});
    Rng rng = Rng::seed_from_u64(5), twin = Rng::seed_from_u64(5);
    const auto e = choose_event(RandomSplit{3, 1.0, 1, 0.0, 0.0}, f.state, rng);
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::holds_alternative<Resplit>(e->kind));
    // Column 0 has 3 candidates and split_try is 3, so the count is not below split_try and 3 of 3
    // are drawn.
    twin.sample_indices(2, 2);  // one eligible column of two wanted: the columns are drawn
    twin.sample_indices(3, 3);
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

TEST(Search, RandomSplitWantedColumnsOutsideTheUsualRange) {
    // Three of four columns eligible; split_try above every count, so only a column draw could
    // move the generator.
    SearchFixture f({column(10, {{2, 1.0}, {3, 5.0}}), column(10, {}), column(10, {{4, 7.0}}), column(10, {{6, 2.0}})});
    // 4 × 0.2 truncates to 0, and a negative or NaN factor also leaves w at 0.
    for (double colsample : {-0.5, kNaN, 0.2}) {
        SCOPED_TRACE(colsample);
        Rng rng = Rng::seed_from_u64(8), twin = Rng::seed_from_u64(8);
        const auto got = strategy_candidate(RandomSplit{10, colsample, 1, 0.0, 0.0}, f.state, rng);
        ASSERT_TRUE(got);  // w = 0: every eligible column is searched, without a draw
        EXPECT_EQ(got->column, 2u);
        EXPECT_EQ(got->gain, 7.0);
        EXPECT_EQ(rng.next_u64(), twin.next_u64());
    }
    // A product beyond the largest count saturates, and so many columns cannot be drawn.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(choose(RandomSplit{10, inf, 1, 0.0, 0.0}, f.state), InternalError);
    EXPECT_THROW(choose(RandomSplit{10, 1e300, 1, 0.0, 0.0}, f.state), InternalError);
}

TEST(Search, RandomSplitWithMoreWantedThanColumnsStops) {
    SearchFixture f({column(10, {{2, 1.0}}), column(10, {{3, 1.0}})});
    // 2 columns × 1.5 wants 3 columns, more than exist.
    EXPECT_THROW(choose(RandomSplit{10, 1.5, 1, 0.0, 0.0}, f.state), InternalError);
}

TEST(Search, TopKDrawsOneOfTheBestInCollectionOrder) {
    // Gains 1, 4, 4, 2, 3 in collection order: kept are (0,2), (1,1), (1,4).
    SearchFixture f({column(6, {{1, 1.0}, {2, 4.0}}), column(6, {{1, 4.0}, {3, 2.0}, {4, 3.0}})});
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> kept = {{0, 2}, {1, 1}, {1, 4}};
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        Rng rng = Rng::seed_from_u64(seed), twin = Rng::seed_from_u64(seed);
        const auto got = strategy_candidate(TopKSplits{3, false, 1, 0.0, 0.0}, f.state, rng);
        // The draw picks an index into the kept list in collection order, column by column and
        // then by position.
        const auto i = twin.gen_range(3);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::make_pair(got->column, got->position), kept[i]);
        EXPECT_EQ(rng.next_u64(), twin.next_u64());
    }
}

TEST(Search, TopKTiesAtTheCutKeepTheEarliest) {
    // Gains 3, NaN, 5, 3, 3 in collection order with k = 2: kept are the 5 and the first 3;
    // later equal gains never displace an earlier one, and NaN is never kept.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SearchFixture f({column(6, {{1, 3.0}, {2, nan}, {3, 5.0}}), column(6, {{1, 3.0}, {2, 3.0}})});
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> kept = {{0, 3}, {0, 1}};
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        Rng rng = Rng::seed_from_u64(seed), twin = Rng::seed_from_u64(seed);
        // With the second field true, the test expects a candidate here, where k = 2 and there are
        // four non-NaN candidates.
        const auto got = strategy_candidate(TopKSplits{2, true, 1, 0.0, 0.0}, f.state, rng);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::make_pair(got->column, got->position), kept[twin.gen_range(2)]);
    }
}

TEST(Search, TopKEdgeCases) {
    SearchFixture two({column(6, {{2, 1.0}, {3, 2.0}})});
    Rng rng = Rng::seed_from_u64(3), twin = Rng::seed_from_u64(3);
    // Only two candidates with k = 3: with the second field true the search gives nothing, and the
    // twin check shows no draw was made.
    EXPECT_FALSE(strategy_candidate(TopKSplits{3, true, 1, 0.0, 0.0}, two.state, rng));
    EXPECT_EQ(rng.next_u64(), twin.next_u64());  // no draw without a candidate
    EXPECT_TRUE(strategy_candidate(TopKSplits{3, false, 1, 0.0, 0.0}, two.state, rng));
    // k = 0 stops once candidates exist; with none, the search returns nothing before that check.
    EXPECT_THROW(strategy_candidate(TopKSplits{0, false, 1, 0.0, 0.0}, two.state, rng), InternalError);
    SearchFixture none({column(6, {})});
    EXPECT_FALSE(strategy_candidate(TopKSplits{0, false, 1, 0.0, 0.0}, none.state, rng));
}

}  // namespace
}  // namespace vrn::grid_tensor
