#pragma once
// Candidate ranges: per column the disjoint ascending runs of sorted positions at which a split
// may still be made, and their counts.
#include <cstdint>
#include <vector>

#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"

namespace vrn::grid_tensor {

// Fresh ranges and counts for every column from the current gains. Stops with
// "Statistics are not initialized yet!" before init_statistics. A min_interval_samples of 0
// acts as 1: every cut keeps at least one sample on each side.
GridTensorState candidate_ranges(GridTensorState state, const SplitStrategyParams& params);

// Trims range split.index of column split.column by the window of positions closer than
// min_interval_samples to split.position; other ranges and columns are left alone.
GridTensorState update_candidate_ranges(GridTensorState state, const SplitStrategyParams& params,
                                        const Split& split);

// The parts of `range` outside `window` (0, 1 or 2 ranges, left piece first).
std::vector<CandidateRange> subtract_window(CandidateRange range, CandidateRange window);

// Ascending indices of the columns whose count is not zero.
std::vector<std::uint64_t> eligible_columns(const std::vector<std::uint64_t>& counts);

struct CandidatePosition {
    std::uint64_t position = 0;
    std::uint64_t range_index = 0;
};

// The position that abstract index k of column j stands for. Stops with
// "Invalid abstract index: {k}" beyond the column's count, and with an index error for a
// column that does not exist.
CandidatePosition abstract_index_to_position(const std::vector<std::vector<CandidateRange>>& runs,
                                             std::uint64_t column, std::uint64_t k);

}  // namespace vrn::grid_tensor
