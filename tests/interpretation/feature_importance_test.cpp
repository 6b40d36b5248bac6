/*
 * Tests per-stage and aggregated feature importance against values recomputed by hand from the
 * fixture tensors. Per stage and feature, backbone importance is the population variance of the
 * log backbone of each row's interval, and tilt importance is the same variance over tilts. Stages
 * are weighted by their share of the summed mean squared prediction. The aggregated importance is
 * the weighted sum over stages, and the combined importance adds gamma times tilt to backbone.
 * Exact-equality tests pin the order of arithmetic; others cover zero energy, zero rows and the
 * error messages.
 */
#include "interpretation/feature_importance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "interpretation/fixtures.hpp"

namespace vrn::interpretation {
namespace {

using namespace fixtures;

// Reads row s, column j of a row-major two-dimensional result, using shape[1] as the row stride.
double at(const DenseArray& a, std::size_t s, std::size_t j) { return a.values[s * a.shape[1] + j]; }

// Stage 0, feature 1 has two rows at backbone 1.3 / tilt -0.4 and two at 0.7 / 0.25, so each
// variance is the square of half the gap between the two values, for example (0.25 - (-0.4)) / 2 =
// 0.325.
TEST(FeatureImportance, SpreadOfLogBackboneAndTiltPerStage) {
    const Model model = reference_model();
    // Feature 1 of stage 0 (split at 2.0): two rows per side, the value 2.0 itself on the right.
    // Feature 0 of stage 1 (split at 0.5): every row on the right. Feature 1 of stage 1: unsplit.
    const Matrix data = matrix(4, 3, {0.5, 1.0, -1.0, 0.7, 2.0, 1.0, 3.0, 1.5, 2.0, 9.0, 4.0, 3.0});
    const auto r = per_stage_importance(model, data.view());
    ASSERT_TRUE(r.ok());
    const StageImportance& bd = r.value();
    // Rows are stages and columns are features.
    ASSERT_EQ(bd.backbone.shape, (std::vector<std::size_t>{2, 3}));
    ASSERT_EQ(bd.tilt.shape, (std::vector<std::size_t>{2, 3}));
    const double half_log = (std::log(1.3) - std::log(0.7)) / 2.0;
    EXPECT_TRUE(close(at(bd.backbone, 0, 1), half_log * half_log));
    EXPECT_TRUE(close(at(bd.tilt, 0, 1), 0.325 * 0.325));
    for (std::size_t j = 0; j < 2; ++j) {
        // A tolerance rather than exact zero, since the mean of identical values may round before
        // the deviations are taken.
        EXPECT_NEAR(at(bd.backbone, 1, j), 0.0, 1e-30);
        EXPECT_NEAR(at(bd.tilt, 1, j), 0.0, 1e-30);
    }
    // Stage 1, feature 2 splits at 0.0, so -1.0 lands left and 1.0, 2.0 and 3.0 land right, giving
    // unequal log backbones.
    EXPECT_GT(at(bd.backbone, 1, 2), 0.0);
}

TEST(FeatureImportance, WeightsAreEnergySharesAndAggregateTheStages) {
    const Model model = reference_model();
    const Matrix data = reference_data();
    const auto bd = per_stage_importance(model, data.view());
    const auto agg = compute_aggregated_feature_importance(model, data.view());
    ASSERT_TRUE(bd.ok());
    ASSERT_TRUE(agg.ok());
    std::vector<double> energy;
    for (const auto& stage : model) {
        double e = 0.0;
        // Energy is the mean squared prediction of each stage.
        for (double v : stage.predict(data.view())) e += v * v / static_cast<double>(data.rows);
        energy.push_back(e);
    }
    const std::vector<double>& w = agg.value().weights.values;
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(close(w[0], energy[0] / (energy[0] + energy[1])));
    EXPECT_TRUE(close(w[1], energy[1] / (energy[0] + energy[1])));
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_TRUE(close(agg.value().backbone.values[j],
                          at(bd.value().backbone, 0, j) * w[0] + at(bd.value().backbone, 1, j) * w[1]));
        EXPECT_TRUE(close(agg.value().tilt.values[j], at(bd.value().tilt, 0, j) * w[0] + at(bd.value().tilt, 1, j) * w[1]));
    }

