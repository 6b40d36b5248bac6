/*
 * Evaluates a grid tensor. interval_index finds the interval of a feature that a value falls in.
 * interval_factors turns every interval's backbone and tilt into its two component factors.
 * predict multiplies one factor per feature into two running products that start at lambda_plus
 * and lambda_minus, and returns their difference for each row. grid_values gives one displayed
 * value per interval, b·cosh(t), which is the mean of the two factors.
 */
#include "grid_tensor.hpp"

#include <algorithm>
#include <cmath>

#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {

// Binary search over the sorted splits. base only moves right past split points that are not above
// x, so it ends at the last such point, and the final test counts that point too. Example: splits
// {1,3,5} with x = 3 leave base at 1, then 3 >= 3 returns 2; x = 0 returns 0. A NaN x never moves
// base and fails the final test.
std::size_t interval_index(const std::vector<double>& splits, double x) {
    const std::size_t m = splits.size();
    if (m == 0) return 0;
    const bool nan = std::isnan(x);
    std::size_t base = 0;
    std::size_t size = m;
    while (size > 1) {
        const std::size_t half = size / 2;
        const std::size_t mid = base + half;
        if (!(x < splits[mid]) && !nan) base = mid;
        size -= half;
    }
    return (!nan && x >= splits[base]) ? base + 1 : base;
}

std::vector<std::vector<IntervalFactors>> interval_factors(const GridTensor& tensor) {
    const std::size_t features =
        std::min({tensor.splits.size(), tensor.backbone_values.size(), tensor.tilt_values.size()});
    std::vector<std::vector<IntervalFactors>> out(features);
    for (std::size_t j = 0; j < features; ++j) {
        const auto& b = tensor.backbone_values[j];
        const auto& t = tensor.tilt_values[j];
        const std::size_t n = std::min(b.size(), t.size());
        out[j].reserve(n);
        for (std::size_t k = 0; k < n; ++k) out[j].push_back({std::exp(t[k]) * b[k], std::exp(-t[k]) * b[k]});
    }
    return out;
}

std::vector<double> GridTensor::predict(const MatrixView& x) const {
    std::vector<double> out(x.rows, 0.0);
    // Every column of x needs a feature; checked once, before the first row is read.
    if (x.rows > 0 && (x.cols > splits.size() || x.cols > backbone_values.size() || x.cols > tilt_values.size())) {
        internal_stop(fmt::format("index out of range: x has {} columns but the grid tensor has {} features",
                                  fmt::plain(std::uint64_t{x.cols}),
                                  fmt::plain(std::uint64_t{std::min({splits.size(), backbone_values.size(),
                                                                     tilt_values.size()})})));
    }
    // Built once per call and only when there are rows, so an empty x costs no exponentials.
    const std::vector<std::vector<IntervalFactors>> factors =
        x.rows > 0 ? interval_factors(*this) : std::vector<std::vector<IntervalFactors>>{};
    for (std::size_t i = 0; i < x.rows; ++i) {
        double p = lambda_plus;
        double q = lambda_minus;
        for (std::size_t j = 0; j < x.cols; ++j) {
            const std::size_t k = interval_index(splits[j], x(i, j));
            // interval_index can return splits.size(), one past the last split, so each value list
            // needs one entry more than there are splits; a shorter list stops here instead of
            // being read past its end.
            if (k >= factors[j].size()) {
                internal_stop(fmt::format("index out of range: interval {} of feature {} has no backbone or tilt value",
                                          fmt::plain(std::uint64_t{k}), fmt::plain(std::uint64_t{j})));
            }
            p = p * factors[j][k].plus;
            q = q * factors[j][k].minus;
        }
        out[i] = p - q;
    }
    return out;
}

std::vector<std::vector<double>> GridTensor::grid_values() const {
    const std::size_t features = std::min(backbone_values.size(), tilt_values.size());
    std::vector<std::vector<double>> out(features);
    for (std::size_t j = 0; j < features; ++j) {
        const auto& b = backbone_values[j];
        const auto& t = tilt_values[j];
        const std::size_t n = std::min(b.size(), t.size());
        out[j].reserve(n);
        for (std::size_t k = 0; k < n; ++k) out[j].push_back(std::cosh(t[k]) * b[k]);
    }
    return out;
}

std::vector<GridTensor> clone_grid_tensors(const std::vector<GridTensor>& tensors) { return tensors; }

}  // namespace vrn::grid_tensor
