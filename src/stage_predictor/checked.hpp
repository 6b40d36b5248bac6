#pragma once
// Visiting the per-feature lists of grid tensors with checked access: a list that lacks an entry
// is a broken invariant of the caller's data and ends the operation with an internal stop.
#include <cstddef>
#include <string>
#include <vector>

#include "grid_tensor.hpp"
#include "platform/checked_index.hpp"

namespace vrn::stage_predictor {

// Calls visit(f, b, t) for every backbone value of every feature with the tilt at the same
// position, features and positions ascending; a tilt list lacking the entry stops.
template <class Visit>
void for_each_interval(const grid_tensor::GridTensor& bag, Visit&& visit) {
    for (std::size_t f = 0; f < bag.backbone_values.size(); ++f) {
        const auto& b = bag.backbone_values[f];
        const auto& t = checked(bag.tilt_values, f, "tilt lists");
        for (std::size_t k = 0; k < b.size(); ++k) visit(f, b[k], checked(t, k, "tilt values"));
    }
}

}  // namespace vrn::stage_predictor
