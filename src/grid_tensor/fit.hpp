#pragma once
// The only entry to a grid-tensor fit.
#include <utility>

#include "grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "platform/array.hpp"
#include "platform/rng.hpp"

namespace vrn::grid_tensor {

// Fits one tensor to x (one row per sample) and y. Stops with an internal error when y's length
// differs from x's rows or x has no rows.
std::pair<FitOutput, GridTensor> fit_grid_tensor(const MatrixView& x, const VectorView& y,
                                                 const GridTensorParams& params, Rng& rng);

}  // namespace vrn::grid_tensor
