#pragma once
// How far ahead the column passes and the region scan prefetch their scattered reads.
#include <cstdint>

namespace vrn::grid_tensor {

// Enough loop turns to cover a miss to memory, few enough that the lines are still in cache when used.
inline constexpr std::uint64_t kFetchAhead = 16;

}  // namespace vrn::grid_tensor
