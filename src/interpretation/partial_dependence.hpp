#pragma once
// Partial dependence of the boosted model, stage by stage, split into the stage's scaled f+ part
// and its scaled, negated f- part. Every stage is a product of per-feature factors, so averaging
// over the free features reduces to one constant per stage and component.
#include <cstdint>
#include <utility>
#include <vector>

#include "interpretation/result.hpp"
#include "platform/array.hpp"
#include "stage_predictor.hpp"

namespace vrn::interpretation {

struct PartialDependence {
    // (C+, C-) per stage, in model order.
    std::vector<std::pair<double, double>> constants;
    // Shape (n_obs, 2*S): column 2s the stage's f+ part, column 2s+1 its negated f- part.
    DenseArray values;
};

// Fixes the features `fixed_indices` at the rows of `fixed_values` (column m holds feature
// fixed_indices[m]) and averages the free features over the rows of `data_x`.
Result<PartialDependence> compute_partial_dependence_function(const stage_predictor::Model& model,
                                                              const std::vector<std::uint64_t>& fixed_indices,
                                                              const MatrixView& fixed_values,
                                                              const MatrixView& data_x);

// p zero-filled results with S-stage arrays of shape (n_obs, 2*S) and no constants yet.
std::vector<PartialDependence> first_order_pd_buffers(std::size_t p, std::size_t n_obs, std::size_t stages);

// The same for every single feature j (fixed set {j}, points in column j of `values_x`), the
// leave-one-out products formed from left and right products so no factor is divided out.
Result<std::vector<PartialDependence>> compute_first_order_partial_dependence_functions(
    const stage_predictor::Model& model, const MatrixView& values_x, const MatrixView& data_x);

}  // namespace vrn::interpretation
