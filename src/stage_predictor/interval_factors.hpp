#pragma once
// The interval rule of component evaluation and the two component factors of every interval,
// formed once per tensor so that a scan over many rows costs one lookup per value instead of
// two exponentials. The factors are the same bits as forming e^t * b and e^-t * b at every lookup.
#include <cstddef>
#include <vector>

#include "grid_tensor.hpp"

namespace vrn::stage_predictor {

// Number of split points <= x by bisection; an unordered comparison (NaN) never moves right,
// so NaN lands in interval 0.
std::size_t count_at_or_below(const std::vector<double>& splits, double x);

// Interval of x on `feature`, capped at the feature's last backbone value. A tensor missing the
// feature's lists, or the tilt entry at that interval, stops with an internal error.
std::size_t capped_interval(const grid_tensor::GridTensor& tensor, std::size_t feature, double x);

// e^t * b and e^-t * b of an interval.
struct IntervalFactors {
    double plus;
    double minus;
};

class FactorTable {
public:
    explicit FactorTable(const grid_tensor::GridTensor& tensor);

    // Factors of the interval that holds x; stops like `capped_interval`.
    IntervalFactors operator()(std::size_t feature, double x) const {
        return factors_[feature][capped_interval(*tensor_, feature, x)];
    }

private:
    const grid_tensor::GridTensor* tensor_;
    std::vector<std::vector<IntervalFactors>> factors_;
};

}  // namespace vrn::stage_predictor
