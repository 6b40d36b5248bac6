#pragma once
// Values at chosen positions of a list's stable ascending order, NaN last, found by selection
// instead of a full sort. Equal values keep their list order as a stable sort would, so a zero
// comes out with the sign the sort would put there and a NaN with its own bits.
#include <cstdint>
#include <span>
#include <vector>

namespace vrn::grid_tensor {

// `positions` ascending, distinct and below values.size(); one value per position.
std::vector<double> sorted_values_at(std::span<const double> values, std::span<const std::uint64_t> positions);

}  // namespace vrn::grid_tensor
