#include "interpretation/interval_values.hpp"

#include <algorithm>

#include "platform/internal_error.hpp"

namespace vrn::interpretation {

IntervalValues interval_values(const grid_tensor::GridTensor& tensor, std::size_t feature, double x) {
    if (feature >= tensor.splits.size() || feature >= tensor.backbone_values.size() ||
        feature >= tensor.tilt_values.size()) {
        internal_stop("index out of range");
    }
    const auto& backbone = tensor.backbone_values[feature];
    const auto& tilt = tensor.tilt_values[feature];
    if (backbone.empty()) internal_stop("index out of range");
    const std::size_t k = std::min(grid_tensor::interval_index(tensor.splits[feature], x), backbone.size() - 1);
    if (k >= tilt.size()) internal_stop("index out of range");
    return {backbone[k], tilt[k]};
}

}  // namespace vrn::interpretation
