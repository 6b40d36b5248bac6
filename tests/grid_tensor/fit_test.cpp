/*
 * Tests of the whole fit. Each test builds data with make_data or the seeded mixed_data and fits
 * it through the local fit wrapper, which seeds a fresh generator on every call, so equal seeds
 * replay the same fit. The result is checked with expect_invariants and then with test-specific
 * expectations. Capture scopes collect the messages on the fit log target, whose last line reports
 * the split, resplit and merge counts. One test skips the wrapper and drives prepare_fit and
 * fit_prepared with its own EventColumns to change the order of the column passes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grid_tensor.hpp"
#include "grid_tensor/fit.hpp"
#include "logging/log.hpp"
#include "platform/internal_error.hpp"
#include "platform/rng.hpp"
#include "fit_support.hpp"

namespace vrn::grid_tensor {
namespace {

using testing::Capture;
using testing::Data;
using testing::make_data;

// Log target the Capture scopes filter on; tests compare its complete message list, so any extra
// message on it fails them.
constexpr const char* kFit = "vrn::grid_tensor::fit";

// Only the iteration count and the best split strategy are set; every other field keeps its
// default.
GridTensorParams best_split_params(std::uint64_t n_iter) {
    GridTensorParams p;
    p.n_iter = n_iter;
    p.split_strategy_params = BestSplit{};
    return p;
}

// Deterministic pseudo-random data with mixed-sign targets.
Data mixed_data(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    Data d;
    d.rows = rows;
    d.cols = cols;
    Rng rng = Rng::seed_from_u64(seed);
    // All x values are drawn before any target noise, so one seed fixes both x and y; each value
    // is a gen_range(1000) draw divided by 100.
    for (std::size_t i = 0; i < rows * cols; ++i) d.x.push_back(static_cast<double>(rng.gen_range(1000)) / 100.0);
    for (std::size_t i = 0; i < rows; ++i) {
        const double a = d.x[i * cols];
        const double b = cols > 1 ? d.x[i * cols + 1] : 0.0;
        // Step of 2.0 above 5.0 in column 0 and -1.0 otherwise, plus 0.3 times column 1 (0 with
        // one column), plus a gen_range(100)/500 draw; e.g. a=6.0, b=2.0, draw 50 gives
        // 2.0+0.6+0.1=2.7, while a=3.0, b=0.0, draw 0 gives -1.0.
        d.y.push_back((a > 5.0 ? 2.0 : -1.0) + 0.3 * b + static_cast<double>(rng.gen_range(100)) / 500.0);
    }
    return d;
}

// A new generator per call, so two calls with the same seed make the same random choices.
std::pair<FitOutput, GridTensor> fit(const Data& d, const GridTensorParams& p, std::uint64_t seed = 7) {
    Rng rng = Rng::seed_from_u64(seed);
    return fit_grid_tensor(d.xv(), d.yv(), p, rng);
}

// What every tensor a fit returns must satisfy, and its output against its own prediction.
void expect_invariants(const Data& d, const FitOutput& out, const GridTensor& g) {
    ASSERT_EQ(g.splits.size(), d.cols);
    EXPECT_EQ(g.scaling, 1.0);
    EXPECT_GE(g.lambda_plus, 1e-12);
    EXPECT_GE(g.lambda_minus, 1e-12);
    for (std::size_t j = 0; j < d.cols; ++j) {
        const auto& s = g.splits[j];
        const std::size_t m = s.size();
        // m split points must give m+1 intervals, counts, backbone values and tilt values for the
        // feature.
        ASSERT_EQ(g.intervals[j].size(), m + 1);
        ASSERT_EQ(g.observation_counts[j].size(), m + 1);
        ASSERT_EQ(g.backbone_values[j].size(), m + 1);
        ASSERT_EQ(g.tilt_values[j].size(), m + 1);
        EXPECT_EQ(g.intervals[j].front().first, -INFINITY);
        EXPECT_EQ(g.intervals[j].back().second, INFINITY);
        for (std::size_t k = 0; k < m; ++k) {
            EXPECT_EQ(g.intervals[j][k].second, s[k]);
            EXPECT_EQ(g.intervals[j][k + 1].first, s[k]);
            if (k > 0) {
                EXPECT_LT(s[k - 1], s[k]);
            }
        }
        std::uint64_t total = 0;
        for (std::size_t k = 0; k <= m; ++k) {
            total += g.observation_counts[j][k];
            // every count is the number of training values inside its interval
            std::uint64_t inside = 0;
            for (std::size_t i = 0; i < d.rows; ++i) {
                if (interval_index(s, d.x[i * d.cols + j]) == k) ++inside;
            }
            EXPECT_EQ(g.observation_counts[j][k], inside);
        }
        EXPECT_EQ(total, d.rows);
    }
    // Exact equality is expected: y_hat must be predict's output, and the error is recomputed as
    // the mean squared residual, summed in row order.
    const std::vector<double> predicted = g.predict(d.xv());
    ASSERT_EQ(out.y_hat.size(), d.rows);
    double sum = 0.0;
    for (std::size_t i = 0; i < d.rows; ++i) {
        EXPECT_EQ(out.y_hat[i], predicted[i]);
        EXPECT_EQ(out.residuals[i], d.y[i] - out.y_hat[i]);
        sum = sum + out.residuals[i] * out.residuals[i];
    }
    EXPECT_EQ(out.error, sum / static_cast<double>(d.rows));
}

TEST(Fit, StepFunctionIsRecoveredByOneSplit) {
    // The step sits in column 1; column 0 is noise-free but uninformative in reverse order.
    const Data d = make_data(
        10, 2, [](std::size_t i, std::size_t j) { return j == 0 ? static_cast<double>(i % 3) : static_cast<double>(i); },
        [](std::size_t i) { return i < 6 ? 1.0 : 3.0; });
    Capture capture;
    // Column 1 holds i, so a cut at 6.0 separates rows 0..5 (target 1) from rows 6..9 (target 3):
    // counts 6 and 4, since x=6.0 counts the split point at or below it.
    const auto [out, g] = fit(d, best_split_params(1));
    EXPECT_EQ(capture.messages(kFit), std::vector<std::string>{"Split/Resplit/Merge counts: 1/0/0"});
    expect_invariants(d, out, g);
    EXPECT_TRUE(g.splits[0].empty());
    ASSERT_EQ(g.splits[1], std::vector<double>{6.0});
    EXPECT_EQ(g.observation_counts[1], (std::vector<std::uint64_t>{6, 4}));
    for (std::size_t i = 0; i < d.rows; ++i) EXPECT_NEAR(out.y_hat[i], d.y[i], 1e-9);
}

// Both columns are constant, so no candidate cut exists; the fit must stop at once despite n_iter
// 5 and log the stop message before the counts.
TEST(Fit, ConstantColumnsOfferNoCut) {
    const Data d = make_data(
        6, 2, [](std::size_t, std::size_t j) { return j == 0 ? 1.5 : -2.0; },
        [](std::size_t i) { return static_cast<double>(i) - 2.0; });
    Capture capture;
    const auto [out, g] = fit(d, best_split_params(5));
    EXPECT_EQ(capture.messages(kFit), (std::vector<std::string>{"No further splits possible, stopping",
                                                                "Split/Resplit/Merge counts: 0/0/0"}));
    expect_invariants(d, out, g);
    EXPECT_TRUE(g.splits[0].empty());
    EXPECT_TRUE(g.splits[1].empty());
}

// With zero iterations each feature keeps one interval holding all 40 rows with neutral factors,
// backbone 1 and tilt 0.
TEST(Fit, NoIterationLeavesOneIntervalPerFeature) {
    const Data d = mixed_data(40, 3, 1);
    Capture capture;
    const auto [out, g] = fit(d, best_split_params(0));
    EXPECT_EQ(capture.messages(kFit), std::vector<std::string>{"Split/Resplit/Merge counts: 0/0/0"});
    expect_invariants(d, out, g);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_TRUE(g.splits[j].empty());
        EXPECT_EQ(g.observation_counts[j], std::vector<std::uint64_t>{40});
        EXPECT_EQ(g.backbone_values[j], std::vector<double>{1.0});
        EXPECT_EQ(g.tilt_values[j], std::vector<double>{0.0});
    }
}

TEST(Fit, MixedSignFitsKeepInvariantsAndReduceError) {
    for (std::uint64_t n_iter : {1u, 3u, 8u, 25u}) {
        SCOPED_TRACE(n_iter);
        // Seeding with n_iter gives every iteration count its own data.
        const Data d = mixed_data(200, 3, n_iter);
        const auto [out, g] = fit(d, best_split_params(n_iter));
        expect_invariants(d, out, g);
        std::uint64_t splits = 0;
        for (const auto& s : g.splits) splits += s.size();
        // At most one net split per iteration is expected.
        EXPECT_LE(splits, n_iter);
        double sst = 0.0;
        for (double v : d.y) sst += v * v;
        // The error must beat the mean of y squared, which is the error of predicting 0 for every
        // row.
        EXPECT_LT(out.error, sst / static_cast<double>(d.rows));
    }
}

TEST(Fit, StridedViewsGiveTheSameFit) {
    const Data d = mixed_data(120, 3, 5);
    // Column-major copy of x and y spread with stride 2.
    std::vector<double> xc(d.rows * d.cols), ys(2 * d.rows, -99.0);
    for (std::size_t i = 0; i < d.rows; ++i) {
        for (std::size_t j = 0; j < d.cols; ++j) xc[j * d.rows + i] = d.x[i * d.cols + j];
        ys[2 * i] = d.y[i];
    }
    // Stride 1 between rows and rows between columns, the same layout the model tests use for a
    // column-major view.
    const MatrixView xv{xc.data(), d.rows, d.cols, 1, static_cast<std::ptrdiff_t>(d.rows)};
    const VectorView yv{ys.data(), d.rows, 2};
    // Equal seeds and default params, so any difference could only come from the view layout.
    Rng r1 = Rng::seed_from_u64(3), r2 = Rng::seed_from_u64(3);
    const auto [o1, g1] = fit_grid_tensor(d.xv(), d.yv(), GridTensorParams{}, r1);
    const auto [o2, g2] = fit_grid_tensor(xv, yv, GridTensorParams{}, r2);
    EXPECT_EQ(g1.splits, g2.splits);
    EXPECT_EQ(g1.backbone_values, g2.backbone_values);
    EXPECT_EQ(g1.tilt_values, g2.tilt_values);
    EXPECT_EQ(o1.y_hat, o2.y_hat);
}

// Compares the learned content; intervals and scaling are left out.
bool same_tensor(const GridTensor& a, const GridTensor& b) {
    return a.splits == b.splits && a.observation_counts == b.observation_counts &&
           a.backbone_values == b.backbone_values && a.tilt_values == b.tilt_values &&
           a.lambda_plus == b.lambda_plus && a.lambda_minus == b.lambda_minus;
}

// Each strategy draws from the generator: seed 42 twice must give the same tensor and predictions,
// and seed 43 a different tensor.
TEST(Fit, SampledStrategiesReplayFromTheirSeed) {
    const Data d = mixed_data(300, 4, 11);
    RandomSplit sparse;
    sparse.split_try = 3;
    sparse.colsample_bytree = 0.5;
    TopKSplits top;
    top.top_k = 5;
    const std::vector<std::pair<std::string, SplitStrategyParams>> strategies = {
        {"random default", RandomSplit{}}, {"random sparse", sparse}, {"top k", top}};
    for (const auto& [name, strategy] : strategies) {
        SCOPED_TRACE(name);
        GridTensorParams p;
        p.n_iter = 10;
        p.split_strategy_params = strategy;
        const auto [o1, g1] = fit(d, p, 42);
        const auto [o2, g2] = fit(d, p, 42);
        const auto [o3, g3] = fit(d, p, 43);
        expect_invariants(d, o1, g1);
        EXPECT_TRUE(same_tensor(g1, g2));
        EXPECT_EQ(o1.y_hat, o2.y_hat);
        EXPECT_FALSE(same_tensor(g1, g3));
    }
}

// An event's column passes may run in any order, each with its own work space: a prepared fit
// whose passes run last column first gives the whole fit's result bit for bit, with binned
// columns, one-part and two-part targets and resplits and merges on the way.
TEST(Fit, ColumnPassesInAnyOrderGiveTheSameFit) {
    // Same x as the two-part case, with every target made non-negative by abs.
    Data positive = mixed_data(400, 5, 3);
    for (double& v : positive.y) v = std::abs(v);
    struct Case {
        const char* name;
        Data data;
        std::optional<std::uint16_t> max_bins;
    };
    const Case cases[] = {{"two-part", mixed_data(400, 5, 3), std::nullopt},
                          {"one-part", positive, std::nullopt},
                          {"binned", mixed_data(400, 5, 4), std::uint16_t{16}},
                          // enough rows for the per-sample work to run in stretches
                          {"many rows", mixed_data(40000, 3, 5), std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridTensorParams p = best_split_params(30);
        p.max_bins = c.max_bins;
        const auto [want_out, want] = fit(c.data, p, 5);

        // One scratch per column; loop visits k from count-1 down to 0, recording k in current, so
        // scratch() during body(k) returns column k's scratch.
        std::vector<DeltaScratch> scratch(c.data.cols);
        std::uint64_t current = 0;
        EventColumns reversed;
        reversed.loop = [&](std::uint64_t count, const std::function<void(std::uint64_t)>& body) {
            // The test decrements after the comparison, so count=3 visits 2, 1, 0 and count=0 runs
            // nothing.
            for (std::uint64_t k = count; k-- > 0;) {
                current = k;
                body(k);
            }
        };
        reversed.scratch = [&]() -> DeltaScratch& { return scratch[current]; };
        GridTensorState prepared;
        GridTensorState work;
        std::shared_ptr<const SortedColumns> sorted;
        // prepare_fit fills sorted and prepared; work is space for fit_prepared. Seed 5 matches
        // the reference fit, so only the pass order differs.
        prepare_fit(c.data.xv(), c.data.yv(), p, sorted, prepared);
        Rng rng = Rng::seed_from_u64(5);
        const auto [got_out, got] = fit_prepared(prepared, p, rng, work, reversed);
        EXPECT_TRUE(same_tensor(got, want));
        EXPECT_EQ(got_out.y_hat, want_out.y_hat);
        // Doubles are compared with EXPECT_EQ, so the error must match bit for bit.
        EXPECT_EQ(got_out.error, want_out.error);
    }
}

TEST(Fit, DegenerateShapesStillFit) {
    // One or two rows with two columns must still give a tensor that keeps every invariant.
    for (std::size_t rows : {1u, 2u}) {
        SCOPED_TRACE(rows);
        const Data d = make_data(
            rows, 2, [](std::size_t i, std::size_t j) { return static_cast<double>(i + j); },
            [](std::size_t i) { return 1.0 - 3.0 * static_cast<double>(i); });
        const auto [out, g] = fit(d, GridTensorParams{});
        expect_invariants(d, out, g);
    }
    // Five rows and zero columns: no features, so each prediction is lambda_plus - lambda_minus.
    const Data none = make_data(5, 0, [](std::size_t, std::size_t) { return 0.0; },
                                [](std::size_t i) { return static_cast<double>(i) - 2.0; });
    const auto [out, g] = fit(none, GridTensorParams{});
    EXPECT_TRUE(g.splits.empty());
    for (double v : out.y_hat) EXPECT_EQ(v, g.lambda_plus - g.lambda_minus);
}

TEST(Fit, BadShapesStopBeforeAnyWork) {
    const std::vector<double> x = {1.0, 2.0, 3.0};
    const std::vector<double> y2 = {1.0, 2.0};
    Rng rng = Rng::seed_from_u64(1);
    // Three rows of x against two targets.
    EXPECT_THROW(fit_grid_tensor(MatrixView::row_major(x.data(), 3, 1), VectorView::of(y2), GridTensorParams{}, rng),
                 InternalError);
    // Zero rows with matching zero-length target.
    EXPECT_THROW(fit_grid_tensor(MatrixView::row_major(x.data(), 0, 1), VectorView{y2.data(), 0, 1},
                                 GridTensorParams{}, rng),
                 InternalError);
}

TEST(Fit, ResplitsRunTheLoopToItsIterationLimit) {
    // A heavy ridge leaves every split far from its optimum, so resplits keep winning: 12 = 3 * 4
    // iterations with only 3 net splits.
    const Data d = mixed_data(20, 2, 1);
    GridTensorParams p = best_split_params(4);
    // alpha is the ridge weight of the refinement strategy.
    p.refinement_strategy_params.alpha = 1000.0;
    Capture capture;
    const auto [out, g] = fit(d, p);
    // Three splits, nine resplits and no merges.
    EXPECT_EQ(capture.messages(kFit), std::vector<std::string>{"Split/Resplit/Merge counts: 3/9/0"});
    expect_invariants(d, out, g);
    EXPECT_EQ(g.splits[0].size() + g.splits[1].size(), 3u);
}

}  // namespace
}  // namespace vrn::grid_tensor
