#include "stage_predictor/fitter.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "grid_tensor/fit.hpp"
#include "logging/buffers.hpp"
#include "logging/context.hpp"
#include "logging/log.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor/aggregate_bagged.hpp"
#include "stage_predictor/worker_pool.hpp"

namespace vrn::stage_predictor {
namespace {

using grid_tensor::FitOutput;
using grid_tensor::GridTensor;
using logging::Level;

// Inputs every bag task reads and none changes, the per-thread fitting states and how the
// bags' events run their columns.
struct SharedInputs {
    const grid_tensor::GridTensorState& prepared;
    const grid_tensor::GridTensorParams& params;
    const grid_tensor::EventColumns& columns;
};

BagFitResult fit_tree_in_context(std::uint64_t tree_id, std::uint64_t seed, const SharedInputs& in,
                                 grid_tensor::GridTensorState& work) {
    return logging::with_tree_id(tree_id, [&] {
        Rng rng = Rng::seed_from_u64(seed);
        auto [fit, grid] = grid_tensor::fit_prepared(in.prepared, in.params, rng, work, in.columns);
        VRN_LOG(Level::Debug, kFitterTarget,
                fmt::format("Fitted tree grid, lambda+: {}, lambda-: {}, error: {}", fmt::debug(grid.lambda_plus),
                            fmt::debug(grid.lambda_minus), fmt::debug(fit.error)));
        logging::send_tree_training_error(fit.error, false);
        return BagFitResult{std::move(fit), tree_id, std::move(grid)};
    });
}

// The pool may run a bag task on the thread that waits for the bags (the calling thread, inside
// its epoch scope). Leaving the task's scopes resets the context to none, so the waiting thread's
// own context is put back afterwards; otherwise its later events would lose their epoch.
struct RestoreContextOnExit {
    std::optional<std::uint64_t> epoch = logging::current_epoch();
    std::optional<std::uint64_t> tree_id = logging::current_tree_id();
    ~RestoreContextOnExit() {
        logging::detail::set_epoch_context(epoch);
        logging::detail::set_tree_context(tree_id);
    }
};

BagFitResult fit_tree_with_epoch(std::uint64_t epoch, std::uint64_t tree_id, std::uint64_t seed, const SharedInputs& in,
                                 grid_tensor::GridTensorState& work) {
    return logging::with_epoch(epoch, [&] { return fit_tree_in_context(tree_id, seed, in, work); });
}

BagFitResult fit_tree_task(std::pair<std::uint64_t, std::uint64_t> tree_seed, std::optional<std::uint64_t> epoch,
                           const SharedInputs& in, grid_tensor::GridTensorState& work) {
    const RestoreContextOnExit restore;
    if (epoch) return fit_tree_with_epoch(*epoch, tree_seed.first, tree_seed.second, in, work);
    return fit_tree_in_context(tree_seed.first, tree_seed.second, in, work);
}

std::vector<BagFitResult> fit_bags(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& seeds,
                                   std::optional<std::uint64_t> epoch, const SharedInputs& in,
                                   std::vector<grid_tensor::GridTensorState>& bag_states) {
    // Each task fills its own slot, so the list comes back in input (tree) order.
    std::vector<BagFitResult> results(seeds.size());
    // As many bags at once as even rounds need (10 bags on 8 threads: 5 at a time, twice); the
    // threads left over run the running bags' column passes. Each taker of bags keeps one
    // fitting state, reused bag after bag.
    const std::size_t threads = std::max<std::size_t>(worker_count(), 1);
    const std::size_t rounds = (seeds.size() + threads - 1) / threads;
    const std::size_t at_once = rounds > 0 ? (seeds.size() + rounds - 1) / rounds : 1;
    if (bag_states.size() < at_once) bag_states.resize(at_once);
    for_each_index_in_pool_at_most(seeds.size(), at_once, [&](std::size_t i, std::size_t taker) {
        results[i] = fit_tree_task(seeds[i], epoch, in, bag_states[taker]);
    });
    std::stable_sort(results.begin(), results.end(),
                     [](const BagFitResult& a, const BagFitResult& b) { return a.tree_id < b.tree_id; });
    return results;
}

// The bags' tensors in tree order; each bag's FitOutput is dropped on the way.
std::vector<GridTensor> collect_bag_grids(std::vector<BagFitResult>&& results) {
    std::vector<GridTensor> grids;
    grids.reserve(results.size());
    for (BagFitResult& r : results) grids.push_back(std::move(r.grid));
    results.clear();
    return grids;
}

std::optional<double> mean(const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    double s = 0.0;
    for (double e : v) s = s + e;
    return s / static_cast<double>(v.size());
}

}  // namespace

double mean_square(const std::vector<double>& v, const char* what) {
    if (v.empty()) internal_stop(std::string("mean of ") + what + " over no rows has no value");
    double s = 0.0;
    for (double e : v) s = s + e * e;
    return s / static_cast<double>(v.size());
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> draw_tree_seeds(Rng& rng, std::uint64_t n_trees) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seeds;
    seeds.reserve(static_cast<std::size_t>(n_trees));
    for (std::uint64_t t = 0; t < n_trees; ++t) seeds.emplace_back(t, rng.next_u64());
    return seeds;
}

std::pair<FitOutput, StagePredictor> fit_stage_predictor(const MatrixView& x, const VectorView& y,
                                                         const grid_tensor::StagePredictorParams& params, Rng& rng) {
    StageWorkspace workspace;
    return fit_stage_predictor(x, y, params, rng, workspace);
}

std::pair<FitOutput, StagePredictor> fit_stage_predictor(const MatrixView& x, const VectorView& y,
                                                         const grid_tensor::StagePredictorParams& params, Rng& rng,
                                                         StageWorkspace& workspace) {
    const std::optional<std::uint64_t> epoch = logging::current_epoch();
    const auto seeds = draw_tree_seeds(rng, params.n_trees);
    // The bags differ only by their generators, which the set-up does not touch: one set-up
    // serves them all.
    // Its columns are independent, so they are set up side by side on the pool; each writes only
    // its own lists, so the result is the same on any number of threads.
    const grid_tensor::ColumnLoop on_pool = [](std::uint64_t count, const std::function<void(std::uint64_t)>& body) {
        for_each_index_in_pool(count, body);
    };
    if (!seeds.empty()) grid_tensor::prepare_fit(x, y, params.tg_params, workspace.sorted, workspace.prepared, on_pool);
    // A bag's events run their columns on the pool too, so threads left idle by the last bags
    // of a stage help those; each column pass writes only its column, whichever thread runs it.
    const grid_tensor::EventColumns columns{
        [](std::uint64_t count, const std::function<void(std::uint64_t)>& body) {
            for_each_index_in_pool_isolated(count, body);
        },
        [&workspace]() -> grid_tensor::DeltaScratch& { return workspace.column_scratch.local(); }};
    const SharedInputs in{workspace.prepared, params.tg_params, columns};
    std::vector<GridTensor> bags = collect_bag_grids(fit_bags(seeds, epoch, in, workspace.bag_states));

    const double trim_percentage = 1.0 - params.similarity_threshold;
    VRN_LOG(Level::Info, kFitterTarget,
            fmt::format("Using bagged two-tensor aggregation with similarity_threshold={}, trim_percentage={}",
                        fmt::plain(params.similarity_threshold), fmt::plain(trim_percentage)));
    GridTensor primary = aggregate_bagged(bags, x, trim_percentage);

    StagePredictor stage;
    stage.scaling_plus = primary.lambda_plus;
    stage.scaling_minus = primary.lambda_minus;
    stage.primary_grid_tensor = std::move(primary);
    stage.grid_tensors = std::move(bags);
    std::vector<std::uint64_t> indices(static_cast<std::size_t>(params.n_trees));
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    stage.candidate_indices = std::move(indices);
    stage.aggregation_method = params.aggregation_method;

    std::vector<double> preds = stage.predict(x);
    VRN_LOG(Level::Debug, kFitterTarget, fmt::format("Combined preds mean: {}", fmt::debug(mean(preds))));
    if (y.size != preds.size()) {
        internal_stop("target has " + std::to_string(y.size) + " values for " + std::to_string(preds.size()) + " rows");
    }
    std::vector<double> residuals(preds.size());
    for (std::size_t i = 0; i < preds.size(); ++i) residuals[i] = y[i] - preds[i];
    const double error = mean_square(residuals, "squared residuals");
    VRN_LOG(Level::Info, kFitterTarget,
            fmt::format("Combined tree grid error: {}, lambda+: {}, lambda-: {}", fmt::debug(error),
                        fmt::debug(stage.primary_grid_tensor.lambda_plus),
                        fmt::debug(stage.primary_grid_tensor.lambda_minus)));
    logging::send_epoch_training_error(error, false);
    return {FitOutput{std::move(residuals), std::move(preds), error}, std::move(stage)};
}

}  // namespace vrn::stage_predictor
