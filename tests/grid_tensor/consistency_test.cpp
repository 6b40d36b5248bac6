// Applies random sequences of splits and resplits through the incremental update paths and
// compares every running sum, interval total, gain and pair with a from-scratch computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"

namespace vrn::grid_tensor {
namespace {

// Marks positions that must hold no candidate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Limits a multiplicative factor to [0.05, 20]. For example, an update of -1.2 gives 1 - 1.2 =
// -0.2, which becomes 0.05.
double clamp_factor(double v) { return v < 0.05 ? 0.05 : (v > 20.0 ? 20.0 : v); }

// What the reducer does to the samples of a span: rescale the components, refresh the residuals.
void move_samples(GridTensorState& s, std::uint64_t c, std::uint64_t a, std::uint64_t b, UpdatePair u,
                  bool one_part) {
    const double mp = clamp_factor(1.0 + u.plus);
    const double mm = clamp_factor(1.0 + u.minus);
    // Walks sorted positions [a, b) of column c and maps each to its row through order. The same
    // row is reached from every column's order, so the change holds for all columns.
    for (std::uint64_t l = a; l < b; ++l) {
        const std::uint64_t i = s.stats.sorted->order[c][l];
        s.f_plus[i] *= mp;
        // In one-part mode only f_plus moves, while f_minus keeps its value in the prediction.
        if (!one_part) s.f_minus[i] *= mm;
        s.prediction[i] = s.f_plus[i] - s.f_minus[i];
        // The scaled prediction and the statistics residual are set equal to the plain ones, so
        // the from-scratch sums in Checker use the same residual that loss_weight sees.
        s.scaled_prediction[i] = s.prediction[i];
        s.residual[i] = s.y[i] - s.scaled_prediction[i];
        s.stats_residual[i] = s.residual[i];
    }
}

std::uint64_t interval_start(const std::vector<std::uint64_t>& splits, std::uint64_t k) {
    return k == 0 ? 0 : splits[k - 1];
}
// The last interval ends at n.
std::uint64_t interval_end(const std::vector<std::uint64_t>& splits, std::uint64_t k, std::uint64_t n) {
    return k < splits.size() ? splits[k] : n;
}

// Replays a split in the order the incremental code expects. It first inserts the new split's
// entries into every per-split and per-interval list. It then scans the affected regions while the
// samples still have their old values, moves the samples on each side, refreshes the statistics,
// and finally updates the candidate ranges around the split.
GridTensorState apply_split(GridTensorState s, const Split& e, const RefinementStrategy& loss,
                            const SplitStrategyParams& params) {
    const bool one_part = is_one_part_mode(s);
    const std::uint64_t c = e.column;
    auto& splits = s.split_positions[c];
    // o counts splits at or before the new position, so it is both the insertion index and the
    // interval being cut. For example, splits {3, 7} and position 5 give o = 1, start 3 and end 7.
    const auto o = static_cast<std::uint64_t>(std::upper_bound(splits.begin(), splits.end(), e.position) -
                                              splits.begin());
    // Read before the insertion, which would shift splits[o].
    const std::uint64_t start = interval_start(splits, o);
    const std::uint64_t end = interval_end(splits, o, s.n_samples);
    splits.insert(splits.begin() + static_cast<std::ptrdiff_t>(o), e.position);
    s.backbone[c].insert(s.backbone[c].begin() + static_cast<std::ptrdiff_t>(o), 1.0);
    // The inserted entry copies the tilt at o, so both parts of the cut start from the old value.
    s.tilt[c].insert(s.tilt[c].begin() + static_cast<std::ptrdiff_t>(o), s.tilt[c][o]);
    auto& st = s.stats;
    // Placeholders. Checker then requires each one to equal a from-scratch value, so
    // refine_after_event must rewrite them.
    st.resplit_gains[c].insert(st.resplit_gains[c].begin() + static_cast<std::ptrdiff_t>(o), kNaN);
    for (auto* list : {&st.resplit_left_pairs[c], &st.resplit_right_pairs[c], &st.merge_pairs[c]}) {
        list->insert(list->begin() + static_cast<std::ptrdiff_t>(o), UpdatePair{});
    }
    // Inserted after the cut interval, so the totals keep one entry more than the splits, which
    // Checker asserts.
    st.interval_totals[c].insert(st.interval_totals[c].begin() + static_cast<std::ptrdiff_t>(o) + 1, IntervalTotals{});
    // Taken before any sample moves.
    const auto regions = scan_affected_regions(s, c, start, end);
    // The left update applies to [start, position) and the right update to [position, end).
    move_samples(s, c, start, e.position, e.left_update, one_part);
    move_samples(s, c, e.position, end, e.right_update, one_part);
    s = refine_after_event(std::move(s), c, start, end, regions, loss);
    return update_candidate_ranges(std::move(s), params, e);
}

// Re-cuts at an existing split j using its stored resplit pairs. The span runs from the start of
// interval j to the end of interval j + 1. For example, splits {3, 7, 9} and j = 1 give the span
// [3, 9) cut at 7. No list changes length, and the candidate ranges are not updated.
GridTensorState apply_resplit(GridTensorState s, std::uint64_t c, std::uint64_t j, const RefinementStrategy& loss) {
    const bool one_part = is_one_part_mode(s);
    const auto& splits = s.split_positions[c];
    const std::uint64_t start = interval_start(splits, j);
    const std::uint64_t end = interval_end(splits, j + 1, s.n_samples);
    const std::uint64_t p = splits[j];
    const auto regions = scan_affected_regions(s, c, start, end);
    const UpdatePair left = s.stats.resplit_left_pairs[c][j];
    const UpdatePair right = s.stats.resplit_right_pairs[c][j];
    move_samples(s, c, start, p, left, one_part);
    move_samples(s, c, p, end, right, one_part);
    return refine_after_event(std::move(s), c, start, end, regions, loss);
}

// Cuts column c into bins at the given boundaries, as the histogram binning leaves it.
void bin_column(GridTensorState& s, std::uint64_t c, const std::vector<std::uint64_t>& starts) {
    auto& st = s.stats;
    const std::uint64_t n = s.n_samples;
    std::vector<bool> boundary(n, false);
    // Each start must be below n, or the write goes out of range.
    for (auto b : starts) boundary[b] = true;
    for (std::uint64_t q = 0; q < n; ++q) {
        if (!boundary[q]) {
            // Non-boundary positions lose their gain and have their pairs reset, as binning leaves
            // them.
            st.gains[c][q] = kNaN;
            st.left_pairs[c][q] = st.right_pairs[c][q] = UpdatePair{};
        }
    }
    st.bin_prefix[c].clear();
    // One entry per bin, starts.size() + 1 in all, each the running sum through the bin's last
    // position. For example, starts {2, 5} with n = 8 take prefix[1], prefix[4] and prefix[7].
    for (std::size_t l = 0; l <= starts.size(); ++l) {
        const std::uint64_t e = l < starts.size() ? starts[l] : n;
        st.bin_prefix[c].push_back(st.prefix[c][e - 1]);
    }
    // The per-position sums are dropped, and Checker then reads bin_prefix for this column.
    st.prefix[c].clear();
    st.bin_starts[c] = starts;
}

struct Checker {
    const GridTensorState& s;
    const RefinementStrategy& loss;
    // Marks positions that are closed: their gain has been NaN since the start, they were binned
    // away, or they lie at or next to an applied split.
    const std::vector<std::vector<bool>>& closed;  // positions that must hold NaN
    std::vector<StatSums> own;                     // each sample's sums from scratch
    std::vector<StatSums> magnitude;               // |sums|, to scale the tolerance

