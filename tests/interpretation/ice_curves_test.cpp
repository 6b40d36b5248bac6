/*
 * Tests ICE curves: for each observation row and each value in x_range, the chosen feature is
 * replaced by that value. The result then holds each stage's scaled f+ part and negated scaled f-
 * part. The result has shape {rows, range length, 2 × stages}, and the four entries per point for
 * the two-stage reference model sum to the boosted prediction. Other tests pin the order of
 * validation errors and the exact order of multiplication. They also show that neither the varied
 * column nor the values of data_x affect the output, and check empty shapes and a negative-zero
 * minus part.
 */
#include "interpretation/ice_curves.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "interpretation/fixtures.hpp"

namespace vrn::interpretation {
namespace {

using namespace fixtures;

// Each case breaks one more rule than the next passes, so the expected message shows which check
// runs first. The bounds check comes before the column check, then the column check, then an empty
// range, then a stage whose grid has fewer features.
TEST(IceCurves, ChecksComeInOrder) {
    Model short_stage = reference_model();
    short_stage.push_back(make_stage(make_tensor({{{}, {1.0}, {0.0}}, {{}, {1.0}, {0.0}}}, 1.0, 1.0), 1.0, 1.0));
    struct Case {
        std::size_t obs_rows, obs_cols;
        std::uint64_t feature_index;
        std::size_t n_range, data_cols;
        Model model;
        std::string message;
    };
    const std::vector<Case> cases = {
        {2, 3, 3, 0, 4, reference_model(), "feature_index 3 out of bounds (n_features=3)"},
        {2, 3, 0, 0, 4, reference_model(), "observations and data_x must have the same number of columns, got 3 and 4"},
        {2, 3, 0, 0, 3, reference_model(), "x_range must contain at least one value"},
        {2, 3, 1, 2, 3, short_stage, "Feature count mismatch: observations has 3 columns but grid has 2"},
        {0, 3, 1, 2, 3, short_stage, "Feature count mismatch: observations has 3 columns but grid has 2"},
    };
    const std::vector<double> range = {0.0, 1.0};
    for (const Case& c : cases) {
        const Matrix obs = matrix(c.obs_rows, c.obs_cols, {});
        const Matrix data = matrix(1, c.data_cols, {});
        // The range view covers only the first n_range of the two values.
        const auto r = ice_curves(c.model, obs.view(), c.feature_index, {range.data(), c.n_range, 1}, data.view());
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
}

// NaN in the range and NaN in the observations are included, so the split of missing values is
// checked as well.
TEST(IceCurves, EveryPointSplitsThePredictionOfTheModifiedObservation) {
    const Model model = reference_model();
    const Matrix obs = reference_data();
    const std::vector<double> range = {-3.0, 0.0, 0.5, 1.0, 2.0, 3.0, std::nan("")};
    for (std::uint64_t f = 0; f < 3; ++f) {
        const auto r = ice_curves(model, obs.view(), f, VectorView::of(range), obs.view());
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.value().shape, (std::vector<std::size_t>{obs.rows, range.size(), 4}));
        for (std::size_t i = 0; i < obs.rows; ++i) {
            for (std::size_t k = 0; k < range.size(); ++k) {
                // Copy of row i with feature f replaced by the range value, predicted on its own
                // for comparison.
                Matrix point = matrix(1, 3, {obs.values.begin() + i * 3, obs.values.begin() + i * 3 + 3});
                point.at(0, f) = range[k];
                // Entries for row i and range index k start at (i * range length + k) * 4, two per
                // stage.
                const double* e = r.value().values.data() + (i * range.size() + k) * 4;
                for (std::size_t s = 0; s < 2; ++s) {
                    const auto [plus, minus] = stage_parts(model[s], point.view());
                    EXPECT_TRUE(close(e[2 * s], plus[0]));
                    EXPECT_TRUE(close(e[2 * s + 1], minus[0]));
                }
                const double predicted = stage_predictor::predict_boosted(model, point.view())[0];
                const double scale = std::fabs(e[0]) + std::fabs(e[1]) + std::fabs(e[2]) + std::fabs(e[3]);
                // Tolerance is relative to the sum of magnitudes, since the plus and minus parts
                // can cancel.
                EXPECT_NEAR(((e[0] + e[1]) + e[2]) + e[3], predicted, 1e-14 * scale) << f << " " << i << " " << k;
            }
        }
    }
}

// Exact comparison: the varied feature's factor exp(t)·b multiplies the product over the other
// features, which starts from lambda. The stage scaling is applied last. On the minus side the
// negation sits inside the first factor.
TEST(IceCurves, ElementsFollowTheWrittenOrderOfMultiplication) {
    // Scalings that round differently when applied first or last.
    Model model = reference_model();
    model[0].scaling_plus = 1.1;
    model[0].scaling_minus = 0.3;
    const Matrix obs = reference_data();
    const std::vector<double> range = {-0.5, 0.0, 1.7};
    const std::uint64_t f = 0;
    const auto r = ice_curves(model, obs.view(), f, VectorView::of(range), obs.view());
    ASSERT_TRUE(r.ok());
    for (std::size_t s = 0; s < model.size(); ++s) {
        const auto& g = model[s].primary_grid_tensor;
        const double s_plus = model[s].effective_scaling_plus(), s_minus = model[s].effective_scaling_minus();
        for (std::size_t i = 0; i < obs.rows; ++i) {
            double p_plus = g.lambda_plus, p_minus = g.lambda_minus;
            for (std::size_t j = 1; j < 3; ++j) {
                const Cell c = cell(g, j, obs.values[i * 3 + j]);
                // The other features are multiplied into the product in column order, 1 then 2,
                // since f is 0.
                p_plus = p_plus * (std::exp(c.t) * c.b);
                p_minus = p_minus * (std::exp(-c.t) * c.b);
            }
            for (std::size_t k = 0; k < range.size(); ++k) {
                const Cell c = cell(g, f, range[k]);
                const double* e = r.value().values.data() + (i * range.size() + k) * 4 + 2 * s;
                EXPECT_EQ(e[0], ((std::exp(c.t) * c.b) * p_plus) * s_plus) << s << " " << i << " " << k;
                EXPECT_EQ(e[1], ((c.b * (-std::exp(-c.t))) * p_minus) * s_minus) << s << " " << i << " " << k;
            }
        }
    }
}

// Column 1 is the varied feature, so rewriting it in the observations changes nothing. Replacing
// data_x with different values of the same width changes nothing either.
TEST(IceCurves, VariedColumnAndDataValuesAreNeverRead) {
    const Model model = reference_model();
    const Matrix obs = reference_data();
    Matrix changed = obs;
    for (std::size_t i = 0; i < obs.rows; ++i) changed.at(i, 1) = 100.0 + static_cast<double>(i);
    const Matrix other_data = matrix(2, 3, {9.0, 9.0, 9.0, -9.0, -9.0, -9.0});
    const std::vector<double> range = {1.0, 2.5};
    const auto a = ice_curves(model, obs.view(), 1, VectorView::of(range), obs.view());
    const auto b = ice_curves(model, changed.view(), 1, VectorView::of(range), other_data.view());
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.value().values, b.value().values);
}

// No stages gives a last dimension of 0, and no observation rows gives a first dimension of 0.
TEST(IceCurves, EmptyModelOrObservationsGiveEmptyShapes) {
    const Matrix data = reference_data();
    const std::vector<double> range = {0.0, 1.0, 2.0};
    const auto no_stages = ice_curves({}, data.view(), 0, VectorView::of(range), data.view());
    ASSERT_TRUE(no_stages.ok());
    EXPECT_EQ(no_stages.value().shape, (std::vector<std::size_t>{data.rows, 3, 0}));
    const auto no_rows = ice_curves(reference_model(), matrix(0, 3, {}).view(), 0, VectorView::of(range), data.view());
    ASSERT_TRUE(no_rows.ok());
    EXPECT_EQ(no_rows.value().shape, (std::vector<std::size_t>{0, 3, 4}));
}

// Index 3 and every fourth entry after it is the minus part of stage 1, which has no
// scaling_minus. The test expects 0 with the sign bit set, carried by the negative factor in the
// written order.
TEST(IceCurves, StageWithoutScalingMinusHasNegativeZeroMinusPart) {
    const Matrix obs = reference_data();
    const std::vector<double> range = {0.0, 1.0};
    const auto r = ice_curves(reference_model(), obs.view(), 2, VectorView::of(range), obs.view());
    ASSERT_TRUE(r.ok());
    for (std::size_t e = 3; e < r.value().values.size(); e += 4) {
        EXPECT_EQ(r.value().values[e], 0.0);
        EXPECT_TRUE(std::signbit(r.value().values[e]));
    }
}

}  // namespace
}  // namespace vrn::interpretation