    // Gamma leaves backbone and tilt untouched and only scales how much tilt enters the combined
    // value; at 0 the combined value equals the backbone.
    for (double gamma : {0.0, 1.0, 2.5}) {
        const auto c = compute_combined_feature_importance(model, data.view(), gamma);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.value().backbone.values, agg.value().backbone.values);
        EXPECT_EQ(c.value().tilt.values, agg.value().tilt.values);
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(c.value().combined.values[j], agg.value().backbone.values[j] + gamma * agg.value().tilt.values[j]);
        }
    }
}

// Uses EXPECT_EQ rather than a tolerance, so each sum, division and weighted accumulation below
// must happen in the same order as in the library. Changing the order can flip last bits.
TEST(FeatureImportance, FollowsTheWrittenOrderOfArithmetic) {
    Model model = reference_model();
    // Scalings chosen so that a different order of multiplication would round differently.
    model[0].scaling_plus = 1.3;
    model[0].scaling_minus = 0.35;
    const Matrix data = reference_data();
    const double n = static_cast<double>(data.rows);
    // Mean first, then the mean squared deviation, both summed from row 0.
    const auto variance = [&](const std::vector<double>& v) {
        double sum = 0.0, squares = 0.0;
        for (double x : v) sum += x;
        for (double x : v) squares += (x - sum / n) * (x - sum / n);
        return squares / n;
    };
    const auto c = compute_combined_feature_importance(model, data.view(), 0.7);
    const auto bd = per_stage_importance(model, data.view());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(bd.ok());
    std::vector<double> energy, i_b(3, 0.0), i_d(3, 0.0);
    for (const auto& stage : model) {
        // Unscaled f+ and f- parts; the stage scalings are applied per row below, and energy
        // divides the summed squares once by n.
        const auto f = stage_predictor::predict_components(stage.primary_grid_tensor, data.view());
        double squares = 0.0;
        for (std::size_t i = 0; i < data.rows; ++i) {
            const double v = f.f_plus[i] * stage.effective_scaling_plus() - f.f_minus[i] * stage.effective_scaling_minus();
            squares += v * v;
        }
        energy.push_back(squares / n);
    }
    const std::vector<double> w = {energy[0] / (energy[0] + energy[1]), energy[1] / (energy[0] + energy[1])};
    for (std::size_t s = 0; s < 2; ++s) {
        for (std::size_t j = 0; j < 3; ++j) {
            std::vector<double> a, t;
            for (std::size_t i = 0; i < data.rows; ++i) {
                // cell() clamps the interval index to the last backbone entry, and values are read
                // row-major with three columns.
                const Cell cl = cell(model[s].primary_grid_tensor, j, data.values[i * 3 + j]);
                a.push_back(std::log(cl.b));
                t.push_back(cl.t);
            }
            EXPECT_EQ(at(bd.value().backbone, s, j), variance(a)) << s << " " << j;
            EXPECT_EQ(at(bd.value().tilt, s, j), variance(t)) << s << " " << j;
            // Stage contributions are accumulated in stage order, starting from 0.0.
            i_b[j] = i_b[j] + variance(a) * w[s];
            i_d[j] = i_d[j] + variance(t) * w[s];
        }
    }
    EXPECT_EQ(stage_energy_weights(model, data.view()).value().values, w);
    EXPECT_EQ(c.value().backbone.values, i_b);
    EXPECT_EQ(c.value().tilt.values, i_d);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(c.value().combined.values[j], i_b[j] + 0.7 * i_d[j]);
}

