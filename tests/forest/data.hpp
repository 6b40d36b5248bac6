/*
 * Builds a small regression problem whose inputs and target depend only on the row and column
 * indices, so every run sees the same data, plus a parameter set for a short boosted fit with the
 * console log off.
 */
#pragma once
// A small deterministic regression problem and the parameters of a quick boosted fit.
#include <cmath>
#include <cstddef>
#include <vector>

#include "grid_tensor/params.hpp"
#include "platform/array.hpp"

namespace vrn::testing {

struct Problem {
    std::vector<double> x;  // row-major, rows x cols
    std::vector<double> y;
    std::size_t rows = 0, cols = 0;
    MatrixView view() const { return MatrixView::row_major(x.data(), rows, cols); }
    VectorView target() const { return VectorView::of(y); }
};

// x[i][j] = sin(0.37·i·(j+1) + 0.11·j), so row 0 is sin(0.11·j); for example x[0][0] = 0. The
// target is 1.5·x0 + x1² (only when there are two or more columns) + 0.3·cos(i).
inline Problem make_problem(std::size_t rows, std::size_t cols) {
    Problem p;
    p.rows = rows;
    p.cols = cols;
    p.x.resize(rows * cols);
    p.y.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            p.x[i * cols + j] = std::sin(0.37 * static_cast<double>(i) * static_cast<double>(j + 1) + 0.11 * j);
        }
        const double* r = &p.x[i * cols];
        p.y[i] = 1.5 * r[0] + (cols > 1 ? r[1] * r[1] : 0.0) + 0.3 * std::cos(static_cast<double>(i));
    }
    return p;
}

inline grid_tensor::VRNBoostedParams quick_params(std::uint64_t epochs, std::uint64_t n_trees, std::uint64_t n_iter) {
    grid_tensor::VRNBoostedParams p;
    p.epochs = epochs;
    p.sp_params.n_trees = n_trees;
    p.sp_params.tg_params.n_iter = n_iter;
    // Tests that read the console set their own level over this.
    p.log_level = "off";
    return p;
}

}  // namespace vrn::testing
