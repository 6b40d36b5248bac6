#include "stage_predictor/interval_factors.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/internal_error.hpp"

namespace vrn::stage_predictor {

std::size_t count_at_or_below(const std::vector<double>& s, double x) {
    if (s.empty()) return 0;
    std::size_t base = 0;
    std::size_t size = s.size();
    while (size > 1) {
        const std::size_t half = size / 2;
        const std::size_t mid = base + half;
        if (x >= s[mid]) base = mid;
        size -= half;
    }
    return x >= s[base] ? base + 1 : base;
}

std::size_t capped_interval(const grid_tensor::GridTensor& tensor, std::size_t feature, double x) {
    if (feature >= tensor.splits.size() || feature >= tensor.backbone_values.size() ||
        feature >= tensor.tilt_values.size()) {
        internal_stop("index out of range: the grid tensor has no feature " + std::to_string(feature));
    }
    const std::size_t backbone = tensor.backbone_values[feature].size();
    if (backbone == 0) {
        internal_stop("index out of range: empty backbone list of feature " + std::to_string(feature));
    }
    const std::size_t k = std::min(count_at_or_below(tensor.splits[feature], x), backbone - 1);
    if (k >= tensor.tilt_values[feature].size()) {
        internal_stop("index out of range: tilt list of feature " + std::to_string(feature) + " has no entry " +
                      std::to_string(k));
    }
    return k;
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
