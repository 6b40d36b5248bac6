#pragma once
// The entry to a grid-tensor fit, whole or in its two halves: the set-up, which the generator
// does not touch, and the iterations from a copy of it (the bags of one stage share one set-up).
#include <memory>
#include <utility>

#include "grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"
#include "platform/array.hpp"
#include "platform/rng.hpp"

namespace vrn::grid_tensor {

// Fits one tensor to x (one row per sample) and y. Stops with an internal error when y's length
// differs from x's rows or x has no rows.
std::pair<FitOutput, GridTensor> fit_grid_tensor(const MatrixView& x, const VectorView& y,
                                                 const GridTensorParams& params, Rng& rng);

// Sets `state` (its storage reused) to where every fit of x, y and params begins its first
// iteration: statistics, bins and candidate ranges. `sorted` holds sort_columns(x) or is empty,
// in which case x is sorted here, after the shape checks, and handed back for later fits of the
// same x. The per-column work runs through `loop`. Stops as fit_grid_tensor does, and with an
// internal error when `sorted` was made for another x (see holds_sorted_columns).
void prepare_fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                 std::shared_ptr<const SortedColumns>& sorted, GridTensorState& state,
                 const ColumnLoop& loop = serial_columns);

// fit_grid_tensor from a prepared state: `work` (its storage reused) receives a copy of
// `prepared` and runs the iterations, each event's per-column work through `columns`; the
// result is the same as fit_grid_tensor's.
std::pair<FitOutput, GridTensor> fit_prepared(const GridTensorState& prepared, const GridTensorParams& params,
                                              Rng& rng, GridTensorState& work, const EventColumns& columns = {});

}  // namespace vrn::grid_tensor
