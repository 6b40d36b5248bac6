#pragma once
// The only place where a fit in progress changes shape: applies one event to the fitting state,
// keeps the statistics, gains and candidate ranges in step incrementally, and records the event.
#include "grid_tensor/params.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/state.hpp"
#include "grid_tensor/state_event.hpp"

namespace vrn::grid_tensor {

inline constexpr const char* kReducerTarget = "vrn::grid_tensor::reducer";

// Any of the six kinds; a Batch applies its events in order. The statistics' per-column work
// runs through `columns`.
GridTensorState apply_event(GridTensorState state, StateEvent event, const RefinementStrategy& loss,
                            const SplitStrategyParams& split_params, const EventColumns& columns = {});

// A Split, Merge or Resplit; any other kind stops with "internal error: entered unreachable code".
GridTensorState apply_split_event(GridTensorState state, StateEvent event, const RefinementStrategy& loss,
                                  const SplitStrategyParams& split_params, const EventColumns& columns = {});

// Multiplier of an update offset: 1 + u clamped to [0.05, 20] (NaN stays NaN).
double pair_multiplier(double u);

// New (backbone, tilt) of an interval with old values (b, t) under update pair u.
struct IntervalValues {
    double backbone = 1.0;
    double tilt = 0.0;
};
IntervalValues apply_update_pair(IntervalValues old, UpdatePair u, bool one_part);

}  // namespace vrn::grid_tensor