    Checker(const GridTensorState& state, const RefinementStrategy& l, const std::vector<std::vector<bool>>& nan)
        : s(state), loss(l), closed(nan) {
        // Each sample's five sums are rebuilt from its current components and residual, weighted
        // by loss_weight. They are multiplied in a different order than the incremental code,
        // which the tolerance absorbs.
        for (std::uint64_t i = 0; i < s.n_samples; ++i) {
            const double w = loss_weight(loss, s.residual[i]);
            const double f = s.f_plus[i], g = s.f_minus[i], r = s.stats_residual[i];
            own.push_back({f * (w * f), (w * g) * g, (w * f) * g, f * (w * r), g * (w * r)});
            const StatSums& o = own.back();
            magnitude.push_back({std::abs(o.ff), std::abs(o.gg), std::abs(o.fg), std::abs(o.fr), std::abs(o.gr)});
        }
    }

    // The sum of per_sample over sorted positions [a, b) of column c.
    StatSums span(const std::vector<StatSums>& per_sample, std::uint64_t c, std::uint64_t a, std::uint64_t b) const {
        StatSums t{};
        for (std::uint64_t l = a; l < b; ++l) t += per_sample[s.stats.sorted->order[c][l]];
        return t;
    }

    // A NaN reference requires NaN. Otherwise the tolerance is 1e-9 * (1 + scale). For example, a
    // scale of 100 allows 1.01e-7.
    static void expect_near(double got, double want, double scale, const char* what) {
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << what;
            return;
        }
        EXPECT_NEAR(got, want, 1e-9 * (1.0 + scale)) << what;
    }

