#pragma once
// The whole mutable state of one grid-tensor fit. Its per-sample and per-position lists are
// allocated once at their final length (the event work lists on first use) and the state is moved
// by value from step to step; it is copied only through copy_state, into the storage the target
// holds, never implicitly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "grid_tensor/state_event.hpp"
#include "logging/records.hpp"
#include "platform/array.hpp"

namespace vrn::grid_tensor {

// Five weighted products summed over a set of samples: w f^2, w g^2, w f g, w f r, w g r
// (f = f_plus, g = f_minus, r = stats_residual, w = loss weight).
struct StatSums {
    double ff = 0.0;
    double gg = 0.0;
    double fg = 0.0;
    double fr = 0.0;
    double gr = 0.0;
};

// Component by component, in the order ff, gg, fg, fr, gr. Inline: they sit in the hottest
// loops of every event.
inline StatSums operator+(const StatSums& a, const StatSums& b) {
    return {a.ff + b.ff, a.gg + b.gg, a.fg + b.fg, a.fr + b.fr, a.gr + b.gr};
}

inline StatSums operator-(const StatSums& a, const StatSums& b) {
    return {a.ff - b.ff, a.gg - b.gg, a.fg - b.fg, a.fr - b.fr, a.gr - b.gr};
}

inline StatSums& operator+=(StatSums& a, const StatSums& b) {
    a = a + b;
    return a;
}

struct IntervalTotals {
    StatSums sums{};
    std::uint64_t count = 0;
};

// (start, length) of a run of sorted positions still open to splitting; never empty when stored.
struct CandidateRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const CandidateRange&) const = default;
};

// Per column the lowest and highest sorted position (inclusive) holding a sample an event moved.
struct AffectedRegion {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::uint64_t column = 0;
};

// Each column's samples by value (stable, so ties keep row order) and the inverse: where each
// sample stands. They depend on x alone and never change during a fit, so every state over the
// same x may share one copy.
struct SortedColumns {
    std::vector<std::vector<std::uint64_t>> order;  // sample indices by value
    std::vector<std::vector<std::uint64_t>> rank;   // inverse of order
    // The view they were sorted from: another x of the same shape must not pass for it.
    MatrixView source{};
};

// Runs body(c) for every column c < count, in any order and possibly several at once; each call
// writes only its own column's lists. serial_columns runs them one after another.
using ColumnLoop = std::function<void(std::uint64_t count, const std::function<void(std::uint64_t)>& body)>;
void serial_columns(std::uint64_t count, const std::function<void(std::uint64_t)>& body);

// body(lo, hi) for consecutive stretches [lo, hi) that together cover [0, n), run through
// `loop` as several stretches when n is large, else (or with an empty loop) as one.
void for_stretches(const ColumnLoop& loop, std::uint64_t n,
                   const std::function<void(std::uint64_t, std::uint64_t)>& body);

// Sorts every column of x. Stops with an internal error naming the column and row of the first
// NaN (only when a column has two or more values, so that there is a comparison).
SortedColumns sort_columns(const MatrixView& x, const ColumnLoop& loop = serial_columns);

// Whether `sorted` was made by sort_columns for this very view of x: the same data pointer,
// shape and strides, and an order and a rank of x.rows samples for each of its columns. (A
// buffer rewritten in place keeps its identity; the caller keeps x unchanged meanwhile.)
bool holds_sorted_columns(const SortedColumns& sorted, const MatrixView& x);

// Which samples an event moves, one flag per sample (see moved_flags).
using MovedFlags = std::vector<std::uint8_t>;

// One column pass's work space for the delta updates, all zero between passes: a binned
// column's per-bin sums over its window and an unbinned column's delta marks over its window.
// Grown to the widest window met and kept, so a reused one allocates nothing.
struct DeltaScratch {
    std::vector<StatSums> window;
    std::vector<std::uint64_t> marks;
};

// How an event's per-column work runs. `loop` runs the columns, possibly several at once, and
// `scratch` gives the work space of the thread it is called on, which no other pass uses
// meanwhile. Both empty: one column after another with the state's own work space.
struct EventColumns {
    ColumnLoop loop;
    std::function<DeltaScratch&()> scratch;
};

struct RefinementStats {
    // prefix[c][l]: sums over sorted positions 0..l of column c; empty for a binned column.
    std::vector<std::vector<StatSums>> prefix;
    // Each sample's own products, so an update needs only the new values to form its deltas.
    std::vector<double> sample_ff;
    std::vector<double> sample_gg;
    std::vector<double> sample_fg;
    std::vector<double> sample_fr;
    std::vector<double> sample_gr;
    std::vector<std::vector<IntervalTotals>> interval_totals;  // one per interval
    std::vector<std::vector<UpdatePair>> left_pairs;           // n per column
    std::vector<std::vector<UpdatePair>> right_pairs;          // n per column
    std::vector<std::vector<UpdatePair>> resplit_left_pairs;   // one per split point
    std::vector<std::vector<UpdatePair>> resplit_right_pairs;  // one per split point
    std::vector<std::vector<double>> gains;                    // n per column; NaN: no cut
    std::vector<std::vector<double>> resplit_gains;            // one per split point
    // Never null; no lists, or empty ones per column, until the statistics are set up.
    std::shared_ptr<const SortedColumns> sorted = std::make_shared<const SortedColumns>();
    std::vector<std::vector<std::uint64_t>> bin_starts;        // binned columns only
    std::vector<std::vector<StatSums>> bin_prefix;             // one per bin
    bool initialized = false;
    // Pair for joining the intervals beside split point J (a Merge), one per split point and
    // kept aligned like the resplit lists: the reducer inserts (NaN, NaN) on a Split and removes
    // entry J on a Merge; recompute_gains fills it from the joined interval's totals.
    std::vector<std::vector<UpdatePair>> merge_pairs;
    // Work space of the delta updates, allocated once rather than by every event, all zero
    // between events: each moved sample's delta at its sample index + 1 after a zero entry
    // (n + 1), read by every column's pass.
    std::vector<StatSums> delta_scratch;
    // The column passes' own work space when they run one after another; grown on first use.
    DeltaScratch scratch;
    // Lists each event fills afresh, kept so that their storage serves event after event: the
    // event's moved_flags (the reducer holds them during the event) and one mark per column.
    MovedFlags moved;
    std::vector<std::uint8_t> column_marks;

