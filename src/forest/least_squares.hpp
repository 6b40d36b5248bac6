#pragma once
// Minimum-norm least squares by singular value decomposition, and the debug text of its result.
#include <optional>
#include <string>
#include <vector>

#include "platform/array.hpp"

namespace vrn::forest {

// w minimising |A w - b| with the smallest norm; singular values at or below
// max(n, k) * sigma_max * eps count as zero. Nothing when the decomposition cannot be completed
// (a non-finite entry). Stops when b's length differs from A's rows.
std::optional<std::vector<double>> solve_least_squares(const MatrixView& a, const VectorView& b);

// The array debug form of a vector: [1.0, 2.5], shape=[2], strides=[1], layout=CFcf (0xf),
// const ndim=1; more than 500 elements show the first and last five around ", ...".
std::string array_debug(const std::vector<double>& v);

}  // namespace vrn::forest
