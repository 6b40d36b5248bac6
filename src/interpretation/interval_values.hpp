#pragma once
// Backbone and tilt of the interval that holds a value, as the stage evaluation finds them, and
// the two component factors of every interval formed once per stage.
#include <cstddef>
#include <vector>

#include "grid_tensor.hpp"

namespace vrn::interpretation {

struct IntervalValues {
    double backbone;
    double tilt;
};

// The number of split lists, which is what counts as the tensor's number of features.
inline std::size_t feature_count(const grid_tensor::GridTensor& tensor) { return tensor.splits.size(); }

// Interval of x on `feature` (split points <= x, NaN in interval 0), capped at the last backbone
// value. A tensor missing the feature's lists or entries stops with an internal error.
std::size_t capped_interval(const grid_tensor::GridTensor& tensor, std::size_t feature, double x);

inline IntervalValues interval_values(const grid_tensor::GridTensor& tensor, std::size_t feature, double x) {
    const std::size_t k = capped_interval(tensor, feature, x);
    return {tensor.backbone_values[feature][k], tensor.tilt_values[feature][k]};
}

// e^t * b and e^-t * b of an interval.
struct IntervalFactors {
    double plus;
    double minus;
};

// The factors of every interval of a tensor, each formed once, so that a scan
// over many rows costs one interval lookup per value instead of two exponentials. The results
// are the same bits as forming the factors at every lookup.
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

}  // namespace vrn::interpretation
