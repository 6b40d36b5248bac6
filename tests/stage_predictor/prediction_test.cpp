/*
 * Tests how a grid tensor turns feature rows into plus and minus components, how a stage scales
 * and combines them, and how a model sums its stages. Each feature's value picks an interval by
 * its split points, and a component multiplies lambda by exp(plus or minus tilt) times backbone
 * for each feature in turn. Results are compared with exact equality, so the order of
 * multiplications and additions is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/internal_error.hpp"
#include "stage_predictor.hpp"

namespace sp = vrn::stage_predictor;
using vrn::MatrixView;
using vrn::grid_tensor::GridTensor;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One feature per entry of `splits`; backbone and tilt given per feature.
GridTensor tensor(std::vector<std::vector<double>> splits, std::vector<std::vector<double>> backbone,
                  std::vector<std::vector<double>> tilt, double lp = 1.0, double lm = 1.0) {
    // Unlike make_tensor, this leaves intervals and observation counts empty.
    GridTensor t;
    t.splits = std::move(splits);
    t.backbone_values = std::move(backbone);
    t.tilt_values = std::move(tilt);
    t.lambda_plus = lp;
    t.lambda_minus = lm;
    return t;
}

MatrixView rows(const std::vector<double>& data, std::size_t cols) {
    // Zero columns would divide by zero, so that case gives zero rows.
    return MatrixView::row_major(data.data(), cols == 0 ? 0 : data.size() / cols, cols);
}

}  // namespace

// A value equal to a split falls in the interval above it: 1.0 picks 20, 2.0 picks 30. NaN and
// minus infinity land in the first interval, plus infinity in the last. With tilt 0, f_minus is
// lambda_minus 0.5 times the backbone.
TEST(PredictComponents, IntervalRuleOnSplitPoints) {
    // Distinct backbone values reveal the interval each value lands in.
    const GridTensor t = tensor({{1.0, 2.0}}, {{10.0, 20.0, 30.0}}, {{0.0, 0.0, 0.0}}, 1.0, 0.5);
    struct Case {
        double x;
        double backbone;
    };
    const Case cases[] = {{0.5, 10.0}, {1.0, 20.0}, {1.5, 20.0}, {2.0, 30.0}, {3.0, 30.0},
                          {kNaN, 10.0}, {-kInf, 10.0}, {kInf, 30.0}};
    for (const Case& c : cases) {
        const std::vector<double> x{c.x};
        const sp::Components out = sp::predict_components(t, rows(x, 1));
        EXPECT_EQ(out.f_plus[0], c.backbone) << c.x;
        EXPECT_EQ(out.f_minus[0], 0.5 * c.backbone) << c.x;
    }
}

// Row 0 has -1, below split 0 on feature 0, and feature 1 has no splits, so its NaN still picks
// its only interval. Row 1 has 1, at the split, taking tilt -0.4 and backbone 0.7.
TEST(PredictComponents, ProductOrderIsBitExact) {
    const GridTensor t = tensor({{0.0}, {}}, {{1.3, 0.7}, {2.1}}, {{0.2, -0.4}, {0.9}}, 1.7, 0.3);
    const std::vector<double> x{-1.0, 5.0, 1.0, kNaN};
    const sp::Components out = sp::predict_components(t, rows(x, 2));
    const double p0 = 1.7 * (std::exp(0.2) * 1.3) * (std::exp(0.9) * 2.1);
    const double m0 = 0.3 * (std::exp(-0.2) * 1.3) * (std::exp(-0.9) * 2.1);
    const double p1 = 1.7 * (std::exp(-0.4) * 0.7) * (std::exp(0.9) * 2.1);
    EXPECT_EQ(out.f_plus[0], p0);
    EXPECT_EQ(out.f_minus[0], m0);
    EXPECT_EQ(out.f_plus[1], p1);
}

TEST(PredictComponents, StridedViewMatchesRowMajor) {
    const GridTensor t = tensor({{0.5}, {1.5}}, {{1.0, 2.0}, {3.0, 4.0}}, {{0.1, 0.2}, {0.3, 0.4}});
    const std::vector<double> row_major{0.0, 2.0, 1.0, 1.0, 0.7, 1.6};
    const std::vector<double> col_major{0.0, 1.0, 0.7, 2.0, 1.0, 1.6};
    // The last two fields are the steps between rows and between columns: element (r, c) sits at r
    // + 3c, giving the same values as the row-major layout.
    const MatrixView f{col_major.data(), 3, 2, 1, 3};
    const sp::Components a = sp::predict_components(t, rows(row_major, 2));
    const sp::Components b = sp::predict_components(t, f);
    EXPECT_EQ(a.f_plus, b.f_plus);
    EXPECT_EQ(a.f_minus, b.f_minus);
}

TEST(PredictComponents, ShapesOfX) {
    const GridTensor t = tensor({{0.0}, {0.0}}, {{2.0, 3.0}, {5.0, 7.0}}, {{0.0, 0.0}, {0.0, 0.0}}, 1.5, 0.25);
    // No rows: empty, even with too many columns (nothing is read).
    const std::vector<double> none;
    const MatrixView empty_wide{none.data(), 0, 5, 5, 1};
    EXPECT_TRUE(sp::predict_components(t, empty_wide).f_plus.empty());
    // No columns: the multipliers alone.
    const MatrixView no_cols{none.data(), 3, 0, 0, 1};
    const sp::Components c0 = sp::predict_components(t, no_cols);
    EXPECT_EQ(c0.f_plus, (std::vector<double>{1.5, 1.5, 1.5}));
    EXPECT_EQ(c0.f_minus, (std::vector<double>{0.25, 0.25, 0.25}));
    // Fewer columns: only the first feature multiplies in.
    const std::vector<double> one{1.0};
    // x = 1 is at feature 0's split 0, so it takes the upper value 3, times lambda_plus 1.5.
    EXPECT_EQ(sp::predict_components(t, rows(one, 1)).f_plus[0], 1.5 * 3.0);
    // More columns than features: an internal stop.
    const std::vector<double> three{1.0, 1.0, 1.0};
    EXPECT_THROW(sp::predict_components(t, rows(three, 3)), vrn::InternalError);
}

// Two splits need three values; x = 5 asks for index 2 and gets the last backbone value, 6. A
// short tilt list is not capped that way and stops, as does an empty backbone.
TEST(PredictComponents, IndexCappedAtLastBackboneValue) {
    // A tensor read from a file may carry fewer values than its split points need.
    const GridTensor t = tensor({{1.0, 2.0}}, {{4.0, 6.0}}, {{0.0, 0.0}});
    const std::vector<double> x{5.0};
    EXPECT_EQ(sp::predict_components(t, rows(x, 1)).f_plus[0], 6.0);
    const GridTensor short_tilt = tensor({{1.0}}, {{4.0, 6.0}}, {{0.0}});
    EXPECT_THROW(sp::predict_components(short_tilt, rows(x, 1)), vrn::InternalError);
    const GridTensor no_backbone = tensor({{}}, {{}}, {{}});
    EXPECT_THROW(sp::predict_components(no_backbone, rows(x, 1)), vrn::InternalError);
}

// The prediction is f_plus times scaling_plus plus minus f_minus times scaling_minus, with an
// absent plus factor taken as 1 and an absent minus factor as 0.
TEST(StagePredict, ScalingRule) {
    const GridTensor t = tensor({{}}, {{2.0}}, {{0.5}}, 1.0, 1.0);
    const std::vector<double> x{0.0};
    const double fp = std::exp(0.5) * 2.0;
    const double fm = std::exp(-0.5) * 2.0;
    struct Case {
        std::optional<double> sp;
        std::optional<double> sm;
        double expected;
    };
    const Case cases[] = {{std::nullopt, std::nullopt, fp * 1.0 + (-fm) * 0.0},
                          {2.0, 0.5, fp * 2.0 + (-fm) * 0.5},
                          {std::nullopt, 3.0, fp * 1.0 + (-fm) * 3.0}};
    for (const Case& c : cases) {
        sp::StagePredictor s;
        s.primary_grid_tensor = t;
        s.scaling_plus = c.sp;
        s.scaling_minus = c.sm;
        EXPECT_EQ(s.predict(rows(x, 1))[0], c.expected);
    }
}

// An absent minus scaling still multiplies: infinity times 0 gives NaN rather than dropping the
// term.
TEST(StagePredict, InfiniteMinusWithAbsentScalingIsNaN) {
    sp::StagePredictor s;
    s.primary_grid_tensor = tensor({{}}, {{1.0}}, {{0.0}}, 1.0, kInf);
    const std::vector<double> x{0.0};
    EXPECT_TRUE(std::isnan(s.predict(rows(x, 1))[0]));
}

// An empty model yields one 0 per row; otherwise the sum starts at 0.0 and adds each stage's
// prediction in model order.
TEST(PredictBoosted, SumsStagesInOrder) {
    const std::vector<double> x{0.0, 1.0};
    EXPECT_EQ(sp::predict_boosted({}, rows(x, 1)), (std::vector<double>{0.0, 0.0}));
    sp::StagePredictor a;
    a.primary_grid_tensor = tensor({{0.5}}, {{1.0, 3.0}}, {{0.1, 0.0}});
    a.scaling_plus = 0.7;
    a.scaling_minus = 0.2;
    sp::StagePredictor b;
    b.primary_grid_tensor = tensor({{}}, {{1.1}}, {{-0.3}}, 2.0, 0.5);
    const sp::Model model{a, b};
    const std::vector<double> pa = a.predict(rows(x, 1));
    const std::vector<double> pb = b.predict(rows(x, 1));
    const std::vector<double> got = sp::predict_boosted(model, rows(x, 1));
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(got[i], (0.0 + pa[i]) + pb[i]);
}
