/*
 * Tests the grid-tensor refinement math: the two-variable pair solve, the gain at one split
 * position, statistics initialization, rescoring of binned intervals and the index checks that
 * stop on bad input. Each test builds a tiny dataset with columns(), which lays feature columns
 * out row-major beside a target vector, and a loss with plain_loss(). Data::state() wraps those
 * buffers as views, so a Data must outlive any state built from it. Expected values are exact
 * doubles worked out by hand, so most checks use EXPECT_EQ, and a change in the order of
 * floating-point operations will show up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grid_tensor/refinement.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

// Non-finite inputs check how NaN and infinity flow through the solve and through the column sort.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only kind, alpha and the two tilt parameters are set; with the zero defaults this is the plain
// L2 loss most cases use.
RefinementStrategy plain_loss(double alpha = 0.0, double tau = 0.0, double rho = 0.0,
                              LossKind kind = LossKind::L2) {
    RefinementStrategyParams p;
    p.kind = kind;
    p.alpha = alpha;
    p.tilt_tau = tau;
    p.tilt_rho = rho;
    return refinement_strategy(p);
}

// One column per vector of values, all of the same length.
struct Data {
    // Column c of row i sits at xs[i * cols + c], the layout columns() writes.
    std::vector<double> xs;  // row-major
    std::vector<double> ys;
    std::size_t cols = 0;
    // The views point into xs and ys without owning them; the row count is ys.size().
    GridTensorState state() const {
        return GridTensorState(MatrixView::row_major(xs.data(), ys.size(), cols), VectorView::of(ys));
    }
};

// Every inner vector needs at least ys.size() entries. Example: columns({{3, 1}, {5, 6}}, {a, b})
// gives xs = {3, 5, 1, 6} and cols = 2.
Data columns(const std::vector<std::vector<double>>& cols, std::vector<double> ys) {
    Data d;
    d.cols = cols.size();
    d.ys = std::move(ys);
    for (std::size_t i = 0; i < d.ys.size(); ++i) {
        for (const auto& c : cols) d.xs.push_back(c[i]);
    }
    return d;
}

// The closed-position test reads a NaN gain as a position that is not offered as a split.
std::vector<bool> nan_mask(const std::vector<double>& gains) {
    std::vector<bool> mask;
    for (double g : gains) mask.push_back(std::isnan(g));
    return mask;
}

TEST(SolvePairUpdate, ClosedFormCasesAndFailures) {
    struct Case {
        const char* name;
        double a, b, c, d, e, alpha, tau, rho;
        double u_plus, u_minus, gain;
    };
    // Plain optimum traced: u = (0.5, -0.5), and the gain is 2·(1·0.5 + (−1)·(−0.5)) − (2·0.25 +
    // 2·0.25) = 1.
    const Case cases[] = {
        {"plain optimum", 2, 2, 0, 1, -1, 0, 0, 0, 0.5, -0.5, 1.0},
        {"rho accepts u+ > u-", 2, 2, 0, 1, -1, 0, 0, 1, 0.25, -0.25, 0.25},
        {"rho ties the pair", 2, 2, 0, 1, 0.5, 0, 0, 10, 0.375, 0.375, 0.5625},
        {"ridge and tau enter the matrix", 1.5, 1.5, 0.25, 1, -1, 0.25, 0.25, 0, 0.5, -0.5, 1.0},
        {"offset clamped at 20", 1, 1, 0, 100, 0, 0, 0, 0, 19.0, 0.0, 3439.0},
        {"collinear parts", 1, 1, -1, 1, 1, 0, 0, 0, 0.0, 0.0, 0.0},
        {"collinear with rho", 1, 1, -1, 1, 1, 0, 0, 1, 0.0, 0.0, 0.0},
        // Solved along its determined direction (1, 0); 1 + 1e-13 - 1 rounds in the clamp.
        {"badly conditioned", 1e13, 1e-13, 0, 1, 1, 0, 0, 0, 9.992007221626409e-14, 0.0, 9.999993611549387e-14},
    };
    for (const Case& k : cases) {
        // The last two arguments bound 1 + u: in "offset clamped at 20", 1 + 100 is cut to 20, so
        // u_plus = 19 and the gain is 2·(100·19) − 19² = 3439.
        const PairUpdate u = solve_pair_update(k.a, k.b, k.c, k.d, k.e, k.alpha, k.tau, k.rho, 0.05, 20);
        EXPECT_EQ(u.u_plus, k.u_plus) << k.name;
        EXPECT_EQ(u.u_minus, k.u_minus) << k.name;
        EXPECT_EQ(u.gain, k.gain) << k.name;
    }
    // A failed solve still evaluates the objective at (0, 0): the zero keeps the sign of its
    // terms, and a sum that is not finite gives a NaN gain.
    struct Failed {
        const char* name;
        double a, b, c, d, e;
        bool negative_zero, nan_gain;
    };
    const Failed failures[] = {
        {"collinear, both right-hand sides negative", 1, 1, -1, -1, -1, true, false},
        {"NaN determinant", kNaN, 1, 0, 1, 1, false, true},
        {"NaN right-hand side", 2, 2, 0, kNaN, 1, false, true},
    };
    for (const Failed& k : failures) {
        const PairUpdate u = solve_pair_update(k.a, k.b, k.c, k.d, k.e, 0, 0, 0, 0.05, 20);
        EXPECT_EQ(u.u_plus, 0.0) << k.name;
        EXPECT_EQ(u.u_minus, 0.0) << k.name;
        EXPECT_EQ(std::isnan(u.gain), k.nan_gain) << k.name;
        if (!k.nan_gain) {
            EXPECT_EQ(u.gain, 0.0) << k.name;
        }
        // EXPECT_EQ treats −0.0 and +0.0 as equal, so only signbit tells the negative zero apart.
        EXPECT_EQ(std::signbit(u.gain), k.negative_zero) << k.name;
    }
    // With rho the conditioning test leads to the same direction before any of the three trials.
    const PairUpdate rho = solve_pair_update(1e13, 1e-13, 0, 1, 1, 0, 0, 1e-3, 0.05, 20);
    EXPECT_EQ(rho.u_plus, 9.992007221626409e-14);
    EXPECT_EQ(rho.u_minus, 0.0);
    // Lower clamp: 1 - 100 is raised to 0.05.
    const PairUpdate low = solve_pair_update(1, 1, 0, -100, 0, 0, 0, 0, 0.05, 20);
    EXPECT_EQ(low.u_plus, 0.05 - 1.0);
    // The expected gain uses the same expression in the same order of operations, so the
    // comparison can be exact.
    EXPECT_EQ(low.gain, 2.0 * (-100.0 * (0.05 - 1.0) + 0.0) - (1.0 * ((0.05 - 1.0) * (0.05 - 1.0))));
}

// A system singular to rounding (a balanced target makes f+ and f- collinear) is solved along
// the one direction its matrix determines.
TEST(SolvePairUpdate, SingularSystemsFollowTheDeterminedDirection) {
    struct Case {
        const char* name;
        double a, b, c, d, e, alpha, tau, rho;
        double u_plus, u_minus, gain;
        bool exact_gain;
    };
    const Case cases[] = {
        {"det 0", 1, 1, -1, 1, -1, 0, 0, 0, 0.5, -0.5, 1.0, false},
        {"det 0 with rho", 1, 1, -1, 1, -1, 0, 0, 1, 0.25, -0.25, 0.25, false},
        {"rho cancels the step", 1, 1, -1, 1, -1, 0, 0, 3, 0.0, 0.0, 0.0, true},
        {"s not above 0", 1, 1, -1, 1, -1, 0, -2, 0, 0.0, 0.0, 0.0, true},
        // Without the sign test this would give (0, 1) and a gain of 1e300.
        {"A below 0", -1e-300, 1e300, 0, 1, 1e300, 0, 0, 0, 0.0, 0.0, 0.0, true},
        {"det passes, conditioning fails", 1, 1, -(1 - 1e-14), 1, -1, 0, 0, 0, 0.5, -0.5, 1.0000000000000049, false},
        {"clamped", 1, 1, -1, 100, -100, 0, 0, 0, 19.0, -0.95, 3591.9975, true},
        {"right side orthogonal to v", 1, 1, -1, 1, 1, 0, 0, 0, 0.0, 0.0, 0.0, true},
    };
    for (const Case& k : cases) {
        const PairUpdate u = solve_pair_update(k.a, k.b, k.c, k.d, k.e, k.alpha, k.tau, k.rho, 0.05, 20);
        // A tolerance of 1e-15 lets the pair differ in the last bits from the hand-worked
        // direction.
        EXPECT_NEAR(u.u_plus, k.u_plus, 1e-15) << k.name;
        EXPECT_NEAR(u.u_minus, k.u_minus, 1e-15) << k.name;
        // Cases marked exact_gain give a gain that needs no rounding (zero, or clamped values), so
        // they are compared bit for bit; the others get a relative tolerance of 1e-14.
        if (k.exact_gain) {
            EXPECT_EQ(u.gain, k.gain) << k.name;
        } else {
            EXPECT_NEAR(u.gain, k.gain, 1e-14 * std::abs(k.gain)) << k.name;
        }
    }
}

TEST(CandidateGain, OnePartSidesAndNaNPositions) {
    struct Case {
        double alpha, ff, fr;
        double x, gain;
    };
    // StatSums holds ff, gg, fg, fr, gr in that order. First case: x = fr / ff = 2 / 4 = 0.5 and
    // the gain is 2·2·0.5 − 4·0.25 = 1. Second: 1 + 30 is clamped to 20, so x = 19 and the gain is
    // 2·30·19 − 19² = 779.
    const Case cases[] = {
        {0.0, 4.0, 2.0, 0.5, 1.0},
        {0.0, 1.0, 30.0, 19.0, 779.0},  // 1 + 30 clamped to 20
        {0.0, 0.0, 3.0, 0.0, 0.0},      // alpha + ff = 0: no change
        {1.0, 0.0, 2.0, 2.0, 8.0},      // alpha enters only the divisor
    };
    for (const Case& k : cases) {
        RefinementStats stats(1, 1);
        const StatSums left{k.ff, 0, 0, k.fr, 0};
        // Right part all zero, so it contributes x = 0 and gain 0.
        candidate_gain(plain_loss(k.alpha), true, stats, 0, 0, left, left);
        EXPECT_EQ(stats.left_pairs[0][0].plus, k.x);
        EXPECT_EQ(stats.left_pairs[0][0].minus, 0.0);
        EXPECT_EQ(stats.right_pairs[0][0].plus, 0.0);
        EXPECT_EQ(stats.gains[0][0], k.gain);
    }
    RefinementStats two(1, 1);
    const StatSums left{2, 2, 0, 1, 1};
    // The total is twice the left part, so both sides see the same sums. A gr of +1 yields a minus
    // update of −0.5, matching the solve's plain-optimum case, whose e is −1.
    candidate_gain(plain_loss(), false, two, 0, 0, left, left + left);
    EXPECT_EQ(two.gains[0][0], 2.0);  // both sides (0.5, -0.5) with gain 1
    EXPECT_EQ(two.right_pairs[0][0].minus, -0.5);

    RefinementStats closed(1, 1);
    closed.gains[0][0] = kNaN;
    closed.left_pairs[0][0] = {1.0, 1.0};
    // A position whose gain is already NaN keeps that gain, and its left pair, preset to 1, comes
    // back NaN.
    candidate_gain(plain_loss(), true, closed, 0, 0, left, left);
    EXPECT_TRUE(std::isnan(closed.gains[0][0]) && std::isnan(closed.left_pairs[0][0].plus));
}

TEST(InitStatistics, NonNegativeTargetsGiveOnePartSetup) {
    const Data d = columns({{3, 1, 2, 0}}, {2.0, 0.0, 5.0, 1.0});
    // Targets 2, 0, 5, 1 are all non-negative, so the fit starts from f_plus = 1 everywhere and
    // residuals y − 1.
    GridTensorState s = init_statistics(plain_loss(), d.state());
    EXPECT_EQ(s.lambda_plus, 1.0);
    EXPECT_EQ(s.lambda_minus, 0.0);
    EXPECT_TRUE(is_one_part_mode(s));
    EXPECT_EQ(s.f_plus, std::vector<double>(4, 1.0));
    EXPECT_EQ(s.f_minus, std::vector<double>(4, 0.0));
    EXPECT_EQ(s.residual, (std::vector<double>{1.0, -1.0, 4.0, 0.0}));
    EXPECT_EQ(s.stats_residual, s.residual);
    EXPECT_EQ(s.error, 4.0 + 25.0 + 1.0);  // still the sum of squared targets
    // Sorting column values 3, 1, 2, 0 gives the order {3, 1, 2, 0}; this permutation is its own
    // inverse, so rank is the same list.
    EXPECT_EQ(s.stats.sorted->order[0], (std::vector<std::uint64_t>{3, 1, 2, 0}));
    EXPECT_EQ(s.stats.sorted->rank[0], (std::vector<std::uint64_t>{3, 1, 2, 0}));
    // Residuals in sorted order are 0, −1, 4, 1, so their running sums are 0, −1, 3, 4.
    const double fr[] = {0.0, -1.0, 3.0, 4.0};  // residuals cumulated in sorted order
    for (std::size_t l = 0; l < 4; ++l) {
        const StatSums& p = s.stats.prefix[0][l];
        EXPECT_EQ(p.ff, static_cast<double>(l + 1));
        EXPECT_EQ(p.fr, fr[l]);
        EXPECT_EQ(p.gg, 0.0);
        EXPECT_EQ(p.fg, 0.0);
        EXPECT_EQ(p.gr, 0.0);
    }
    EXPECT_EQ(s.stats.interval_totals[0][0].count, 4u);
    EXPECT_EQ(s.stats.interval_totals[0][0].sums.fr, 4.0);
    EXPECT_EQ(s.stats.sample_fr, s.residual);
    EXPECT_FALSE(std::signbit(s.stats.sample_gr[1]));  // not 0 * (w * -1): left uncomputed
    EXPECT_TRUE(s.stats.initialized);
}

TEST(InitStatistics, MixedSignsGiveTwoPartMultipliers) {
    const Data l2 = columns({{1, 2, 3, 4}}, {3.0, 1.0, -2.0, 4.0});
    GridTensorState s = init_statistics(plain_loss(), l2.state());
    // lambda_plus = (3 + 1 + 4) / 4 = 2 and lambda_minus = 2 / 4 = 0.5, so the starting fit 2 −
    // 0.5 = 1.5 is the target mean, which the residuals below subtract.
    EXPECT_EQ(s.lambda_plus, 2.0);
    EXPECT_EQ(s.lambda_minus, 0.5);
    EXPECT_FALSE(is_one_part_mode(s));
    EXPECT_EQ(s.residual, (std::vector<double>{1.5, -0.5, -3.5, 2.5}));
    // The first sorted sample has f = 2 and g = 0.5, so gg = 0.25 and fg = 1.
    EXPECT_EQ(s.stats.prefix[0][0].gg, 0.25);
    EXPECT_EQ(s.stats.prefix[0][0].fg, 1.0);

    const RefinementStrategy huber = plain_loss(0, 0, 0, LossKind::Huber);
    const Data big = columns({{1, 2}}, {4.0, -1.0});
    GridTensorState h = init_statistics(huber, big.state());
    // Target 4 lies beyond the Huber threshold and gets weight 1.345 / 4, while target −1 keeps
    // weight 1; each multiplier is its weighted target sum over the total weight w + 1.
    const double w = 1.345 / 4.0;
    EXPECT_EQ(h.lambda_plus, (w * 4.0) / (w + 1.0));
    EXPECT_EQ(h.lambda_minus, 1.0 / (w + 1.0));

    // Within the Huber threshold every weight is 1: the same setup as L2.
    GridTensorState hs = init_statistics(huber, l2.state());
    const Data small = columns({{1, 2, 3, 4}}, {0.3, 1.0, -1.2, 0.4});
    GridTensorState a = init_statistics(plain_loss(), small.state());
    GridTensorState b = init_statistics(huber, small.state());
    EXPECT_EQ(a.lambda_plus, b.lambda_plus);
    EXPECT_EQ(a.lambda_minus, b.lambda_minus);
    for (std::size_t l = 0; l < 4; ++l) {
        EXPECT_EQ(a.stats.prefix[0][l].fr, b.stats.prefix[0][l].fr);
        const double ga = a.stats.gains[0][l];
        const double gb = b.stats.gains[0][l];
        // A NaN gain never equals itself, so closed positions are matched by both being NaN.
        EXPECT_TRUE(ga == gb || (std::isnan(ga) && std::isnan(gb))) << l;
    }
    EXPECT_NE(hs.stats.prefix[0][3].fr, s.stats.prefix[0][3].fr);  // targets beyond the threshold are down-weighted

    // A tiny negative target: the two-part setup floors lambda_minus at 1e-10 and fills all five
    // sums, while the gains follow the state's mode, which is then one-part.
    const Data tiny = columns({{1, 2, 3}}, {2.0, 3.0, -1e-12});
    GridTensorState f = init_statistics(plain_loss(), tiny.state());
    // 1e-12 / 3 would fall below the floor, so lambda_minus is raised to 1e-10.
    EXPECT_EQ(f.lambda_minus, 1e-10);
    EXPECT_TRUE(is_one_part_mode(f));
    EXPECT_EQ(f.stats.sample_gg[0], (1.0 * 1e-10) * 1e-10);
    EXPECT_FALSE(std::isnan(f.stats.gains[0][1]));
    EXPECT_EQ(f.stats.left_pairs[0][1].minus, 0.0);
    EXPECT_EQ(f.stats.right_pairs[0][1].minus, 0.0);

    // A NaN target fails the non-negative test and counts with the non-positive ones.
    const Data nan = columns({{1, 2}}, {1.0, kNaN});
    GridTensorState z = init_statistics(plain_loss(), nan.state());
    // Only the target 1 counts as positive: 1 / 2 = 0.5, and the NaN pushes lambda_minus down to
    // the floor.
    EXPECT_EQ(z.lambda_plus, 0.5);
    EXPECT_EQ(z.lambda_minus, 1e-10);
}

TEST(InitStatistics, ClosedPositionsTiesAndShortIntervals) {
    struct Case {
        const char* name;
        std::vector<double> column;
        std::vector<bool> closed;
    };
    const double next = std::nextafter(1.0, 2.0);
    // In every case with at least two samples, sorted position 0, the last position, and each
    // position whose value ties with the one before it are closed. Equal infinities count as ties,
    // values closer than the tie tolerance count as equal, and neighbouring doubles do not.
    const Case cases[] = {
        {"constant column", {2, 2, 2, 2}, {true, true, true, true}},
        {"values below the tie tolerance", {1e-20, 2e-20, 5, 6, 7}, {true, true, false, false, true}},
        {"neighbouring doubles differ", {1.0, next, 5, 6, 7}, {true, false, false, false, true}},
        {"equal infinities", {kInf, -kInf, 1, kInf, -kInf, 2, kInf}, {true, true, false, false, false, true, true}},
        {"a column of infinities", {kInf, kInf, kInf, kInf}, {true, true, true, true}},
        {"two samples", {1, 2}, {true, true}},
        {"three samples", {3, 1, 2}, {true, false, true}},
        {"one sample", {1}, {false}},
    };
    for (const Case& k : cases) {
        // Every target is 1.5, so only the column values decide which positions close.
        const Data d = columns({k.column}, std::vector<double>(k.column.size(), 1.5));
        GridTensorState s = init_statistics(plain_loss(), d.state());
        EXPECT_EQ(nan_mask(s.stats.gains[0]), k.closed) << k.name;
    }
}

TEST(InitStatistics, EmptyAndNaNColumns) {
    const Data none = columns({{}, {}}, {});
    GridTensorState s = init_statistics(plain_loss(), none.state());
    // With no targets at all the setup matches the non-negative one-part case.
    EXPECT_EQ(s.lambda_plus, 1.0);
    EXPECT_EQ(s.lambda_minus, 0.0);
    EXPECT_TRUE(s.stats.sorted->order[1].empty() && s.stats.prefix[1].empty());
    EXPECT_TRUE(s.stats.initialized);

    const Data bad = columns({{1, 2, 3}, {1, kNaN, 3}}, {1, 2, 3});
    try {
        init_statistics(plain_loss(), bad.state());
        FAIL() << "expected an internal stop";
    } catch (const InternalError& e) {
        // The message names the column index, here 1, which holds the NaN in a row that has to be
        // compared.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("NaN in column 1"));
    }
    // A single row needs no comparison, so its NaN passes.
    const Data one = columns({{kNaN}}, {1});
    EXPECT_NO_THROW(init_statistics(plain_loss(), one.state()));
}

TEST(IntervalGains, BinnedColumnScoresOnlyBinStartsWithTheSameGains) {
    const Data d = columns({{5, 1, 4, 2, 8, 7, 3, 6}}, {1, -2, 3, 0.5, -1, 2, 4, -3});
    const RefinementStrategy loss = plain_loss(0.1, 0.01, 0.0);
    GridTensorState s = init_statistics(loss, d.state());
    const std::vector<double> position_gains = s.stats.gains[0];

    auto& st = s.stats;
    // Bins start at sorted positions 2 and 5. bin_prefix holds the running sums just before each
    // bin start and the column total, taken from positions 1, 4 and 7.
    st.bin_starts[0] = {2, 5};
    st.bin_prefix[0] = {st.prefix[0][1], st.prefix[0][4], st.prefix[0][7]};
    // Clearing the per-position sums makes interval_gains rely on the bin sums alone.
    st.prefix[0].clear();
    for (std::size_t q = 0; q < 8; ++q) {
        if (q != 2 && q != 5) st.gains[0][q] = kNaN;
    }
    s = interval_gains(loss, std::move(s), 0, 0, 8);
    for (std::size_t q = 0; q < 8; ++q) {
        if (q == 2 || q == 5) {
            // A bin start must score exactly as it did with full per-position sums.
            EXPECT_EQ(s.stats.gains[0][q], position_gains[q]);
        } else {
            EXPECT_TRUE(std::isnan(s.stats.gains[0][q]));
        }
    }
}

TEST(UpdateStatistics, IndicesOutsideTheStateStop) {
    const Data d = columns({{1, 2, 3}}, {1, 2, 3});
    const RefinementStrategy loss = plain_loss();
    GridTensorState s = init_statistics(loss, d.state());
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{1, 0}};
    // Each call moves the state out, so each throwing case starts from a fresh init_statistics.
    EXPECT_THROW(s = update_statistics(loss, std::move(s), 1, 0, 1, ranges), InternalError);
    GridTensorState t = init_statistics(loss, d.state());
    EXPECT_THROW(t = update_statistics(loss, std::move(t), 0, 2, 4, ranges), InternalError);
    GridTensorState u = init_statistics(loss, d.state());
    EXPECT_THROW(u = refine_after_event(std::move(u), 0, 0, 1, {{0, 0, 0}, {0, 0, 1}}, loss), InternalError);
    // Regions reach at most position n (the whole column); beyond it the rescoring stops.
    GridTensorState v = init_statistics(loss, d.state());
    EXPECT_NO_THROW(v = interval_gains(loss, std::move(v), 0, 0, 3));
    EXPECT_THROW(v = interval_gains(loss, std::move(v), 0, 0, 4), InternalError);
    GridTensorState w = init_statistics(loss, d.state());
    EXPECT_THROW(w = recompute_gains(loss, std::move(w), {{4, 4, 0}}), InternalError);
}

}  // namespace
}  // namespace vrn::grid_tensor
