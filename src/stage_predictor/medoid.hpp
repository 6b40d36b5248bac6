#pragma once
// Trimming of a stage's bags around the medoid bag: bags described by the logarithms of their
// two components on the union grid, count-weighted distances between every pair computed on the
// worker pool, the bag with the smallest total distance as the medoid, the nearest kept.
#include <cstdint>
#include <utility>
#include <vector>

#include "grid_tensor.hpp"

namespace vrn::stage_predictor {

inline constexpr const char* kAggregateTarget = "vrn::stage_predictor::aggregate_bagged";

using Counts = std::vector<std::vector<std::uint64_t>>;
using Table = std::vector<std::vector<double>>;

struct LogComponents {
    Table lp;  // ln of b e^t per feature and interval, clamped
    Table lm;  // ln of b e^-t
};

struct Medoid {
    std::size_t position = 0;
    double row_sum = 0.0;
};

LogComponents log_components(const grid_tensor::GridTensor& bag);
// Counts as weights, a zero count weighing 1e-12.
Table distance_weights(const Counts& interval_counts);
double component_distance(const LogComponents& a, const LogComponents& b, const Table& weights);
// Symmetric n x n matrix with zero diagonal; each pair i < j computed once on the worker pool.
Table pairwise_distances(const std::vector<LogComponents>& bags, const Table& weights);
Medoid find_medoid(const Table& distances);
// min(n, ceil(trim_percentage * n)) with a saturating conversion (negative or NaN give 0).
std::uint64_t keep_count(double trim_percentage, std::size_t n);

// The positions of the keep_count bags nearest the medoid, nearest first; logs the choice and
// sends it as a combination-choice training event.
std::vector<std::size_t> select_bags_near_medoid(const std::vector<grid_tensor::GridTensor>& union_bags,
                                                 const Counts& interval_counts, double trim_percentage);

}  // namespace vrn::stage_predictor