    void expect_sums(const StatSums& got, std::uint64_t c, std::uint64_t a, std::uint64_t b, const char* what) const {
        const StatSums want = span(own, c, a, b);
        const StatSums mag = span(magnitude, c, a, b);
        expect_near(got.ff, want.ff, mag.ff, what);
        expect_near(got.gg, want.gg, mag.gg, what);
        expect_near(got.fg, want.fg, mag.fg, what);
        expect_near(got.fr, want.fr, mag.fr, what);
        expect_near(got.gr, want.gr, mag.gr, what);
    }

    // The pairs and gain that a cut of [a, b) before q gets from scratch sums.
    RefinementStats reference_cut(std::uint64_t c, std::uint64_t a, std::uint64_t q, std::uint64_t b) const {
        RefinementStats one(1, 1);
        candidate_gain(loss, is_one_part_mode(s), one, 0, 0, span(own, c, a, q), span(own, c, a, b));
        return one;
    }

    void expect_cut(double gain, UpdatePair left, UpdatePair right, const RefinementStats& want,
                    double scale, const char* what) const {
        expect_near(gain, want.gains[0][0], scale, what);
        expect_near(left.plus, want.left_pairs[0][0].plus, scale, what);
        expect_near(left.minus, want.left_pairs[0][0].minus, scale, what);
        expect_near(right.plus, want.right_pairs[0][0].plus, scale, what);
        expect_near(right.minus, want.right_pairs[0][0].minus, scale, what);
    }

