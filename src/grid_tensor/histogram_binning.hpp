#pragma once
// Optional coarsening of a fit's cut positions: each column's sorted order is cut into at most
// max_bins bins at quantile positions; only bin boundaries stay open to splitting and the
// column's running sums are then kept per bin.
#include <cstdint>
#include <optional>
#include <vector>

#include "grid_tensor/state.hpp"

namespace vrn::grid_tensor {

// Boundary positions (ascending, strictly increasing) of one column: `values` in sorted order.
// At most k - 1 of them with k = min(n, max_bins); a quantile falling between equal values gives
// way to the next quantile, which is then used up.
std::vector<std::uint64_t> bin_boundaries(const std::vector<double>& sorted_values, std::uint64_t max_bins);

// Returns the state unchanged when max_bins is absent or below 2.
GridTensorState build_histogram_bins(GridTensorState state, std::optional<std::uint16_t> max_bins);

}  // namespace vrn::grid_tensor
