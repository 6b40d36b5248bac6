#include "stage_predictor/interval_factors.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/internal_error.hpp"

namespace vrn::stage_predictor {

void missing_feature(std::size_t feature) {
    internal_stop("index out of range: the grid tensor has no feature " + std::to_string(feature));
}

void empty_backbone(std::size_t feature) {
    internal_stop("index out of range: empty backbone list of feature " + std::to_string(feature));
}

void missing_tilt(std::size_t feature, std::size_t k) {
    internal_stop("index out of range: tilt list of feature " + std::to_string(feature) + " has no entry " +
                  std::to_string(k));
}

FactorTable::FactorTable(const grid_tensor::GridTensor& tensor)
    : tensor_(&tensor), factors_(tensor.splits.size()) {
    // Only entries a lookup can reach are formed; the lookup itself stops on a damaged tensor.
    const std::size_t formed = std::min({factors_.size(), tensor.backbone_values.size(), tensor.tilt_values.size()});
    for (std::size_t j = 0; j < formed; ++j) {
        const auto& b = tensor.backbone_values[j];
        const auto& t = tensor.tilt_values[j];
        const std::size_t n = std::min(b.size(), t.size());
        factors_[j].reserve(n);
        for (std::size_t k = 0; k < n; ++k) factors_[j].push_back({std::exp(t[k]) * b[k], std::exp(-t[k]) * b[k]});
    }
}

}  // namespace vrn::stage_predictor
