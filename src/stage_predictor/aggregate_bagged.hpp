#pragma once
// Combines the bags of one stage into its primary grid tensor: union grid, per-interval sample
// counts, normalisation, choice of bags (all, or those nearest the medoid), equal-weight
// geometric means of the two components, identification.
#include <vector>

#include "grid_tensor.hpp"
#include "platform/array.hpp"
#include "stage_predictor/medoid.hpp"

namespace vrn::stage_predictor {

grid_tensor::GridTensor aggregate_bagged(const std::vector<grid_tensor::GridTensor>& bags, const MatrixView& x,
                                         double trim_percentage);

// Rows of x per union interval of every feature, by one merge of the sorted column against the
// union split points of the first bag.
Counts count_interval_samples(const grid_tensor::GridTensor& union_bag, const MatrixView& x);

// Centres each feature's log backbone and its tilt on their count-weighted means, in place.
void normalise_bag(grid_tensor::GridTensor& bag, const Counts& counts);

}  // namespace vrn::stage_predictor
