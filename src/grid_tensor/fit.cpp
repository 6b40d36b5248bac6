/*
 * Runs a grid-tensor fit in two stages. prepare_fit checks the shapes, sorts the columns or checks
 * a sort handed in, then builds statistics, histogram bins and candidate ranges in that order.
 * run_fit alternates choose_event and apply_event on the state until the split budget, the
 * iteration bound, a missing event or termination ends it, and buffers log records only while
 * logging is active. finalize_in_place turns each column's sorted split positions into split
 * values, interval counts and interval bounds, normalises the factors with identify and scores the
 * finished tensor on the training rows.
 */
#include "grid_tensor/fit.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/checked_index.hpp"
#include "grid_tensor/histogram_binning.hpp"
#include "grid_tensor/identification.hpp"
#include "grid_tensor/logging_helpers.hpp"
#include "grid_tensor/reducer.hpp"
#include "grid_tensor/refinement.hpp"
#include "grid_tensor/split_search.hpp"
#include "grid_tensor/splitting.hpp"
#include "grid_tensor/state.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {

std::pair<FitOutput, GridTensor> finalize_fit(GridTensorState state);

namespace {

constexpr const char* kFitTarget = "vrn::grid_tensor::fit";
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fit's per-column view of the finished split structure.
struct ColumnGrid {
    std::vector<double> splits;
    std::vector<std::uint64_t> counts;
    std::vector<std::pair<double, double>> intervals;
};

// Maps sorted position p of column j to its row through the column's order, checking both the
// position and the row before reading x.
double value_at(const GridTensorState& state, const std::vector<std::uint64_t>& order, std::uint64_t p,
                std::uint64_t j) {
    const std::uint64_t row = checked(order, p, "position");
    if (row >= state.x.rows) index_out_of_range("row", row, state.x.rows);
    return state.x(row, j);
}

// A split's value is the value at its sorted position, the first value right of the cut;
// interval_index puts a value equal to a split on the right, so predict puts that row on the same
// side.
std::vector<double> gather_split_values(const GridTensorState& state, std::uint64_t j) {
    const auto& order = state.stats.sorted->order[j];
    std::vector<double> out;
    out.reserve(state.split_positions[j].size());
    for (std::uint64_t p : state.split_positions[j]) out.push_back(value_at(state, order, p, j));
    return out;
}

// Interval sizes from ascending cut positions: positions {3,7} with n = 10 give {3,4,3}. Positions
// must be ascending and at most n, or the unsigned differences wrap.
std::vector<std::uint64_t> count_observations(const std::vector<std::uint64_t>& positions, std::uint64_t n) {
    std::vector<std::uint64_t> out;
    out.reserve(positions.size() + 1);
    std::uint64_t prev = 0;
    for (std::uint64_t p : positions) {
        out.push_back(p - prev);
        prev = p;
    }
    out.push_back(n - prev);
    return out;
}

std::vector<std::pair<double, double>> build_intervals(const GridTensorState& state, std::uint64_t j) {
    const auto& order = state.stats.sorted->order[j];
    const auto& p = state.split_positions[j];
    const std::uint64_t m = p.size();
    const std::uint64_t n = order.size();
    std::vector<std::pair<double, double>> out(m + 1);
    for (std::uint64_t k = 0; k <= m; ++k) {
        // A cut at position 0 or n has no row on one side, so that end stays open. Example:
        // positions {3,7}, n = 10 give (-inf, v3), (v3, v7), (v7, inf), where vp is the value at
        // sorted position p.
        out[k].first = (k == 0 || p[k - 1] == 0) ? -kInf : value_at(state, order, p[k - 1], j);
        out[k].second = (k == m || p[k] == n) ? kInf : value_at(state, order, p[k], j);
    }
    return out;
}

// The loop ends when net_split_count reaches n_iter, and that count need not grow each iteration;
// 3·n_iter bounds the attempts anyway (n_iter = 100 allows 300) and saturates instead of
// overflowing.
std::uint64_t iteration_limit(std::uint64_t n_iter) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return n_iter > max / 3 ? max : 3 * n_iter;
}

}  // namespace

