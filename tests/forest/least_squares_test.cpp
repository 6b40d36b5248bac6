/*
 * Checks the least-squares solver against a hand-computed normal-equations answer, on duplicate
 * and dependent columns where it must return the minimum-norm weights, and on an all-zero matrix,
 * a short target and a NaN entry; it also checks the printed form and elision of array_debug. A
 * small row-major helper builds each matrix from its rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "forest/least_squares.hpp"
#include "platform/internal_error.hpp"

using vrn::MatrixView;
using vrn::VectorView;
using vrn::forest::array_debug;
using vrn::forest::solve_least_squares;

namespace {

// Row-major matrix from rows.
struct Dense {
    std::vector<double> data;
    std::size_t rows = 0, cols = 0;
    // The column count comes from the first row, so every row must have that length; no rows gives
    // a 0×0 matrix.
    explicit Dense(const std::vector<std::vector<double>>& r) : rows(r.size()), cols(r.empty() ? 0 : r[0].size()) {
        for (const auto& row : r) data.insert(data.end(), row.begin(), row.end());
    }
    MatrixView view() const { return MatrixView::row_major(data.data(), rows, cols); }
};

// Solves the normal equations A^T A w = A^T b of a full-rank 2-column matrix by Cramer's rule.
std::vector<double> normal_equations(const Dense& a, const std::vector<double>& b) {
    // Sums of A^T A (s00, s01, s11) and A^T b (t0, t1) for the two columns.
    double s00 = 0, s01 = 0, s11 = 0, t0 = 0, t1 = 0;
    for (std::size_t i = 0; i < a.rows; ++i) {
        const double x0 = a.data[i * 2], x1 = a.data[i * 2 + 1];
        s00 += x0 * x0, s01 += x0 * x1, s11 += x1 * x1, t0 += x0 * b[i], t1 += x1 * b[i];
    }
    // The determinant must be nonzero, which holds only for full-rank inputs like the one test
    // that uses it.
    const double det = s00 * s11 - s01 * s01;
    return {(t0 * s11 - s01 * t1) / det, (s00 * t1 - s01 * t0) / det};
}

}  // namespace

TEST(SolveLeastSquares, WellConditionedMatchesNormalEquations) {
    const Dense a({{1, 0.5}, {2, -1}, {0.3, 4}, {-1, 1}, {2.5, 0.1}});
    const std::vector<double> b{1, 2, 3, -1, 0.5};
    const auto w = solve_least_squares(a.view(), VectorView::of(b));
    ASSERT_TRUE(w);
    const auto expected = normal_equations(a, b);
    EXPECT_NEAR((*w)[0], expected[0], 1e-12);
    EXPECT_NEAR((*w)[1], expected[1], 1e-12);
}

// b is twice either column, so any w0 + w1 = 2 fits exactly; the minimum-norm choice splits it
// evenly as (1, 1).
TEST(SolveLeastSquares, EqualColumnsShareTheWeight) {
    const Dense a({{1, 1}, {2, 2}, {3, 3}});
    const std::vector<double> b{2, 4, 6};
    const auto w = solve_least_squares(a.view(), VectorView::of(b));
    ASSERT_TRUE(w);
    EXPECT_NEAR((*w)[0], 1.0, 1e-12);
    EXPECT_NEAR((*w)[1], 1.0, 1e-12);
    EXPECT_NEAR((*w)[0], (*w)[1], 1e-14);
}

TEST(SolveLeastSquares, RankDeficientGivesMinimumNorm) {
    // Column 2 = column 0 + column 1; the minimum-norm solution of A w = b for b = A (1, 0, 0)
    // is the projection of (1, 0, 0) onto the row space: (2/3, -1/3, 1/3).
    const Dense a({{1, 0, 1}, {0, 1, 1}, {1, 1, 2}, {2, -1, 1}});
    // b is the first column of A, that is, A times (1, 0, 0).
    const std::vector<double> b{1, 0, 1, 2};
    const auto w = solve_least_squares(a.view(), VectorView::of(b));
    ASSERT_TRUE(w);
    EXPECT_NEAR((*w)[0], 2.0 / 3.0, 1e-12);
    EXPECT_NEAR((*w)[1], -1.0 / 3.0, 1e-12);
    EXPECT_NEAR((*w)[2], 1.0 / 3.0, 1e-12);
}

TEST(SolveLeastSquares, ZeroMatrixAndBadInputs) {
    const Dense zero({{0, 0}, {0, 0}, {0, 0}});
    const std::vector<double> b{1, 2, 3};
    // An all-zero matrix still gives a solution, the zero vector, rather than no value.
    EXPECT_EQ(solve_least_squares(zero.view(), VectorView::of(b)), (std::vector<double>{0.0, 0.0}));
    const std::vector<double> short_b{1, 2};
    // A target shorter than the matrix's rows is an error, not a partial solve.
    EXPECT_THROW(solve_least_squares(zero.view(), VectorView::of(short_b)), vrn::InternalError);
    const Dense with_nan({{1, std::nan("")}, {0, 1}, {1, 1}});
    // A NaN entry gives no solution instead of NaN weights.
    EXPECT_FALSE(solve_least_squares(with_nan.view(), VectorView::of(b)).has_value());
}

TEST(ArrayDebug, FormAndElision) {
    // Values print with at least one decimal, followed by shape, strides and layout fields.
    EXPECT_EQ(array_debug({1.0, -2.5}), "[1.0, -2.5], shape=[2], strides=[1], layout=CFcf (0xf), const ndim=1");
    std::vector<double> v(502);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
    // At 502 values only the first five and last five are printed, with "..." between.
    EXPECT_EQ(array_debug(v),
              "[0.0, 1.0, 2.0, 3.0, 4.0, ..., 497.0, 498.0, 499.0, 500.0, 501.0], shape=[502], strides=[1], "
              "layout=CFcf (0xf), const ndim=1");
    v.resize(500);
    // At 500 values the sixth follows the fifth directly, so that length is printed without
    // elision.
    EXPECT_EQ(array_debug(v).rfind("[0.0, 1.0, 2.0, 3.0, 4.0, 5.0, ", 0), 0u);
}
