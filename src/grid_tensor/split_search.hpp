#pragma once
// The per-iteration choice of a fit: a split picked by the configured strategy (kept only when
// its gain reaches min_split_loss) against the best resplit of an existing split point; the
// greater gain wins and equal gains go to the resplit.
#include <cstdint>
#include <optional>
#include <vector>

#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"
#include "grid_tensor/state_event.hpp"
#include "platform/rng.hpp"

namespace vrn::grid_tensor {

struct SplitCandidate {
    std::uint64_t column = 0;
    std::uint64_t position = 0;
    std::uint64_t range_index = 0;
    double gain = 0.0;
};

// Best non-NaN gain over every candidate position (columns ascending, ranges in list order,
// positions ascending); a later candidate wins only with a strictly greater gain.
std::optional<SplitCandidate> best_split(const std::vector<std::vector<CandidateRange>>& runs,
                                         const std::vector<std::vector<double>>& gains);

// The strategy's candidate before the acceptance test; makes all of the strategy's draws.
std::optional<SplitCandidate> strategy_candidate(const SplitStrategyParams& params, const GridTensorState& state,
                                                 Rng& rng);

// Best resplit of an existing split point, skipping the point the last split or resplit made or
// moved; none once more than four resplits came in a row.
std::optional<Resplit> best_resplit(const GridTensorState& state);

// The next event of the fit, or none when neither a split nor a resplit is possible.
std::optional<StateEvent> choose_event(const SplitStrategyParams& params, const GridTensorState& state, Rng& rng);

}  // namespace vrn::grid_tensor
