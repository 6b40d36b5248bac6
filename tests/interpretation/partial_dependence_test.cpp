/*
 * Checks the general partial-dependence function and the first-order one against references built
 * from the fixtures. The general function fixes chosen features at given points and averages each
 * stage's product over the remaining features of the data. The first-order function does the same
 * for each feature in turn. Each result holds one (plus, minus) constant pair per stage and a
 * values array of shape (points, 2 × stages), with stage s's plus and minus parts in columns 2s
 * and 2s+1. The tests cover the order of checks, the exact grouping of floating-point products,
 * empty and degenerate inputs, and failures that throw rather than return an error.
 */
#include "interpretation/partial_dependence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>

#include "interpretation/fixtures.hpp"
#include "platform/internal_error.hpp"

namespace vrn::interpretation {
namespace {

using namespace fixtures;

// The reference model with a second stage of only two features.
Model model_with_short_last_stage() {
    Model model = reference_model();
    // The appended stage has two features, each with no splits, backbone 1 and tilt 0, so it
    // contributes a factor of 1. Index 2 is valid for the reference stages but not for this one,
    // so a bounds check against this model reports n_features=2.
    model.push_back(make_stage(make_tensor({{{}, {1.0}, {0.0}}, {{}, {1.0}, {0.0}}}, 1.0, 1.0), 1.0, 1.0));
    return model;
}

// Column `j` of x as a one-column matrix.
Matrix column(const Matrix& x, std::size_t j) {
    Matrix out = matrix(x.rows, 1, {});
    // The input is read as row-major: row i, column j sits at i × cols + j.
    for (std::size_t i = 0; i < x.rows; ++i) out.at(i, 0) = x.values[i * x.cols + j];
    return out;
}

TEST(PartialDependence, ShapeChecksComeBeforeIndexChecks) {
    struct Case {
        std::vector<std::uint64_t> indices;
        std::size_t value_cols;
        Model model;
        std::string message;
    };
    // The first case has both a duplicate index and a wrong column count, and expects the
    // column-count message. The second keeps the duplicate with the right width and gets the
    // uniqueness message. The third is an index equal to the feature count, the first value out of
    // range.
    const std::vector<Case> cases = {
        {{1, 1}, 3, reference_model(), "fixed_values must have 2 columns (one per fixed_indices), got 3"},
        {{1, 1}, 2, reference_model(), "fixed_indices must contain unique values"},
        {{0, 3}, 2, reference_model(), "Feature index 3 out of bounds (n_features=3)"},
        {{2}, 1, model_with_short_last_stage(), "Feature index 2 out of bounds (n_features=2)"},
    };
    const Matrix data = reference_data();
    for (const Case& c : cases) {
        // The matrix stays zero-filled, since every case must fail before any value is read.
        const Matrix values = matrix(2, c.value_cols, {});
        const auto r = compute_partial_dependence_function(c.model, c.indices, values.view(), data.view());
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(PartialDependence, FixingEveryFeatureGivesTheStagePartsAtThePoint) {
    const Model model = reference_model();
    const Matrix data = reference_data();
    // Fixed in a permuted order: column m of the points holds feature order[m].
    const std::vector<std::uint64_t> order = {2, 0, 1};
    Matrix points = matrix(data.rows, 3, {});
    for (std::size_t i = 0; i < data.rows; ++i) {
        // The point columns follow fixed_indices, not feature order: with order {2, 0, 1}, column
        // 0 holds feature 2.
        for (std::size_t m = 0; m < 3; ++m) points.at(i, m) = data.values[i * 3 + order[m]];
    }
    const auto r = compute_partial_dependence_function(model, order, points.view(), data.view());
    ASSERT_TRUE(r.ok());
    const PartialDependence& pd = r.value();
    // There are 4 columns because the reference model has two stages, each giving a plus column
    // and a minus column.
    ASSERT_EQ(pd.values.shape, (std::vector<std::size_t>{data.rows, 4}));
    for (std::size_t s = 0; s < model.size(); ++s) {
        const auto& stage = model[s];
        const auto& g = stage.primary_grid_tensor;
        // With no free features, the product averaged over the data is empty, so the constant is
        // just scaling × lambda. The minus constant carries the negative sign.
        EXPECT_TRUE(close(pd.constants[s].first, stage.effective_scaling_plus() * g.lambda_plus));
        EXPECT_TRUE(close(pd.constants[s].second, -(stage.effective_scaling_minus() * g.lambda_minus)));
        const auto [plus, minus] = stage_parts(stage, data.view());
        for (std::size_t o = 0; o < data.rows; ++o) {
            EXPECT_TRUE(close(pd.values.values[o * 4 + 2 * s], plus[o])) << "stage " << s << " row " << o;
            EXPECT_TRUE(close(pd.values.values[o * 4 + 2 * s + 1], minus[o])) << "stage " << s << " row " << o;
        }
    }
}

TEST(PartialDependence, ConstantsAverageTheFreeFeaturesOverTheData) {
    const Model model = reference_model();
    const Matrix data = reference_data();
    const Matrix points = matrix(3, 1, {-3.0, 2.0, 7.0});
    const auto r = compute_partial_dependence_function(model, {1}, points.view(), data.view());
    ASSERT_TRUE(r.ok());
    for (std::size_t s = 0; s < model.size(); ++s) {
        // Feature 1 made neutral: the stage's components are then the products over the free features.
        StagePredictor neutral = model[s];
        auto& g = neutral.primary_grid_tensor;
        g.splits[1] = {};
        g.backbone_values[1] = {1.0};
        g.tilt_values[1] = {0.0};
        const auto [plus, minus] = stage_parts(neutral, data.view());
        double mean_plus = 0.0, mean_minus = 0.0;
        for (std::size_t i = 0; i < data.rows; ++i) {
            // Each term is divided by n before it is added; close() absorbs the rounding
            // difference from dividing the sum once.
            mean_plus += plus[i] / static_cast<double>(data.rows);
            mean_minus += minus[i] / static_cast<double>(data.rows);
        }
        const auto [c_plus, c_minus] = r.value().constants[s];
        EXPECT_TRUE(close(c_plus, mean_plus)) << c_plus << " vs " << mean_plus;
        EXPECT_TRUE(close(c_minus, mean_minus)) << c_minus << " vs " << mean_minus;
        // Each point multiplies the constants by feature 1's factors of its interval.
        const auto& own = model[s].primary_grid_tensor;
        for (std::size_t o = 0; o < points.rows; ++o) {
            const std::size_t k = std::min(grid_tensor::interval_index(own.splits[1], points.values[o]),
                                           own.backbone_values[1].size() - 1);
            const double b = own.backbone_values[1][k], t = own.tilt_values[1][k];
            EXPECT_TRUE(close(r.value().values.values[o * 4 + 2 * s], c_plus * (std::exp(t) * b)));
            EXPECT_TRUE(close(r.value().values.values[o * 4 + 2 * s + 1], c_minus * (std::exp(-t) * b)));
        }
    }
}

// Leading blocks of rows pin the summation and the division by n; each row alone pins every
// product, which a sum over many rows may round away.
std::vector<Matrix> row_subsets(const Matrix& x) {
    std::vector<Matrix> out;
    for (std::size_t i = 0; i < x.rows; ++i) {
        // For n rows this gives 2n − 1 matrices. Three rows give {r0}, {r1}, {r0,r1}, {r2},
        // {r0,r1,r2}.
        out.push_back(matrix(1, x.cols, {x.values.begin() + i * x.cols, x.values.begin() + (i + 1) * x.cols}));
        if (i > 0) out.push_back(matrix(i + 1, x.cols, {x.values.begin(), x.values.begin() + (i + 1) * x.cols}));
    }
    return out;
}

TEST(PartialDependence, FollowsTheWrittenOrderOfArithmetic) {
    // Scalings whose products round differently when regrouped.
    Model model = reference_model();
    model[0].scaling_plus = 1.3;
    model[0].scaling_minus = 0.35;
    const Matrix points = matrix(3, 1, {-1.0, 0.5, 2.0});  // feature 0 fixed, 1 and 2 free
    for (const Matrix& data : row_subsets(reference_data())) {
        const auto r = compute_partial_dependence_function(model, {0}, points.view(), data.view());
        ASSERT_TRUE(r.ok());
        const double n = static_cast<double>(data.rows);
        for (std::size_t s = 0; s < model.size(); ++s) {
            const auto& g = model[s].primary_grid_tensor;
            double sum_plus = 0.0, sum_minus = 0.0;
            for (std::size_t i = 0; i < data.rows; ++i) {
                // cell() returns the backbone value b and tilt t of the cell that the value falls
                // in for the given feature. Each free feature contributes exp(t)·b to the plus
                // part and exp(−t)·b to the minus part.
                const Cell c1 = cell(g, 1, data.values[i * 3 + 1]), c2 = cell(g, 2, data.values[i * 3 + 2]);
                // The grouping is (lambda × scaling) first, then each free feature's factor in
                // feature order. Regrouping can change the last bit, which ASSERT_EQ would catch.
                sum_plus += ((g.lambda_plus * model[s].effective_scaling_plus()) * (std::exp(c1.t) * c1.b)) *
                            (std::exp(c2.t) * c2.b);
                // The sign is applied to scaling_minus before it multiplies lambda_minus, not to
                // the finished product.
                sum_minus += ((g.lambda_minus * (-model[s].effective_scaling_minus())) * (std::exp(-c1.t) * c1.b)) *
                             (std::exp(-c2.t) * c2.b);
            }
            // The exact equality pins the sum to data-row order and the division by n to a single
            // step after the sum.
            ASSERT_EQ(r.value().constants[s].first, sum_plus / n) << "stage " << s << " rows " << data.rows;
            ASSERT_EQ(r.value().constants[s].second, sum_minus / n) << "stage " << s << " rows " << data.rows;
            for (std::size_t o = 0; o < points.rows; ++o) {
                const Cell c = cell(g, 0, points.values[o]);
                // The 1.0 is the starting value of the product over fixed features. Multiplying by
                // it is exact, so it only mirrors the grouping.
                EXPECT_EQ(r.value().values.values[o * 4 + 2 * s], (sum_plus / n) * (1.0 * (std::exp(c.t) * c.b)));
                EXPECT_EQ(r.value().values.values[o * 4 + 2 * s + 1],
                          (sum_minus / n) * (1.0 * (std::exp(-c.t) * c.b)));
            }
        }
    }
}

TEST(PartialDependence, EmptyFixedSetRepeatsTheConstantsInEveryRow) {
    const Model model = reference_model();
    const Matrix data = reference_data();
    // There are zero columns but three rows: the row count of the result comes from the points
    // alone.
    const Matrix points = matrix(3, 0, {});
    const auto r = compute_partial_dependence_function(model, {}, points.view(), data.view());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().values.shape, (std::vector<std::size_t>{3, 4}));
    for (std::size_t o = 0; o < 3; ++o) {
        for (std::size_t s = 0; s < 2; ++s) {
            EXPECT_EQ(r.value().values.values[o * 4 + 2 * s], r.value().constants[s].first);
            EXPECT_EQ(r.value().values.values[o * 4 + 2 * s + 1], r.value().constants[s].second);
        }
    }
}

TEST(PartialDependence, StageWithoutScalingMinusHasPositiveZeroMinusPart) {
    const Model model = reference_model();  // stage 1 has no scaling_minus
    const Matrix data = reference_data();
    const auto general = compute_partial_dependence_function(model, {0}, column(data, 0).view(), data.view());
    const auto first = compute_first_order_partial_dependence_functions(model, data.view(), data.view());
    ASSERT_TRUE(general.ok());
    ASSERT_TRUE(first.ok());
    // EXPECT_EQ alone would also accept −0.0, since −0.0 == 0.0; the signbit check below tells the
    // two apart.
    EXPECT_EQ(general.value().constants[1].second, 0.0);
    EXPECT_FALSE(std::signbit(general.value().constants[1].second));
    // Column 3 is stage 1's minus part. It is checked in the general result and in the first-order
    // result for feature 2.
    for (const PartialDependence* pd : {&general.value(), &first.value()[2]}) {
        for (std::size_t o = 0; o < data.rows; ++o) {
            EXPECT_EQ(pd->values.values[o * 4 + 3], 0.0);
            EXPECT_FALSE(std::signbit(pd->values.values[o * 4 + 3]));
        }
    }
}

TEST(PartialDependence, DataWithoutRowsGivesNaN) {
    const Model model = reference_model();
    const Matrix empty = matrix(0, 3, {});
    const Matrix points = matrix(2, 1, {0.0, 5.0});
    // With n = 0 the averages become 0/0, so each constant is NaN, and so is every value formed
    // from a constant.
    const auto r = compute_partial_dependence_function(model, {2}, points.view(), empty.view());
    ASSERT_TRUE(r.ok());
    for (const auto& [c_plus, c_minus] : r.value().constants) {
        EXPECT_TRUE(std::isnan(c_plus));
        EXPECT_TRUE(std::isnan(c_minus));
    }
    for (double v : r.value().values.values) EXPECT_TRUE(std::isnan(v));

    // The first-order function rejects empty data as an error, where the general function returns
    // NaN.
    const auto first = compute_first_order_partial_dependence_functions(model, points.view(), empty.view());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "data_x must contain at least one sample");
}

TEST(PartialDependence, ModelWithoutStagesGivesEmptyConstantsAndNoColumns) {
    const Matrix data = reference_data();
    const auto general = compute_partial_dependence_function({}, {0, 2}, matrix(4, 2, {}).view(), data.view());
    ASSERT_TRUE(general.ok());
    EXPECT_TRUE(general.value().constants.empty());
    EXPECT_EQ(general.value().values.shape, (std::vector<std::size_t>{4, 0}));

    // The first-order result has one entry per column of values_x, here 3, even when there are no
    // stages.
    const auto first = compute_first_order_partial_dependence_functions({}, matrix(4, 3, {}).view(), data.view());
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first.value().size(), 3u);
    for (const PartialDependence& pd : first.value()) {
        EXPECT_TRUE(pd.constants.empty());
        EXPECT_EQ(pd.values.shape, (std::vector<std::size_t>{4, 0}));
    }
}

// Fixing feature 0 leaves features 1 and 2 free, but the data has only columns 0 and 1. Reading
// feature 2 is reported by throwing InternalError rather than through an error result.
TEST(PartialDependence, FreeFeatureBeyondTheDataColumnsIsAnInternalStop) {
    const Matrix narrow = matrix(2, 2, {0.0, 1.0, 2.0, 3.0});
    EXPECT_THROW(compute_partial_dependence_function(reference_model(), {0}, matrix(1, 1, {}).view(), narrow.view()),
                 InternalError);
}

TEST(PartialDependence, ResultTooLargeToHoldIsAnAllocationFailure) {
    // NumPy accepts a (2^59, 0) array; with 16 stages its result would need 2^64 elements, a
    // count that wraps to 0 if multiplied unchecked.
    const std::size_t rows = std::size_t{1} << 59;
    // A null pointer is acceptable here because a view with zero columns has no element to read.
    const MatrixView no_columns = MatrixView::row_major(nullptr, rows, 0);
    const Matrix data = reference_data();
    // One stage needs 2^59 × 2 = 2^60 elements: too large to allocate, but no wrap. Sixteen stages
    // need 2^59 × 32 = 2^64, which wraps to 0. Both must throw bad_alloc.
    for (std::size_t stages : {1, 16}) {
        Model model;
        for (std::size_t s = 0; s < stages; ++s) model.push_back(reference_model()[0]);
        EXPECT_THROW(compute_partial_dependence_function(model, {}, no_columns, data.view()), std::bad_alloc)
            << stages << " stages";
    }
    // Any zero dimension makes the element count zero, so zeros must not treat the huge other
    // dimensions as an overflow.
    EXPECT_EQ(DenseArray::zeros({rows, 0, rows}).values.size(), 0u);
}

TEST(FirstOrderPartialDependence, ChecksComeInOrder) {
    struct Case {
        std::size_t value_cols, data_rows, data_cols;
        Model model;
        std::string message;
    };
    // The first case has both zero rows and a column mismatch (2 vs 3); the empty-data message
    // must win. The last passes the column check and fails on the stage feature count.
    const std::vector<Case> cases = {
        {2, 0, 3, reference_model(), "data_x must contain at least one sample"},
        {2, 4, 3, reference_model(), "values_x and data_x must have the same number of columns, got 2 and 3"},
        {3, 4, 3, model_with_short_last_stage(), "Feature count mismatch: values_x has 3 columns but grid has 2"},
    };
    for (const Case& c : cases) {
        const Matrix values = matrix(2, c.value_cols, {});
        const Matrix data = matrix(c.data_rows, c.data_cols, {});
        const auto r = compute_first_order_partial_dependence_functions(c.model, values.view(), data.view());
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(FirstOrderPartialDependence, EachFeatureMatchesTheGeneralMethodEvenWithZeroFactors) {
    Model with_zero = reference_model();
    // A zero backbone on feature 0: a leave-one-out formed by dividing it out would give NaN.
    with_zero[0].primary_grid_tensor.backbone_values[0][0] = 0.0;
    const Matrix data = reference_data();
    Matrix points = matrix(4, 3, {-1.0, 2.0, 0.5, 0.5, 1.9, -1.0, 1.2, 2.0, 3.0, -0.2, 0.0, 9.0});
    for (const Model& model : {reference_model(), with_zero}) {
        const auto first = compute_first_order_partial_dependence_functions(model, points.view(), data.view());
        ASSERT_TRUE(first.ok());
        ASSERT_EQ(first.value().size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) {
            // Each first-order entry j must match the general function with only feature j fixed
            // at column j of the points.
            const auto general = compute_partial_dependence_function(model, {j}, column(points, j).view(), data.view());
            ASSERT_TRUE(general.ok());
            const PartialDependence& a = first.value()[j];
            const PartialDependence& b = general.value();
            ASSERT_EQ(a.values.shape, b.values.shape);
            for (std::size_t s = 0; s < model.size(); ++s) {
                EXPECT_TRUE(close(a.constants[s].first, b.constants[s].first)) << "feature " << j;
                EXPECT_TRUE(close(a.constants[s].second, b.constants[s].second)) << "feature " << j;
            }
            for (std::size_t e = 0; e < a.values.values.size(); ++e) {
                // A NaN would appear if a factor were divided out of a full product whose factor
                // is zero.
                EXPECT_FALSE(std::isnan(a.values.values[e]));
                EXPECT_TRUE(close(a.values.values[e], b.values.values[e])) << "feature " << j << " element " << e;
            }
        }
    }
}

TEST(FirstOrderPartialDependence, LeaveOneOutProductsAreLeftTimesRight) {
    Model model = reference_model();
    model[0].scaling_plus = 1.1;
    model[0].scaling_minus = 0.3;
    Matrix rows = matrix(40, 3, {});
    for (std::size_t i = 0; i < rows.rows; ++i) {
        // The fmod values lie in [0, 5), so every data value is in [−1.5, 3.5).
        for (std::size_t j = 0; j < 3; ++j) rows.at(i, j) = std::fmod(0.37 * double(i * (j + 1)), 5.0) - 1.5;
    }
    const Matrix points = matrix(2, 3, {0.2, 2.5, -1.0, 1.5, 0.0, 3.2});
    for (const Matrix& data : row_subsets(rows)) {
        const auto r = compute_first_order_partial_dependence_functions(model, points.view(), data.view());
        ASSERT_TRUE(r.ok());
        const double n = static_cast<double>(data.rows);
        for (std::size_t s = 0; s < model.size(); ++s) {
            const auto& g = model[s].primary_grid_tensor;
            const double base_plus = model[s].effective_scaling_plus() * g.lambda_plus;
            const double base_minus = (-model[s].effective_scaling_minus()) * g.lambda_minus;
            double sum_plus[3] = {0.0, 0.0, 0.0}, sum_minus[3] = {0.0, 0.0, 0.0};
            for (std::size_t i = 0; i < data.rows; ++i) {
                double ap[3], am[3];
                for (std::size_t j = 0; j < 3; ++j) {
                    const Cell c = cell(g, j, data.values[i * 3 + j]);
                    ap[j] = std::exp(c.t) * c.b;
                    am[j] = c.b * std::exp(-c.t);
                }
                // L_j * R_(j+1) written out for three features.
                sum_plus[0] += (base_plus * 1.0) * ((1.0 * ap[2]) * ap[1]);
                sum_plus[1] += (base_plus * (1.0 * ap[0])) * (1.0 * ap[2]);
                sum_plus[2] += (base_plus * ((1.0 * ap[0]) * ap[1])) * 1.0;
                sum_minus[0] += (base_minus * 1.0) * ((1.0 * am[2]) * am[1]);
                sum_minus[1] += (base_minus * (1.0 * am[0])) * (1.0 * am[2]);
                sum_minus[2] += (base_minus * ((1.0 * am[0]) * am[1])) * 1.0;
            }
            for (std::size_t j = 0; j < 3; ++j) {
                const auto [c_plus, c_minus] = r.value()[j].constants[s];
                // The comparison is exact, so the test fails unless each leave-one-out sum uses
                // this grouping and row order.
                ASSERT_EQ(c_plus, sum_plus[j] / n) << "feature " << j << " stage " << s << " rows " << data.rows;
                ASSERT_EQ(c_minus, sum_minus[j] / n) << "feature " << j << " stage " << s << " rows " << data.rows;
                for (std::size_t o = 0; o < points.rows; ++o) {
                    const Cell c = cell(g, j, points.values[o * 3 + j]);
                    // In the first-order result the point's factor comes first and the constant
                    // second.
                    EXPECT_EQ(r.value()[j].values.values[o * 4 + 2 * s], (std::exp(c.t) * c.b) * c_plus);
                    EXPECT_EQ(r.value()[j].values.values[o * 4 + 2 * s + 1], (c.b * std::exp(-c.t)) * c_minus);
                }
            }
        }
    }
}

TEST(FirstOrderPartialDependence, SingleFeatureConstantsAreTheStageMultipliers) {
    Model model;
    // The arguments are one feature with a split at 1.0, backbones {0.5, 2.0} and tilts {0.3,
    // −0.2}, lambdas 1.5 and 0.8, and scalings 2.0 and 0.5.
    model.push_back(make_stage(make_tensor({{{1.0}, {0.5, 2.0}, {0.3, -0.2}}}, 1.5, 0.8), 2.0, 0.5));
    const Matrix data = matrix(3, 1, {0.0, 1.0, 2.0});
    const Matrix points = matrix(2, 1, {0.5, 1.0});
    const auto r = compute_first_order_partial_dependence_functions(model, points.view(), data.view());
    ASSERT_TRUE(r.ok());
    const auto [c_plus, c_minus] = r.value()[0].constants[0];
    // A single feature leaves nothing free, so the constants are 2.0 × 1.5 = 3 and −(0.5 × 0.8) =
    // −0.4.
    EXPECT_TRUE(close(c_plus, 2.0 * 1.5));
    EXPECT_TRUE(close(c_minus, -(0.5 * 0.8)));
    const std::vector<double>& v = r.value()[0].values.values;
    EXPECT_EQ(v[0], (std::exp(0.3) * 0.5) * c_plus);
    EXPECT_EQ(v[1], (0.5 * std::exp(-0.3)) * c_minus);
    // Point 1.0 sits exactly on the split and takes the upper cell (b 2.0, t −0.2), while 0.5
    // takes the lower one.
    EXPECT_EQ(v[2], (std::exp(-0.2) * 2.0) * c_plus);
    EXPECT_EQ(v[3], (2.0 * std::exp(0.2)) * c_minus);
}

}  // namespace
}  // namespace vrn::interpretation
