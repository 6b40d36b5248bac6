#pragma once
// Backbone and tilt of the interval that holds a value, as the stage evaluation finds them.
#include <cstddef>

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
IntervalValues interval_values(const grid_tensor::GridTensor& tensor, std::size_t feature, double x);

}  // namespace vrn::interpretation
