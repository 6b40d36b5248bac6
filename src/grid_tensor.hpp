#pragma once
// The grid tensor: per feature, sorted split points cutting the axis into intervals, each with a
// backbone value b and a tilt value t; f+ = lambda_plus * prod(b e^t), f- = lambda_minus * prod(b e^-t).
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/array.hpp"

namespace vrn::grid_tensor {

struct GridTensor {
    std::vector<std::vector<double>> splits;
    std::vector<std::vector<std::uint64_t>> observation_counts;
    std::vector<std::vector<std::pair<double, double>>> intervals;
    double scaling = 1.0;
    std::vector<std::vector<double>> backbone_values;
    std::vector<std::vector<double>> tilt_values;
    double lambda_plus = 1.0;
    double lambda_minus = 1.0;

    // One entry per row of x: f+ - f-. Stops with an internal error when x has more columns
    // than the tensor has features, or a per-feature list lacks the interval found.
    std::vector<double> predict(const MatrixView& x) const;
    // b * cosh(t) of every interval, per feature.
    std::vector<std::vector<double>> grid_values() const;
    GridTensor clone() const { return *this; }
};

// e^t * b and e^-t * b of an interval.
struct IntervalFactors {
    double plus;
    double minus;
};

// The two component factors of every interval, for the features that have split, backbone and
// tilt lists (as many intervals as both value lists hold): formed once, a scan over many rows
// costs one lookup per value instead of two exponentials, and gives the same bits.
std::vector<std::vector<IntervalFactors>> interval_factors(const GridTensor& tensor);

// Number of split points <= x (a value on a split point belongs to the interval on its right;
// NaN goes to interval 0). Uncapped.
std::size_t interval_index(const std::vector<double>& splits, double x);

std::vector<GridTensor> clone_grid_tensors(const std::vector<GridTensor>& tensors);

// Targets minus fitted values, fitted values, mean of squared residuals.
struct FitOutput {
    std::vector<double> residuals;
    std::vector<double> y_hat;
    double error = 0.0;
};

}  // namespace vrn::grid_tensor
