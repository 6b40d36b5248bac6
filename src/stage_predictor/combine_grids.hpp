#pragma once
// Re-expresses several grid tensors on the union of their split points, per feature.
#include <vector>

#include "grid_tensor.hpp"

namespace vrn::stage_predictor {

inline constexpr const char* kCombineGridsTarget = "vrn::stage_predictor::combine_grids";

// One output tensor per input, in input order, all sharing the union splits and intervals;
// values copied from each input's enclosing interval, counts zero, scaling 1, lambdas kept.
std::vector<grid_tensor::GridTensor> combine_grids(const std::vector<grid_tensor::GridTensor>& tensors);

// The union split points of a gathered list: sorted, near-duplicates (< 1e-12 from the last
// retained point) dropped. Stops on a NaN.
std::vector<double> union_split_points(std::vector<double> points);

}  // namespace vrn::stage_predictor
