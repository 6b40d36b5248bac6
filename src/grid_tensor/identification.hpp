#pragma once
// Picks one representative of a factorisation that is only defined up to scale and shift:
// every feature's backbone gets a count-weighted root mean square of 1 and every feature's tilt
// a count-weighted mean of 0; the removed factors move into the two multipliers.
#include <cstdint>
#include <vector>

namespace vrn::grid_tensor {

// Changes backbone, tilt and both multipliers in place; counts weight the intervals. Stops with
// an internal error on the first feature that has no count list (earlier changes stay).
void identify(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
              const std::vector<std::vector<std::uint64_t>>& counts, double& lambda_plus,
              double& lambda_minus);

}  // namespace vrn::grid_tensor
