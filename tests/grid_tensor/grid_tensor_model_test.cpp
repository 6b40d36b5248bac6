/*
 * Unit tests of a fitted grid tensor without fitting: interval_index lookup, predict, grid_values
 * and copying. Most tests share two_feature_tensor, whose feature 0 has split points 1.0 and 2.0
 * and feature 1 a single interval with backbone 0.5 and tilt 0.4. predict is checked as
 * lambda_plus times the product of exp(t)*b minus lambda_minus times the product of exp(-t)*b over
 * features, with scaling unused. Other tests cover shape edges, out-of-range reads that must throw
 * InternalError, and deep copies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grid_tensor.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// One feature cut at 1.0 and 2.0, one feature without split points.
GridTensor two_feature_tensor() {
    GridTensor g;
    g.splits = {{1.0, 2.0}, {}};
    g.observation_counts = {{1, 1, 1}, {3}};
    g.intervals = {{{-kInf, 1.0}, {1.0, 2.0}, {2.0, kInf}}, {{-kInf, kInf}}};
    g.backbone_values = {{1.0, 2.0, 3.0}, {0.5}};
    g.tilt_values = {{0.1, -0.2, 0.3}, {0.4}};
    g.lambda_plus = 1.5;
    g.lambda_minus = 0.75;
    return g;
}

// NaN compares false against every split point, so it lands in interval 0; -0.0 equals 0.0, so it
// counts that split point and lands in interval 1.
TEST(IntervalIndex, CountsSplitPointsAtOrBelow) {
    const std::vector<double> s12 = {1.0, 2.0};
    struct Case {
        std::vector<double> splits;
        double x;
        std::size_t k;
    };
    const std::vector<Case> cases = {
        {s12, 1.0, 1},   {s12, 0.999, 0}, {s12, 2.0, 2}, {s12, -kInf, 0}, {s12, kInf, 2},
        {s12, kNaN, 0},  {s12, 1.5, 1},   {{}, 5.0, 0},  {{}, kNaN, 0},   {{3.0}, 3.0, 1},
        {{3.0}, 2.0, 0}, {{0.0}, -0.0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interval_index(c.splits, c.x), c.k) << c.x;
    }
    // Against a linear count on a longer grid, every split point and the gaps between them.
    std::vector<double> splits;
    // Split points from -3.0 to 15.0 in steps of 0.5; x runs from -5.5 to 19.25 in steps of 0.25,
    // so every other x falls on a split point and both ends lie outside the grid.
    for (int i = 0; i < 37; ++i) splits.push_back(0.5 * i - 3.0);
    for (int i = -10; i < 90; ++i) {
        const double x = 0.25 * i - 3.0;
        std::size_t want = 0;
        for (double s : splits) want += s <= x ? 1 : 0;
        EXPECT_EQ(interval_index(splits, x), want) << x;
    }
}

TEST(GridTensorPredict, ProductOfFactorsInColumnOrder) {
    const GridTensor g = two_feature_tensor();
    // Rows (0.5, 7), (1, -1), (2, NaN), (NaN, inf); feature 0 gives intervals 0, 1, 2, 0 and
    // feature 1's single interval takes any value, including NaN and inf.
    const std::vector<double> rows = {0.5, 7.0, 1.0, -1.0, 2.0, kNaN, kNaN, kInf};
    const auto x = MatrixView::row_major(rows.data(), 4, 2);
    const std::vector<double> got = g.predict(x);
    ASSERT_EQ(got.size(), 4u);
    const std::size_t k0[] = {0, 1, 2, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        const double b0 = g.backbone_values[0][k0[i]], t0 = g.tilt_values[0][k0[i]];
        const double b1 = 0.5, t1 = 0.4;
        // Multiplying feature 0 before feature 1 repeats the column order, which exact equality
        // needs.
        double p = g.lambda_plus;
        double q = g.lambda_minus;
        p = p * (std::exp(t0) * b0);
        q = q * (std::exp(-t0) * b0);
        p = p * (std::exp(t1) * b1);
        q = q * (std::exp(-t1) * b1);
        EXPECT_EQ(got[i], p - q) << i;  // bit for bit
    }
}

TEST(GridTensorPredict, StridedColumnMajorViewGivesSameResult) {
    const GridTensor g = two_feature_tensor();
    const std::vector<double> rows = {0.5, 7.0, 1.5, -1.0, 2.5, 3.0};
    const std::vector<double> cols = {0.5, 1.5, 2.5, 7.0, -1.0, 3.0};
    // Same 3x2 values stored column-major: row stride 1, column stride 3.
    const MatrixView fortran{cols.data(), 3, 2, 1, 3};
    EXPECT_EQ(g.predict(MatrixView::row_major(rows.data(), 3, 2)), g.predict(fortran));
}

TEST(GridTensorPredict, ShapeEdges) {
    GridTensor g = two_feature_tensor();
    const std::vector<double> none;
    EXPECT_TRUE(g.predict(MatrixView::row_major(none.data(), 0, 2)).empty());
    // Zero columns: every row is lambda_plus - lambda_minus.
    EXPECT_EQ(g.predict(MatrixView{none.data(), 3, 0, 0, 1}), std::vector<double>(3, 1.5 - 0.75));
    // Fewer columns than features: the missing features contribute nothing.
    const std::vector<double> one = {1.5};
    // x=1.5 lies in feature 0's interval 1, with backbone 2.0 and tilt -0.2.
    const double b = 2.0, t = -0.2;
    EXPECT_EQ(g.predict(MatrixView::row_major(one.data(), 1, 1))[0],
              1.5 * (std::exp(t) * b) - 0.75 * (std::exp(-t) * b));
    // scaling plays no part.
    const std::vector<double> row = {1.5, 0.0};
    const auto before = g.predict(MatrixView::row_major(row.data(), 1, 2));
    g.scaling = 123.0;
    EXPECT_EQ(g.predict(MatrixView::row_major(row.data(), 1, 2)), before);
}

TEST(GridTensorPredict, NeutralFactorsGiveLambdaDifference) {
    GridTensor g = two_feature_tensor();
    // Backbone 1 and tilt 0 make each factor 1, so every row, including one with NaN, predicts
    // 0.75.
    g.backbone_values = {{1.0, 1.0, 1.0}, {1.0}};
    g.tilt_values = {{0.0, 0.0, 0.0}, {0.0}};
    const std::vector<double> rows = {-5.0, 1.0, 1.0, 2.0, 9.0, kNaN};
    EXPECT_EQ(g.predict(MatrixView::row_major(rows.data(), 3, 2)), std::vector<double>(3, 1.5 - 0.75));
}

TEST(GridTensorPredict, StopsInsteadOfReadingOutOfBounds) {
    const GridTensor g = two_feature_tensor();
    const std::vector<double> wide = {0.0, 0.0, 0.0};
    // Three columns against two features.
    EXPECT_THROW(g.predict(MatrixView::row_major(wide.data(), 1, 3)), InternalError);

    // Per-feature lists that disagree (as a damaged model file may hold): the interval found has
    // no backbone or no tilt entry.
    GridTensor short_backbone = g;
    short_backbone.backbone_values[0].pop_back();
    GridTensor short_tilt = g;
    short_tilt.tilt_values[0] = {0.1};
    GridTensor fewer_tilt_lists = g;
    fewer_tilt_lists.tilt_values.pop_back();
    // x=2.5 falls in feature 0's interval 2, which the short lists lack; fewer_tilt_lists has no
    // tilt list for feature 1.
    const std::vector<double> right = {2.5, 0.0};
    for (const GridTensor* bad : {&short_backbone, &short_tilt, &fewer_tilt_lists}) {
        EXPECT_THROW(bad->predict(MatrixView::row_major(right.data(), 1, 2)), InternalError);
    }
    // An interval that the short lists still hold predicts normally.
    const std::vector<double> left = {0.0};
    // One column with x=0.0 reads only interval 0 of feature 0, which short_tilt still has.
    EXPECT_NO_THROW(short_tilt.predict(MatrixView::row_major(left.data(), 1, 1)));
}

TEST(GridTensorGridValues, BackboneTimesCoshOfTilt) {
    GridTensor g;
    g.backbone_values = {{2.0, 2.0, 3.0}, {1.0}, {4.0}};
    g.tilt_values = {{0.0, std::log(2.0)}, {0.5}};  // shorter lists bound the output
    // Values are backbone times cosh(tilt): cosh(0)*2 = 2 and cosh(log 2)*2 = (2 + 0.5)/2*2 = 2.5;
    // the third backbone list and third entry have no tilt and are dropped.
    const auto v = g.grid_values();
    ASSERT_EQ(v.size(), 2u);
    ASSERT_EQ(v[0].size(), 2u);
    EXPECT_EQ(v[0][0], 2.0);
    EXPECT_DOUBLE_EQ(v[0][1], 2.5);
    EXPECT_EQ(v[1], std::vector<double>{std::cosh(0.5) * 1.0});
}

TEST(GridTensorCopies, DeepAndInOrder) {
    const GridTensor g = two_feature_tensor();
    // Changing the clone must leave the original untouched in both splits and backbone values.
    GridTensor c = g.clone();
    c.splits[0][0] = 99.0;
    c.backbone_values[1][0] = 99.0;
    EXPECT_EQ(g.splits[0][0], 1.0);
    EXPECT_EQ(g.backbone_values[1][0], 0.5);

    GridTensor h = g;
    h.lambda_plus = 7.0;
    std::vector<GridTensor> list = {g, h};
    // Copies keep list order (lambda_plus 1.5 then 7.0) and are deep.
    std::vector<GridTensor> copy = clone_grid_tensors(list);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[0].lambda_plus, 1.5);
    EXPECT_EQ(copy[1].lambda_plus, 7.0);
    copy[0].tilt_values[0][0] = -1.0;
    EXPECT_EQ(list[0].tilt_values[0][0], 0.1);
}

}  // namespace
}  // namespace vrn::grid_tensor
