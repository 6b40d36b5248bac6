#pragma once
// Bounds-checked element access for the per-feature lists of grid tensors: a list that lacks an
// entry is a broken invariant of the caller's data and ends the operation with an internal stop.
#include <cstddef>
#include <string>
#include <vector>

#include "grid_tensor.hpp"
#include "platform/internal_error.hpp"

namespace vrn::stage_predictor {

template <class T>
const T& checked_at(const std::vector<T>& v, std::size_t i, const char* what) {
    if (i >= v.size()) {
        internal_stop(std::string("index out of range: ") + what + " has " + std::to_string(v.size()) +
                      " entries, index " + std::to_string(i));
    }
    return v[i];
}

// Calls visit(f, b, t) for every backbone value of every feature with the tilt at the same
// position, features and positions ascending; a tilt list lacking the entry stops.
template <class Visit>
void for_each_interval(const grid_tensor::GridTensor& bag, Visit&& visit) {
    for (std::size_t f = 0; f < bag.backbone_values.size(); ++f) {
        const auto& b = bag.backbone_values[f];
        const auto& t = checked_at(bag.tilt_values, f, "tilt lists");
        for (std::size_t k = 0; k < b.size(); ++k) visit(f, b[k], checked_at(t, k, "tilt values"));
    }
}

}  // namespace vrn::stage_predictor