    RefinementStats() = default;
    RefinementStats(std::uint64_t n_samples, std::uint64_t n_columns);
    // The same contents as a fresh RefinementStats(n_samples, n_columns), in the storage held.
    void reset(std::uint64_t n_samples, std::uint64_t n_columns);
};

struct GridTensorState {
    std::optional<logging::FitLogBuffer> fit_log;
    std::optional<StateEvent> last_event;
    std::vector<std::vector<CandidateRange>> candidate_runs;
    std::vector<std::uint64_t> candidate_counts;
    bool resplits_enabled = true;
    std::vector<std::vector<double>> backbone;
    std::vector<std::vector<double>> tilt;
    std::vector<std::vector<std::uint64_t>> split_positions;
    RefinementStats stats;
    std::vector<double> f_plus;
    std::vector<double> f_minus;
    std::vector<double> prediction;
    std::vector<double> stats_residual;
    std::vector<double> scaled_prediction;
    std::vector<double> residual;
    MatrixView x{};
    VectorView y{};
    double scale = 1.0;
    double lambda_plus = 1e-10;
    double lambda_minus = 1e-10;
    double error = -0.0;
    std::uint64_t n_samples = 0;
    std::uint64_t n_columns = 0;
    std::uint64_t net_split_count = 0;
    std::uint64_t split_count = 0;
    std::uint64_t resplit_count = 0;
    std::uint64_t merge_count = 0;
    std::uint64_t resplits_in_a_row = 0;
    std::uint64_t iteration = 0;
    bool terminated = false;

    GridTensorState() = default;
    // Stops with an internal error when y does not hold one value per row of x.
    GridTensorState(const MatrixView& x, const VectorView& y);
    // The same contents as a fresh GridTensorState(x, y), in the storage this state holds.
    void reset(const MatrixView& x, const VectorView& y);

    GridTensorState(GridTensorState&&) = default;
    GridTensorState& operator=(GridTensorState&&) = default;
    GridTensorState(const GridTensorState&) = delete;

private:
    // Member by member, each list copied into the storage it already has; reached only through
    // copy_state, so that no copy is ever made by accident.
    GridTensorState& operator=(const GridTensorState&) = default;
    friend void copy_state(const GridTensorState& from, GridTensorState& to);
};

// Copies `from` into `to`, element for element, keeping the storage `to` already holds: a state
// reused this way faults in no fresh pages. The only way to copy a state, and never implicit.
void copy_state(const GridTensorState& from, GridTensorState& to);

// Derives sample i's prediction, scaled prediction, residual and statistics residual from its
// two components, in this order.
inline void set_sample_components(GridTensorState& state, std::uint64_t i) {
    state.prediction[i] = state.f_plus[i] - state.f_minus[i];
    state.scaled_prediction[i] = state.prediction[i];
    state.residual[i] = state.y[i] - state.scaled_prediction[i];
    state.stats_residual[i] = state.residual[i];
}

// Sum of squared residuals in sample order, from -0.0.
inline double residual_square_sum(const std::vector<double>& residual) {
    double error = -0.0;
    for (double r : residual) error = error + r * r;
    return error;
}

// One-part mode: lambda_minus <= 1e-10 (NaN counts as <=) and every tilt has |t| < 1e-10
// (a NaN tilt does not). Only f+ is refined then.
bool is_one_part_mode(const GridTensorState& state);

// An event moving at least 1 / kManyMoved of the samples moves many: it then takes its samples'
// own lists in sample order, where they stream, and scans each other column in from its ends.
// Eight doubles fill a 64-byte line: at one moved in eight most lines hold one, so streaming reads few extra.
inline constexpr std::uint64_t kManyMoved = 8;
inline bool many_moved(std::uint64_t moved, std::uint64_t n) { return moved * kManyMoved >= n; }

// Sets `flags` (its storage reused) to one flag per sample (as many as column c has positions)
// for an event moving the samples at sorted positions [start, end) of column c: 1 before
// position `split`, 2 from it on, 0 for a sample that did not move.
void moved_flags(const GridTensorState& state, std::uint64_t c, std::uint64_t start, std::uint64_t split,
                 std::uint64_t end, MovedFlags& flags);

// The event's moved_flags for the samples at sorted positions [start, end) of column c: `given`
// when the caller formed them, else formed here into `own`; a list of another length than
// column c's positions stops with an internal error.
const MovedFlags& event_flags(const GridTensorState& state, std::uint64_t c, std::uint64_t start, std::uint64_t end,
                              const MovedFlags* given, MovedFlags& own);

// Regions of the samples at sorted positions [start, end) of column c: c's own region first
// (start, end - 1), then, when start < end, one per other column in ascending order spanning
// the ranks of those samples there. Needs start <= end and end >= 1. The other columns' scans
// run through `loop`; `moved`, when given, holds the event's moved_flags.
std::vector<AffectedRegion> scan_affected_regions(const GridTensorState& state, std::uint64_t c,
                                                  std::uint64_t start, std::uint64_t end,
                                                  const ColumnLoop& loop = serial_columns,
                                                  const MovedFlags* moved = nullptr);

}  // namespace vrn::grid_tensor
