#pragma once
// The interval rule of component evaluation and the two component factors of every interval,
// formed once per tensor so that a scan over many rows costs one lookup per value instead of
// two exponentials. The factors are the same bits as forming e^t * b and e^-t * b at every lookup.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "grid_tensor.hpp"

namespace vrn::stage_predictor {

// Stops of the lookup below, kept out of line.
[[noreturn]] void missing_feature(std::size_t feature);
[[noreturn]] void empty_backbone(std::size_t feature);
[[noreturn]] void missing_tilt(std::size_t feature, std::size_t k);

// Number of split points <= x by bisection; an unordered comparison (NaN) never moves right,
// so NaN lands in interval 0.
inline std::size_t count_at_or_below(const std::vector<double>& s, double x) {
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

// Interval of x on `feature`, capped at the feature's last backbone value. A tensor missing the
// feature's lists, or the tilt entry at that interval, stops with an internal error.
inline std::size_t capped_interval(const grid_tensor::GridTensor& tensor, std::size_t feature, double x) {
    if (feature >= tensor.splits.size() || feature >= tensor.backbone_values.size() ||
        feature >= tensor.tilt_values.size()) {
        missing_feature(feature);
    }
    const std::size_t backbone = tensor.backbone_values[feature].size();
    if (backbone == 0) {
        empty_backbone(feature);
    }
    const std::size_t k = std::min(count_at_or_below(tensor.splits[feature], x), backbone - 1);
    if (k >= tensor.tilt_values[feature].size()) {
        missing_tilt(feature, k);
    }
    return k;
}

using grid_tensor::IntervalFactors;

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
