#pragma once
// Individual conditional expectation curves: every observation evaluated with one feature
// replaced by each value of a range, every stage's scaled f+ part and negated scaled f- part apart.
#include <cstdint>

#include "interpretation/result.hpp"
#include "platform/array.hpp"
#include "stage_predictor.hpp"

namespace vrn::interpretation {

// Array of shape (n_obs, n_range, 2*S). Only the column count of `data_x` is used; column
// `feature_index` of the observations is never read.
Result<DenseArray> ice_curves(const stage_predictor::Model& model, const MatrixView& observations,
                              std::uint64_t feature_index, const VectorView& x_range, const MatrixView& data_x);

}  // namespace vrn::interpretation
