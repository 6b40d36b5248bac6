/*
 * Maps a value to the interval that holds it and precomputes, for each interval, the pair of
 * factors e^t * b and e^-t * b.
 */
#include "interpretation/interval_values.hpp"

#include <algorithm>
#include <cmath>

#include "platform/internal_error.hpp"

namespace vrn::interpretation {

std::size_t capped_interval(const grid_tensor::GridTensor& tensor, std::size_t feature, double x) {
    if (feature >= tensor.splits.size() || feature >= tensor.backbone_values.size() ||
        feature >= tensor.tilt_values.size()) {
        internal_stop("index out of range");
    }
    const std::size_t backbone = tensor.backbone_values[feature].size();
    if (backbone == 0) internal_stop("index out of range");
    // A value past the last split is capped to the last backbone interval; that index must then
    // also exist in the tilt list, or the call stops.
    const std::size_t k = std::min(grid_tensor::interval_index(tensor.splits[feature], x), backbone - 1);
    if (k >= tensor.tilt_values[feature].size()) internal_stop("index out of range");
    return k;
}

FactorTable::FactorTable(const grid_tensor::GridTensor& tensor)
    : tensor_(&tensor), factors_(feature_count(tensor)) {
    // Only entries a lookup can reach are formed; the lookup itself stops on a damaged tensor.
    const std::size_t formed = std::min({factors_.size(), tensor.backbone_values.size(), tensor.tilt_values.size()});
    for (std::size_t j = 0; j < formed; ++j) {
        const auto& b = tensor.backbone_values[j];
        const auto& t = tensor.tilt_values[j];
        const std::size_t n = std::min(b.size(), t.size());
        factors_[j].reserve(n);
        // For t = ln 2 and b = 3 the pair is (6, 1.5); with t = 0 both factors equal b.
        for (std::size_t k = 0; k < n; ++k) factors_[j].push_back({std::exp(t[k]) * b[k], std::exp(-t[k]) * b[k]});
    }
}

}  // namespace vrn::interpretation
