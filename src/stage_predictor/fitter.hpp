#pragma once
// One stage of the boosted model: n_trees bags fitted in parallel on the worker pool, each with
// its own generator seeded from one draw of the caller's generator, combined into the stage's
// primary grid tensor.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"
#include "platform/array.hpp"
#include "platform/rng.hpp"
#include "stage_predictor.hpp"

namespace vrn::stage_predictor {

inline constexpr const char* kFitterTarget = "vrn::stage_predictor::fitter";

struct BagFitResult {
    grid_tensor::FitOutput fit;
    std::uint64_t tree_id = 0;
    grid_tensor::GridTensor grid;
};

// Mean of squares over the values in index order; over no rows it has no value, which stops
// with "mean of {what} over no rows has no value".
double mean_square(const std::vector<double>& v, const char* what);

// n_trees raw 64-bit draws in tree order, paired with 0, 1, 2, ...
std::vector<std::pair<std::uint64_t, std::uint64_t>> draw_tree_seeds(Rng& rng, std::uint64_t n_trees);

// What the stage fits of one feature matrix keep from stage to stage, so that no bag repeats
// another's work: x's sorted columns (x never changes during a boosted fit), the stage's prepared
// fitting state, which its bags copy, and one fitting state per taker of bags (as many bags run
// at once as even rounds over the pool need), reused bag after bag so that a bag faults in no
// fresh pages. A bag's events run their columns on the pool, each column pass with its thread's
// delta work space; a thread waiting for its bag's columns takes no other bag.
struct StageWorkspace {
    std::shared_ptr<const grid_tensor::SortedColumns> sorted;
    grid_tensor::GridTensorState prepared;
    std::vector<grid_tensor::GridTensorState> bag_states;
    tbb::enumerable_thread_specific<grid_tensor::DeltaScratch> column_scratch;
};

std::pair<grid_tensor::FitOutput, StagePredictor> fit_stage_predictor(const MatrixView& x, const VectorView& y,
                                                                      const grid_tensor::StagePredictorParams& params,
                                                                      Rng& rng);

// The same with storage kept by the caller; every call with one workspace must pass the same x
// (the same view of the same buffer): another stops with an internal error.
std::pair<grid_tensor::FitOutput, StagePredictor> fit_stage_predictor(const MatrixView& x, const VectorView& y,
                                                                      const grid_tensor::StagePredictorParams& params,
                                                                      Rng& rng, StageWorkspace& workspace);

}  // namespace vrn::stage_predictor
