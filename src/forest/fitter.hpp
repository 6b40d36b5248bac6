#pragma once
// The boosted fit over epochs.
#include <utility>

#include "grid_tensor/params.hpp"
#include "platform/array.hpp"
#include "stage_predictor.hpp"

namespace vrn::forest {

std::pair<stage_predictor::Model, grid_tensor::FitOutput> fit_boosted(const MatrixView& x, const VectorView& y,
                                                                      const grid_tensor::VRNBoostedParams& params);

}  // namespace vrn::forest
