#pragma once
// Backbone and tilt of the interval that holds a value, as the stage evaluation finds them.
#include <cstddef>
#include <vector>

#include "grid_tensor.hpp"
#include "stage_predictor/interval_factors.hpp"

namespace vrn::interpretation {

struct IntervalValues {
    double backbone;
    double tilt;
};

// The number of split lists, which is what counts as the tensor's number of features.
inline std::size_t feature_count(const grid_tensor::GridTensor& tensor) { return tensor.splits.size(); }

using stage_predictor::capped_interval;
using stage_predictor::FactorTable;
using stage_predictor::IntervalFactors;

inline IntervalValues interval_values(const grid_tensor::GridTensor& tensor, std::size_t feature, double x) {
    const std::size_t k = capped_interval(tensor, feature, x);
    return {tensor.backbone_values[feature][k], tensor.tilt_values[feature][k]};
}

}  // namespace vrn::interpretation
