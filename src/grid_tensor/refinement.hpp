#pragma once
// Refinement statistics: per-sample weighted products and their running sums along every
// column's sorted order, kept current by deltas after each event, and the gains read from them.
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "grid_tensor/params.hpp"
#include "grid_tensor/state.hpp"

namespace vrn::grid_tensor {

// The loss record of a fit: the refinement parameters plus delta, the Huber threshold, read
// only when kind is Huber. prior_sample_size and update_clamp are carried, never read.
struct RefinementStrategy : RefinementStrategyParams {
    double delta = 1.345;
};

RefinementStrategy refinement_strategy(const RefinementStrategyParams& params);

// w = 1 for L2; for Huber 1 when delta >= |r|, else delta / |r| (NaN for a NaN residual).
double loss_weight(const RefinementStrategy& loss, double residual);

// Multipliers, components, sorted orders, prefix sums and every gain of a fresh state. The state's
// sorted columns are used when they were made for its x (see holds_sorted_columns), else x is
// sorted here, which stops with an internal error naming the column when a column of x holds a
// NaN. The columns' parts run through `loop`.
GridTensorState init_statistics(const RefinementStrategy& loss, GridTensorState state,
                                const ColumnLoop& loop = serial_columns);

// The samples at sorted positions [start, end) of `column` changed (their components and
// residuals are already updated). ranges: one (lo, hi) per column; lo > hi means untouched.
GridTensorState update_statistics(const RefinementStrategy& loss, GridTensorState state, std::uint64_t column,
                                  std::uint64_t start, std::uint64_t end,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

// The reducer's single entry after a Split or Resplit: update_statistics, then recompute_gains.
// With regions of distinct columns, each column's deltas and gains run together through
// `columns` (the result is the same however they run). `moved`, when given, holds the event's
// moved_flags.
GridTensorState refine_after_event(GridTensorState state, std::uint64_t column, std::uint64_t start,
                                   std::uint64_t end, const std::vector<AffectedRegion>& regions,
                                   const RefinementStrategy& loss, const EventColumns& columns = {},
                                   const MovedFlags* moved = nullptr);

struct PairUpdate {
    double u_plus = 0.0;
    double u_minus = 0.0;
    double gain = 0.0;
};

// Maximiser of the penalised 2x2 objective of one part (a = ff, b = gg, c = -fg, d = fr,
// e = -gr), each offset clamped to [lo, hi] - 1. A system singular to rounding is solved along the
// one direction it determines. A failed solve gives the pair (0, 0) and the objective there: 0 for
// finite sums (its sign follows the terms), NaN when a sum is not finite.
PairUpdate solve_pair_update(double a, double b, double c, double d, double e, double alpha, double tilt_tau,
                             double tilt_rho, double lo, double hi);

// Scores sorted position i of column c from the left part's sums and the whole interval's sums.
// A position already NaN stays NaN (its pairs become (NaN, NaN)).
void candidate_gain(const RefinementStrategy& loss, bool one_part, RefinementStats& stats, std::uint64_t c,
                    std::uint64_t i, const StatSums& left, const StatSums& total);

// Rescores every position of column c inside the intervals overlapping sorted positions lo..hi
// (hi = n: every interval). lo or hi beyond n stops with an index error.
GridTensorState interval_gains(const RefinementStrategy& loss, GridTensorState state, std::uint64_t c,
                               std::uint64_t lo, std::uint64_t hi);

// Per region: interval gains, interval totals and resplit gains (and merge pairs) of its column.
GridTensorState recompute_gains(const RefinementStrategy& loss, GridTensorState state,
                                const std::vector<AffectedRegion>& regions);

}  // namespace vrn::grid_tensor
