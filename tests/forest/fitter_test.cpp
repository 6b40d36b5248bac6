/*
 * Checks the boosted fit: the returned model reproduces its own fitted values, one and eight pool
 * threads give identical results, zero epochs gives the plain target back, console lines appear
 * only at their levels, internal stops and impossible epoch counts reach the caller as exceptions,
 * and the per-epoch iteration budget decays as expected. Tests that resize the pool or set the log
 * level put them back before ending, since both are process-wide.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "data.hpp"
#include "forest/fitter.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor/worker_pool.hpp"

namespace sp = vrn::stage_predictor;
using vrn::forest::decayed_n_iter;
using vrn::forest::fit_boosted;
using vrn::grid_tensor::GridTensor;
using vrn::testing::make_problem;
using vrn::testing::quick_params;

namespace {

// Exact equality on every field, with no tolerance, because the one- and eight-thread fits must
// match bit for bit.
void expect_same_tensor(const GridTensor& a, const GridTensor& b) {
    EXPECT_EQ(a.splits, b.splits);
    EXPECT_EQ(a.observation_counts, b.observation_counts);
    EXPECT_EQ(a.intervals, b.intervals);
    EXPECT_EQ(a.scaling, b.scaling);
    EXPECT_EQ(a.backbone_values, b.backbone_values);
    EXPECT_EQ(a.tilt_values, b.tilt_values);
    EXPECT_EQ(a.lambda_plus, b.lambda_plus);
    EXPECT_EQ(a.lambda_minus, b.lambda_minus);
}

// A trailing newline adds no empty last line, and empty text gives no lines: "a\n" gives {"a"},
// "a\nb" gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // On the last piece end is npos, so end - start is still large enough for substr to take
        // the rest.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

TEST(DecayedNIter, SequenceRoundsHalvesAwayFromZero) {
    std::vector<std::uint64_t> budgets{10};
    // Each step halves the last budget and rounds half away from zero: 10→5, 5·0.5 = 2.5→3, 1.5→2,
    // 1, then 0.5→1, so the budget never drops below 1.
    for (int e = 1; e <= 5; ++e) budgets.push_back(decayed_n_iter(budgets.back(), 0.5));
    EXPECT_EQ(budgets, (std::vector<std::uint64_t>{10, 5, 3, 2, 1, 1}));
    struct Case {
        std::uint64_t n_iter;
        double decay;
        std::uint64_t expected;
    };
    // Decay 1 keeps the budget; zero, negative or NaN decay and a zero budget all give 1; 3·1e30
    // saturates at UINT64_MAX; 5·0.7 = 3.5 rounds to 4.
    const Case cases[] = {{25, 1.0, 25}, {10, 0.0, 1}, {0, 1.0, 1}, {7, -2.0, 1}, {7, std::nan(""), 1},
                          {3, 1e30, UINT64_MAX}, {5, 0.7, 4}};
    for (const Case& c : cases) EXPECT_EQ(decayed_n_iter(c.n_iter, c.decay), c.expected) << c.n_iter << " " << c.decay;
}

// Three epochs of three bags each; every stage should keep all three columns as candidates.
TEST(FitBoosted, ModelPredictsTheFittedValues) {
    const auto p = make_problem(240, 3);
    auto params = quick_params(3, 3, 6);
    params.decay = 0.5;
    const auto [model, out] = fit_boosted(p.view(), p.target(), params);
    ASSERT_EQ(model.size(), 3u);
    for (const auto& stage : model) {
        ASSERT_TRUE(stage.scaling_plus && stage.scaling_minus && stage.energy);
        EXPECT_EQ(stage.grid_tensors.size(), 3u);
        EXPECT_EQ(stage.candidate_indices, (std::optional<std::vector<std::uint64_t>>{{0, 1, 2}}));
    }
    const std::vector<double> pred = sp::predict_boosted(model, p.view());
    // The re-projection may return large scalings that cancel; rounding scales with the terms.
    std::vector<double> scale(p.rows, 0.0);
    for (const auto& stage : model) {
        const auto c = sp::predict_components(stage.primary_grid_tensor, p.view());
        for (std::size_t i = 0; i < p.rows; ++i) {
            scale[i] += std::abs(*stage.scaling_plus * c.f_plus[i]) + std::abs(*stage.scaling_minus * c.f_minus[i]);
        }
    }
    double sq = 0.0;
    for (std::size_t i = 0; i < p.rows; ++i) {
        // Exact: the fitted values must be the target minus the residuals with no further
        // rounding.
        EXPECT_EQ(out.y_hat[i], p.y[i] - out.residuals[i]);
        // The tolerance grows with the size of the stage terms; a row whose terms sum to 100 in
        // absolute value allows about 1e-11.
        EXPECT_NEAR(pred[i], out.y_hat[i], 1e-13 * (1.0 + scale[i]));
        // Summed in row order; the exact comparison below expects the reported error to be this
        // sum over the row count.
        sq = sq + out.residuals[i] * out.residuals[i];
    }
    EXPECT_EQ(out.error, sq / static_cast<double>(p.rows));
    double base = 0.0;
    for (double v : p.y) base += v * v;
    // Better than always predicting zero, whose error is the target's mean square.
    EXPECT_LT(out.error, base / static_cast<double>(p.rows));
}

// Also for a centred target, whose two components start equal and whose pair updates are all
// solved along their one determined direction.
TEST(FitBoosted, SameResultForOneAndEightThreads) {
    auto p = make_problem(300, 4);
    auto params = quick_params(3, 8, 8);
    params.sp_params.similarity_threshold = 0.5;  // the trimmed path runs the pairwise distances too
    for (const bool centred : {false, true}) {
        SCOPED_TRACE(centred ? "centred" : "as given");
        // The centring changes p.y in place; the loop runs the as-given pass first, so only the
        // second pass sees a centred target.
        if (centred) {
            double mean = 0.0;
            for (double v : p.y) mean += v;
            mean /= static_cast<double>(p.rows);
            for (double& v : p.y) v -= mean;
        }
        // One thread first, then eight (more than the processors on small machines: the pool then
        // lifts the scheduler's cap), then 0 restores the size the environment asks for, so later
        // tests see the usual pool.
        sp::resize_worker_pool(1);
        const auto one = fit_boosted(p.view(), p.target(), params);
        sp::resize_worker_pool(8);
        const auto eight = fit_boosted(p.view(), p.target(), params);
        sp::resize_worker_pool(0);
        ASSERT_EQ(one.first.size(), eight.first.size());
        for (std::size_t s = 0; s < one.first.size(); ++s) {
            const auto& a = one.first[s];
            const auto& b = eight.first[s];
            ASSERT_EQ(a.grid_tensors.size(), b.grid_tensors.size());
            for (std::size_t t = 0; t < a.grid_tensors.size(); ++t) {
                expect_same_tensor(a.grid_tensors[t], b.grid_tensors[t]);
            }
            expect_same_tensor(a.primary_grid_tensor, b.primary_grid_tensor);
            EXPECT_EQ(a.scaling_plus, b.scaling_plus);
            EXPECT_EQ(a.scaling_minus, b.scaling_minus);
            EXPECT_EQ(a.energy, b.energy);
        }
        EXPECT_EQ(one.second.residuals, eight.second.residuals);
        EXPECT_EQ(one.second.y_hat, eight.second.y_hat);
        EXPECT_EQ(one.second.error, eight.second.error);
        // It learns: a constant model would leave the target's whole variance.
        double mean_square = 0.0;
        for (double v : p.y) mean_square += v * v;
        // Half of the mean square, a margin well past what a constant model reaches.
        EXPECT_LT(one.second.error, 0.5 * mean_square / static_cast<double>(p.rows));
    }
}

// With no epochs nothing is fitted: the model is empty, predictions are all zero, the residuals
// are the target and the error is its mean square.
TEST(FitBoosted, NoEpochs) {
    const auto p = make_problem(10, 2);
    const auto [model, out] = fit_boosted(p.view(), p.target(), quick_params(0, 2, 3));
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(out.residuals, p.y);
    EXPECT_EQ(out.y_hat, std::vector<double>(10, 0.0));
    double sq = 0.0;
    for (double v : p.y) sq = sq + v * v;
    EXPECT_EQ(out.error, sq / 10.0);
}

TEST(FitBoosted, ConsoleMessagesAtTheirLevels) {
    const auto p = make_problem(50, 2);
    auto params = quick_params(2, 2, 3);
    // Level names are given in mixed case (here and below) and still select their levels.
    params.log_level = "Info";
    ::testing::internal::CaptureStdout();
    fit_boosted(p.view(), p.target(), params);
    const auto lines = lines_of(::testing::internal::GetCapturedStdout());
    auto has_prefix = [&](const std::string& prefix) {
        for (const auto& l : lines) {
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    // Each console line starts with the logging target in brackets, then the level in brackets.
    const std::string f = "[vrn::forest::fitter] [INFO] ";
    EXPECT_TRUE(has_prefix(f + "Fitting boosted model with hyperparameters: VRNBoostedParams {"));
    EXPECT_TRUE(has_prefix(f + "Fitting epoch 1"));
    EXPECT_TRUE(has_prefix(f + "Energy of epoch 0: f+="));
    EXPECT_TRUE(has_prefix(f + "New projected weights (two-tensor mode): ["));
    EXPECT_TRUE(has_prefix(f + "Epoch 1, error: "));
    EXPECT_TRUE(has_prefix("[vrn::stage_predictor::fitter] [INFO] Using bagged two-tensor aggregation with "
                           "similarity_threshold=0, trim_percentage=1"));
    EXPECT_TRUE(has_prefix("[vrn::stage_predictor::fitter] [INFO] Combined tree grid error: "));
    EXPECT_TRUE(has_prefix("[vrn::stage_predictor::aggregate_bagged] [INFO] trim_percentage is 1.00, combining all 2 "
                           "grids without distance computation"));
    EXPECT_FALSE(has_prefix("[vrn::stage_predictor::fitter] [DEBUG]"));
    std::vector<std::string> shapes;
    for (const auto& l : lines) {
        // Keeps only the tail from "], shape=" on, so the check ignores the weight values and
        // looks at each epoch's weight vector shape: 2 entries after the first epoch, 4 after the
        // second.
        if (l.rfind(f + "New projected weights", 0) == 0) shapes.push_back(l.substr(l.find("], shape=")));
    }
    EXPECT_EQ(shapes, (std::vector<std::string>{"], shape=[2], strides=[1], layout=CFcf (0xf), const ndim=1",
                                                "], shape=[4], strides=[1], layout=CFcf (0xf), const ndim=1"}));

    params.log_level = "WARN";
    ::testing::internal::CaptureStdout();
    fit_boosted(p.view(), p.target(), params);
    // At warning level the fit writes nothing at all to the console.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    params.log_level = "DeBuG";
    ::testing::internal::CaptureStdout();
    fit_boosted(p.view(), p.target(), params);
    const std::string debug_out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(debug_out.find("[vrn::stage_predictor::fitter] [DEBUG] Combined preds mean: Some("), std::string::npos);
    EXPECT_NE(debug_out.find("[vrn::stage_predictor::fitter] [DEBUG] Fitted tree grid, lambda+: "), std::string::npos);
    // Puts the process-wide maximum level back to Off so the debug level set by the last fit does
    // not reach later tests.
    vrn::logging::set_max_level(vrn::logging::Level::Off);
}

TEST(FitBoosted, InternalStopReachesTheCaller) {
    const auto p = make_problem(20, 2);
    // Zero trees leaves the aggregation nothing to combine; the stop must come out of the fit as
    // an InternalError carrying its message.
    auto params = quick_params(2, 0, 3);  // no bags: the aggregation stops
    try {
        fit_boosted(p.view(), p.target(), params);
        FAIL();
    } catch (const vrn::InternalError& e) {
        EXPECT_STREQ(e.what(), "Cannot aggregate empty grid list");
    }
    const std::vector<double> short_y{1.0, 2.0};
    // A target of 2 values for 20 rows is refused with an InternalError rather than read past its
    // end.
    EXPECT_THROW(fit_boosted(p.view(), vrn::VectorView::of(short_y), quick_params(1, 2, 3)), vrn::InternalError);
}

TEST(FitBoosted, EpochCountNoAllocationHoldsIsAMemoryError) {
    // Unchecked, 2 * epochs (first case) or rows * 2 * epochs (second) wraps to an empty buffer
    // that the first epoch writes into; the third exceeds the largest possible buffer.
    const auto p = make_problem(4, 2);
    // Traced with 4 rows: 2·2^63 = 2^64 and 4·2·2^61 = 2^64 both wrap to 0 in 64 bits, while
    // 4·2·2^59 = 2^62 doubles is beyond any allocation.
    for (const std::uint64_t epochs : {std::uint64_t{1} << 63, std::uint64_t{1} << 61, std::uint64_t{1} << 59}) {
        EXPECT_THROW(fit_boosted(p.view(), p.target(), quick_params(epochs, 1, 2)), std::bad_alloc) << epochs;
        // The failed fit must not leave a logging session open.
        EXPECT_FALSE(vrn::logging::LoggingManager::is_active());
    }
}