    void run() const {
        const auto& st = s.stats;
        const std::uint64_t n = s.n_samples;
        for (std::uint64_t c = 0; c < s.n_columns; ++c) {
            SCOPED_TRACE(::testing::Message() << "column " << c);
            const auto& splits = s.split_positions[c];
            const auto& starts = st.bin_starts[c];
            // An unbinned column's prefix at l covers positions [0, l]. Bin k of a binned column
            // covers everything before its end e.
            if (starts.empty()) {
                for (std::uint64_t l = 0; l < n; ++l) expect_sums(st.prefix[c][l], c, 0, l + 1, "prefix");
            } else {
                for (std::size_t k = 0; k <= starts.size(); ++k) {
                    const std::uint64_t e = k < starts.size() ? starts[k] : n;
                    expect_sums(st.bin_prefix[c][k], c, 0, e, "bin prefix");
                }
            }
            ASSERT_EQ(st.interval_totals[c].size(), splits.size() + 1);
            for (std::uint64_t k = 0; k <= splits.size(); ++k) {
                const std::uint64_t a = interval_start(splits, k), b = interval_end(splits, k, n);
                SCOPED_TRACE(::testing::Message() << "interval " << k << " of " << splits.size() + 1);
                EXPECT_EQ(st.interval_totals[c][k].count, b - a);
                expect_sums(st.interval_totals[c][k].sums, c, a, b, "interval totals");
                for (std::uint64_t q = a; q < b; ++q) {
                    // Closed positions, the first and last position of an interval, and every
                    // position of an interval with fewer than two samples are not compared with a
                    // reference. Outside those short intervals their gain must be NaN.
                    if (closed[c][q] || b - a < 2 || q == a || q == b - 1) {
                        EXPECT_TRUE(std::isnan(st.gains[c][q]) || b - a < 2) << "position " << q;
                        continue;
                    }
                    // The tolerance scale is the interval's magnitude of fr plus ff.
                    const double scale = span(magnitude, c, a, b).fr + span(magnitude, c, a, b).ff;
                    expect_cut(st.gains[c][q], st.left_pairs[c][q], st.right_pairs[c][q], reference_cut(c, a, q, b),
                               scale, "cut");
                }
            }
            ASSERT_EQ(st.resplit_gains[c].size(), splits.size());
            for (std::uint64_t j = 0; j < splits.size(); ++j) {
                // A resplit covers intervals j and j + 1, cut at splits[j]. It is compared with a
                // from-scratch cut at the same place.
                const std::uint64_t a = interval_start(splits, j), b = interval_end(splits, j + 1, n);
                const double scale = span(magnitude, c, a, b).fr + span(magnitude, c, a, b).ff;
                expect_cut(st.resplit_gains[c][j], st.resplit_left_pairs[c][j], st.resplit_right_pairs[c][j],
                           reference_cut(c, a, splits[j], b), scale, "resplit");
                RefinementStats joined(1, 1);
                const StatSums all = span(own, c, a, b);
                // With the left sums equal to the totals, the left pair of the result is the
                // update of the two intervals merged, which merge_pairs must hold.
                candidate_gain(loss, is_one_part_mode(s), joined, 0, 0, all, all);
                expect_near(st.merge_pairs[c][j].plus, joined.left_pairs[0][0].plus, scale, "merge pair");
                expect_near(st.merge_pairs[c][j].minus, joined.left_pairs[0][0].minus, scale, "merge pair");
            }
            // Runs must have length at least 1, be sorted and not overlap, and their lengths must
            // add up to candidate_counts.
            std::uint64_t count = 0;
            for (std::size_t r = 0; r < s.candidate_runs[c].size(); ++r) {
                const CandidateRange& range = s.candidate_runs[c][r];
                EXPECT_GE(range.length, 1u);
                if (r > 0) {
                    const CandidateRange& prev = s.candidate_runs[c][r - 1];
                    EXPECT_LE(prev.start + prev.length, range.start);
                }
                count += range.length;
            }
            EXPECT_EQ(s.candidate_counts[c], count);
        }
    }
};

struct Trial {
    std::vector<double> xs, ys;
    std::uint64_t n = 0, p = 0;
};

// Draws 6 to 40 rows and 1 to 3 columns. Each column is either whole numbers 0 to 4, which gives
// ties, or standard normal values.
Trial random_trial(std::mt19937_64& gen, bool mixed_signs) {
    Trial t;
    t.n = std::uniform_int_distribution<std::uint64_t>(6, 40)(gen);
    t.p = std::uniform_int_distribution<std::uint64_t>(1, 3)(gen);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<int> levels(t.p);
    for (auto& k : levels) k = std::uniform_int_distribution<int>(0, 1)(gen) ? 4 : 0;  // 0: continuous
    for (std::uint64_t i = 0; i < t.n; ++i) {
        for (std::uint64_t c = 0; c < t.p; ++c) {
            t.xs.push_back(levels[c] ? std::uniform_int_distribution<int>(0, levels[c])(gen) : normal(gen));
        }
        const double y = 2.0 * normal(gen) + 0.5;
        // Without mixed signs every target is non-negative.
        t.ys.push_back(mixed_signs ? y : std::abs(y));
    }
    return t;
}

TEST(IncrementalStatistics, MatchFromScratchAfterSplitsAndResplits) {
    std::mt19937_64 gen(20240611);
    int events_applied = 0;
    // The trial index picks the case. Even trials use mixed signs, every third trial uses Huber,
    // and bits 1 to 3 of the index pick alpha, tilt_tau and tilt_rho. min_interval_samples cycles
    // through 1, 2 and 3.
    for (int trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        const bool mixed = trial % 2 == 0;
        const Trial t = random_trial(gen, mixed);
        RefinementStrategyParams rp;
        rp.kind = trial % 3 == 0 ? LossKind::Huber : LossKind::L2;
        rp.alpha = (trial / 2) % 2 ? 0.5 : 0.05;
        rp.tilt_tau = (trial / 4) % 2 ? 0.1 : 0.01;
        rp.tilt_rho = (trial / 8) % 2 ? 0.2 : 0.0;
        const RefinementStrategy loss = refinement_strategy(rp);
        BestSplit bs;
        bs.min_interval_samples = 1 + trial % 3;
        const SplitStrategyParams params = bs;

        GridTensorState s = init_statistics(
            loss, GridTensorState(MatrixView::row_major(t.xs.data(), t.n, t.p), VectorView::of(t.ys)));
        std::vector<std::vector<bool>> closed(t.p);
        for (std::uint64_t c = 0; c < t.p; ++c) {
            // Positions whose gain starts as NaN must stay NaN for the whole trial.
            for (double g : s.stats.gains[c]) closed[c].push_back(std::isnan(g));
        }
        // On every fourth trial, about a third of column 0's value changes become bin starts, and
        // every other position of that column is closed.
        if (trial % 4 == 1) {  // bin column 0 at some of its open boundaries
            std::vector<std::uint64_t> starts;
            for (std::uint64_t q = 1; q < t.n; ++q) {
                // A start is placed only where the sorted value changes, so no bin splits a run of
                // ties.
                const double here = s.x(s.stats.sorted->order[0][q], 0), before = s.x(s.stats.sorted->order[0][q - 1], 0);
                if (here != before && std::uniform_int_distribution<int>(0, 2)(gen) == 0) starts.push_back(q);
            }
            if (!starts.empty()) {
                bin_column(s, 0, starts);
                for (std::uint64_t q = 0; q < t.n; ++q) {
                    if (!std::binary_search(starts.begin(), starts.end(), q)) closed[0][q] = true;
                }
            }
        }
        // Run after binning, so the candidate runs reflect the binned gains.
        s = candidate_ranges(std::move(s), params);
        Checker(s, loss, closed).run();

        // Up to 14 events per trial. A resplit is tried with probability one third and only where
        // some resplit gain is not NaN. Otherwise, or when no resplit is possible, a split is
        // applied.
        for (int step = 0; step < 14; ++step) {
            const bool try_resplit = std::uniform_int_distribution<int>(0, 2)(gen) == 0;
            bool applied = false;
            if (try_resplit) {
                std::vector<std::pair<std::uint64_t, std::uint64_t>> points;
                for (std::uint64_t c = 0; c < t.p; ++c) {
                    for (std::uint64_t j = 0; j < s.split_positions[c].size(); ++j) {
                        if (!std::isnan(s.stats.resplit_gains[c][j])) points.push_back({c, j});
                    }
                }
                if (!points.empty()) {
                    const auto [c, j] = points[std::uniform_int_distribution<std::size_t>(0, points.size() - 1)(gen)];
                    s = apply_resplit(std::move(s), c, j, loss);
                    applied = true;
                }
            }
            if (!applied) {
                const auto columns = eligible_columns(s.candidate_counts);
                // No column has a candidate left, so the trial ends early.
                if (columns.empty()) break;
                const std::uint64_t c = columns[std::uniform_int_distribution<std::size_t>(0, columns.size() - 1)(gen)];
                // Picks uniformly among the column's candidates by abstract index, and
                // abstract_index_to_position maps it to a sorted position and its run.
                const std::uint64_t k =
                    std::uniform_int_distribution<std::uint64_t>(0, s.candidate_counts[c] - 1)(gen);
                const CandidatePosition at = abstract_index_to_position(s.candidate_runs, c, k);
                // A NaN candidate uses up the step without counting as an event.
                if (std::isnan(s.stats.gains[c][at.position])) continue;
                Split e{s.stats.left_pairs[c][at.position], s.stats.right_pairs[c][at.position], c,
                        s.stats.gains[c][at.position], at.range_index, at.position};
                s = apply_split(std::move(s), e, loss, params);
                // The positions on both sides of the new split are closed from now on, and Checker
                // expects NaN there.
                closed[c][at.position - 1] = closed[c][at.position] = true;
                // The split position must have left every candidate run.
                for (const auto& range : s.candidate_runs[c]) {
                    EXPECT_FALSE(range.start <= at.position && at.position < range.start + range.length);
                }
            }
            ++events_applied;
            SCOPED_TRACE(::testing::Message() << "step " << step << (applied ? " resplit" : " split"));
            Checker(s, loss, closed).run();
            // Stops the whole test at the first failure, since later events would build on a state
            // already known to be wrong.
            if (::testing::Test::HasFailure()) return;
        }
    }
    // More than five events per trial on average, so early breaks cannot leave the incremental
    // paths barely exercised.
    EXPECT_GT(events_applied, 600);
}

}  // namespace
}  // namespace vrn::grid_tensor