namespace {

std::pair<FitOutput, GridTensor> finalize_in_place(GridTensorState& state) {
    const std::uint64_t rows = state.x.rows;
    // error is a mean over rows, so zero rows would divide by zero.
    if (rows == 0) internal_stop("finalize_fit: the mean squared residual of a fit without rows does not exist");
    GridTensor tensor;
    const std::uint64_t p = state.n_columns;
    tensor.splits.resize(p);
    tensor.observation_counts.resize(p);
    tensor.intervals.resize(p);
    for (std::uint64_t j = 0; j < p; ++j) {
        // These calls run only for their bounds tests: they stop on a missing column before the
        // helpers below index it.
        checked(state.stats.sorted->order, j, "column");
        checked(state.split_positions, j, "column");
        tensor.splits[j] = gather_split_values(state, j);
        tensor.observation_counts[j] =
            count_observations(state.split_positions[j], state.stats.sorted->order[j].size());
        tensor.intervals[j] = build_intervals(state, j);
    }
    // identify rescales backbone and tilt and moves the removed factors into the multipliers, so
    // the tensor built from them predicts as before apart from rounding and floors.
    identify(state.backbone, state.tilt, tensor.observation_counts, state.lambda_plus, state.lambda_minus);
    tensor.scaling = 1.0;
    // Moved, not copied: the state's factor lists are empty from here on, and only x and y are
    // read afterwards.
    tensor.backbone_values = std::move(state.backbone);
    tensor.tilt_values = std::move(state.tilt);
    tensor.lambda_plus = state.lambda_plus;
    tensor.lambda_minus = state.lambda_minus;

    FitOutput out;
    // The fitted values come from the returned tensor itself, so residuals and error describe
    // exactly what it predicts.
    out.y_hat = tensor.predict(state.x);
    out.residuals.resize(rows);
    double sum = 0.0;
    for (std::uint64_t i = 0; i < rows; ++i) {
        out.residuals[i] = state.y[i] - out.y_hat[i];
        sum = sum + out.residuals[i] * out.residuals[i];
    }
    out.error = sum / static_cast<double>(rows);
    return {std::move(out), std::move(tensor)};
}

// The iterations and the finish of a fit from its prepared state; the state's storage stays
// with the caller.
std::pair<FitOutput, GridTensor> run_fit(GridTensorState& state, const GridTensorParams& params, Rng& rng,
                                         const EventColumns& columns) {
    const RefinementStrategy loss = refinement_strategy(params.refinement_strategy_params);
    const SplitStrategyParams& split = params.split_strategy_params;
    if (logging::LoggingManager::is_active()) {
        state.fit_log = logging::FitLogBuffer{};
        state.fit_log->residuals = logging::LoggingManager::wants_residuals();
    }

    const std::uint64_t limit = iteration_limit(params.n_iter);
    for (std::uint64_t i = 0; i < limit; ++i) {
        state.iteration = i;
        if (state.net_split_count >= params.n_iter) break;
        std::optional<StateEvent> event = choose_event(split, state, rng);
        if (!event) {
            VRN_LOG(logging::Level::Debug, kFitTarget, "No further splits possible, stopping");
            break;
        }
        state = apply_event(std::move(state), std::move(*event), loss, split, columns);
        if (state.terminated) break;
        // The buffer is moved out and back because each recorder takes and returns it by value
        // while also reading state.
        if (state.fit_log) {
            auto log = std::move(state.fit_log);
            log = record_f_component_stats(std::move(log), state, i);
            log = record_component_states(std::move(log), state, i);
            state.fit_log = std::move(log);
        }
    }
    VRN_LOG(logging::Level::Debug, kFitTarget,
            fmt::format("Split/Resplit/Merge counts: {}/{}/{}", fmt::plain(state.split_count),
                        fmt::plain(state.resplit_count), fmt::plain(state.merge_count)));

    std::optional<logging::FitLogBuffer> fit_log = std::move(state.fit_log);
    // A moved-from optional still holds a value, so the reset is what leaves state.fit_log empty.
    state.fit_log.reset();
    const std::uint64_t iteration = state.iteration;
    auto result = finalize_in_place(state);
    emit_fit_logs(std::move(fit_log), result.second, iteration);
    return result;
}

}  // namespace

std::pair<FitOutput, GridTensor> finalize_fit(GridTensorState state) { return finalize_in_place(state); }

void prepare_fit(const MatrixView& x, const VectorView& y, const GridTensorParams& params,
                 std::shared_ptr<const SortedColumns>& sorted, GridTensorState& state, const ColumnLoop& loop) {
    if (y.size != x.rows) {
        internal_stop(fmt::format("fit_grid_tensor: y holds {} values but x has {} rows",
                                  fmt::plain(static_cast<std::uint64_t>(y.size)),
                                  fmt::plain(static_cast<std::uint64_t>(x.rows))));
    }
    if (x.rows == 0) internal_stop("fit_grid_tensor: x has no rows");

    const RefinementStrategy loss = refinement_strategy(params.refinement_strategy_params);
    // A sort handed in is reused only after holds_sorted_columns confirms that it matches x; a
    // fresh sort is stored back through `sorted` for later fits.
    if (!sorted) {
        sorted = std::make_shared<const SortedColumns>(sort_columns(x, loop));
    } else if (!holds_sorted_columns(*sorted, x)) {
        internal_stop("prepare_fit: the sorted columns were made for another x");
    }
    state.reset(x, y);
    state.stats.sorted = sorted;
    state = init_statistics(loss, std::move(state), loop);
    // Binning reads the prefix sums, gains and update pairs that init_statistics fills, so these
    // steps must run in this order.
    state = build_histogram_bins(std::move(state), params.max_bins);
    state = candidate_ranges(std::move(state), params.split_strategy_params);
}

std::pair<FitOutput, GridTensor> fit_prepared(const GridTensorState& prepared, const GridTensorParams& params,
                                              Rng& rng, GridTensorState& work, const EventColumns& columns) {
    copy_state(prepared, work);
    return run_fit(work, params, rng, columns);
}

std::pair<FitOutput, GridTensor> fit_grid_tensor(const MatrixView& x, const VectorView& y,
                                                 const GridTensorParams& params, Rng& rng) {
    GridTensorState state;
    std::shared_ptr<const SortedColumns> sorted;
    prepare_fit(x, y, params, sorted, state);
    return run_fit(state, params, rng, EventColumns{});
}

}  // namespace vrn::grid_tensor