// With lambda_plus equal to lambda_minus, zero tilt and equal scalings, f+ and f- match on every
// row and cancel. Total energy is then 0, and the weights fall back to 1/4 for each of the four
// stages.
TEST(FeatureImportance, EqualWeightsWhenNoStagePredictsAnything) {
    // lambda_plus = lambda_minus, no tilt and equal scalings: every stage predicts exactly 0.
    Model model;
    for (int s = 0; s < 4; ++s) {
        model.push_back(make_stage(make_tensor({{{0.0}, {0.5, 2.0}, {0.0, 0.0}}}, 1.5, 1.5), 0.7, 0.7));
    }
    const Matrix data = matrix(3, 1, {-1.0, 0.0, 1.0});
    const auto r = stage_energy_weights(model, data.view());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().values, std::vector<double>(4, 0.25));
}

// With zero rows each variance is 0/0 and so NaN, while the weights fall back to an even 1/2 per
// stage.
TEST(FeatureImportance, DataWithoutRowsGivesNaNAndEqualWeights) {
    const Model model = reference_model();
    const Matrix empty = matrix(0, 3, {});
    const auto bd = per_stage_importance(model, empty.view());
    const auto c = compute_combined_feature_importance(model, empty.view(), 1.0);
    ASSERT_TRUE(bd.ok());
    ASSERT_TRUE(c.ok());
    for (double v : bd.value().backbone.values) EXPECT_TRUE(std::isnan(v));
    for (double v : bd.value().tilt.values) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(stage_energy_weights(model, empty.view()).value().values, std::vector<double>(2, 0.5));
    for (const DenseArray* a : {&c.value().combined, &c.value().backbone, &c.value().tilt}) {
        ASSERT_EQ(a->values.size(), 3u);
        for (double v : a->values) EXPECT_TRUE(std::isnan(v));
    }
}

// The extra stage has only two features, so the mismatch message reports the model count from that
// later stage, not the first. An empty model fails aggregation and combination with its own
// message. per_stage_importance still succeeds on it and returns a 0-by-column-count shape.
TEST(FeatureImportance, FeatureMismatchIsReportedBeforeAMissingModel) {
    Model later_differs = reference_model();
    later_differs.push_back(make_stage(make_tensor({{{}, {1.0}, {0.0}}, {{}, {1.0}, {0.0}}}, 1.0, 1.0), 1.0, 1.0));
    struct Case {
        Model model;
        std::size_t cols;
        std::string message;
    };
    const std::vector<Case> cases = {
        {reference_model(), 4, "Feature dimension mismatch: data has 4 features, but model has 3"},
        {reference_model(), 2, "Feature dimension mismatch: data has 2 features, but model has 3"},
        {later_differs, 3, "Feature dimension mismatch: data has 3 features, but model has 2"},
        {{}, 3, "Model has no stages"},
    };
    for (const Case& c : cases) {
        // Zero-filled rows; only the column count matters for these checks.
        const Matrix data = matrix(2, c.cols, {});
        const auto agg = compute_aggregated_feature_importance(c.model, data.view());
        const auto comb = compute_combined_feature_importance(c.model, data.view(), 1.0);
        ASSERT_FALSE(agg.ok()) << c.message;
        ASSERT_FALSE(comb.ok()) << c.message;
        EXPECT_EQ(agg.error().message, c.message);
        EXPECT_EQ(comb.error().message, c.message);
        const auto per_stage = per_stage_importance(c.model, data.view());
        if (c.model.empty()) {
            ASSERT_TRUE(per_stage.ok());
            EXPECT_EQ(per_stage.value().backbone.shape, (std::vector<std::size_t>{0, 3}));
            EXPECT_EQ(per_stage.value().tilt.shape, (std::vector<std::size_t>{0, 3}));
        } else {
            ASSERT_FALSE(per_stage.ok());
            EXPECT_EQ(per_stage.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace vrn::interpretation
