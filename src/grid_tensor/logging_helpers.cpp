/*
 * Turns fit state into training-event log records. split_event_record describes one split, resplit
 * or merge. component_state_record and component_state_blob pack a column's interval bounds and
 * displayed values b·cosh(t) as little-endian doubles. component_stats summarises f+ and f- with
 * extremes, mean, population standard deviation and interpolated quantiles. The recorders take an
 * optional buffer by value and return it, doing nothing when it is empty; emit_fit_logs adds the
 * finished tensor's columns and sends everything tagged with the current epoch and tree id.
 */
#include "grid_tensor/logging_helpers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <variant>

#include "grid_tensor/order_statistics.hpp"
#include "platform/checked_index.hpp"
#include "platform/saturate.hpp"
#include "logging/buffers.hpp"
#include "logging/context.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"

namespace vrn::grid_tensor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxCells = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Low byte first whatever the host byte order, 8 bytes per value: 1.0 becomes 00 00 00 00 00 00 F0
// 3F.
void append_le(logging::Bytes& out, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
}

logging::Bytes encode(const std::vector<double>& values) {
    logging::Bytes out;
    out.reserve(8 * values.size());
    for (double v : values) append_le(out, v);
    return out;
}

// Counts that would go negative become 0 instead of wrapping.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

// Value of column c at sorted position p: the threshold of a cut before p.
double value_at(const GridTensorState& state, std::uint64_t c, std::uint64_t p) {
    const auto& order = checked(state.stats.sorted->order, c, "column");
    const std::uint64_t row = checked(order, p, "position");
    if (row >= state.x.rows || c >= state.x.cols) index_out_of_range("row", row, state.x.rows);
    return state.x(row, c);
}

// The average of the interval's two component factors, the same value grid_values reports.
double displayed(const GridTensorState& state, std::uint64_t c, std::uint64_t k) {
    return checked(state.backbone[c], k, "interval") * std::cosh(checked(state.tilt[c], k, "interval"));
}

struct EventFields {
    logging::SplitAction action;
    std::uint64_t column;
    std::uint64_t position;
    std::uint64_t index;
    double gain;
};

// Copies the fields that all three event kinds share, so the record code below needs no per-kind
// branches.
EventFields fields_of(const StateEvent& event) {
    if (const auto* s = std::get_if<Split>(&event.kind)) {
        return {logging::SplitAction::Split, s->column, s->position, s->index, s->gain};
    }
    if (const auto* r = std::get_if<Resplit>(&event.kind)) {
        return {logging::SplitAction::Resplit, r->column, r->position, r->index, r->gain};
    }
    if (const auto* m = std::get_if<Merge>(&event.kind)) {
        return {logging::SplitAction::Merge, m->column, m->position, m->index, m->gain};
    }
    internal_stop("internal error: entered unreachable code");
}

void fill_context_columns(logging::ComponentStateRecord& rec, const std::vector<double>& backbone,
                          const std::vector<double>& tilt, double lambda_plus, double lambda_minus) {
    rec.backbone_data = encode(backbone);
    rec.tilt_data = encode(tilt);
    rec.lambda_plus = lambda_plus;
    rec.lambda_minus = lambda_minus;
}

// The sorted positions that the interpolated quantile at q reads, for n >= 2 values.
std::pair<std::uint64_t, std::uint64_t> quantile_positions(std::uint64_t n, double q) {
    const double x = q * static_cast<double>(n - 1);
    return {static_cast<std::uint64_t>(std::floor(x)), static_cast<std::uint64_t>(std::ceil(x))};
}

// Linear interpolation between the order statistics at lo and hi, as read by `at`.
template <typename At>
double interpolated_quantile(std::uint64_t n, double q, At at) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n == 1) return at(0);
    const auto [lo, hi] = quantile_positions(n, q);
    if (lo == hi) return at(lo);
    // With n = 5, q = 0.95, f = 0.8, so the result is 0.8·v4 + 0.2·v3 for order statistics v3 and
    // v4.
    const double f = q * static_cast<double>(n - 1) - static_cast<double>(lo);
    return f * at(hi) + (1.0 - f) * at(lo);
}

// Quantiles at each of `qs`, every one taken from the list's sorted order: only the order
// statistics they read are selected.
template <std::size_t K>
std::array<double, K> quantiles(const std::vector<double>& values, const std::array<double, K>& qs) {
    const std::uint64_t n = values.size();
    std::vector<std::uint64_t> positions;
    if (n >= 2) {
        for (double q : qs) {
            const auto [lo, hi] = quantile_positions(n, q);
            positions.push_back(lo);
            positions.push_back(hi);
        }
    } else if (n == 1) {
        positions.push_back(0);
    }
    std::sort(positions.begin(), positions.end());
    // Each order statistic is selected once, even when several quantiles read it.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (std::uint64_t p : positions) {
        if (p >= n) index_out_of_range("quantile", p, n);
    }
    const std::vector<double> selected = sorted_values_at(values, positions);
    // Finds p's place in the sorted, deduplicated positions; every position that
    // interpolated_quantile asks for was added above, so the lookup always lands on it.
    const auto at = [&](std::uint64_t p) {
        return selected[static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), p) - positions.begin())];
    };
    std::array<double, K> out{};
    for (std::size_t i = 0; i < K; ++i) out[i] = interpolated_quantile(n, qs[i], at);
    return out;
}

logging::ComponentStats component_stats(const std::vector<double>& a) {
    logging::ComponentStats st;
    const std::uint64_t n = a.size();
    // Because the extremes start at +inf and -inf, an empty list reports min +inf, max -inf, mean
    // 0, and NaN for the standard deviation and the quantiles; a NaN value fails the min and max
    // tests but makes the sum NaN.
    double lo = kInf, hi = -kInf, sum = 0.0;
    for (double v : a) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        sum = sum + v;
    }
    st.min_val = lo;
    st.max_val = hi;
    st.mean_val = n == 0 ? 0.0 : sum / static_cast<double>(n);
    double sq = 0.0;
    for (double v : a) sq = sq + (v - st.mean_val) * (v - st.mean_val);
    // Divides by n, so this is the population standard deviation.
    st.std_val = n == 0 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(sq / static_cast<double>(n));
    // One selection serves all five: each is read off the same sorted order.
    const auto p = quantiles(a, std::array<double, 5>{0.25, 0.5, 0.75, 0.95, 0.99});
    st.p25 = p[0];
    st.p50 = p[1];
    st.p75 = p[2];
    st.p95 = p[3];
    st.p99 = p[4];
    st.n_samples = n;
    return st;
}

void warn(const char* message) { VRN_LOG(logging::Level::Warn, kLoggingHelpersTarget, message); }

}  // namespace

logging::SplitEventRecord split_event_record(const GridTensorState& state, const StateEvent& event,
                                             double err_before, bool with_residuals) {
    const EventFields e = fields_of(event);
    const std::uint64_t c = e.column;
    const std::uint64_t d = e.position;
    const auto& positions = checked(state.split_positions, c, "column");
    const std::uint64_t n = state.n_samples;

    // For a Split, the event index is replaced by the place of its position among the column's
    // splits: its index if found, else the number of splits below it. Position 5 gives 1 with
    // splits {3,7} and with {3,5,7}, so the left interval index is the same whether or not the
    // position is already stored.
    std::uint64_t h = e.index;
    if (e.action == logging::SplitAction::Split) {
        const auto it = std::find(positions.begin(), positions.end(), d);
        h = it != positions.end()
                ? static_cast<std::uint64_t>(it - positions.begin())
                : static_cast<std::uint64_t>(std::upper_bound(positions.begin(), positions.end(), d) - positions.begin());
    }
    const bool has_left = h > 0;
    const bool has_right = h + 1 < positions.size();

    logging::SplitEventRecord rec;
    rec.iter_no = state.iteration;
    rec.action = e.action;
    rec.col = c;
    rec.left_interval_idx = h;
    rec.split_value = value_at(state, c, d);
    rec.update_a = displayed(state, c, h);
    // A merge leaves one interval, so update_b keeps its default; otherwise it is the next
    // interval's value, or 0 when there is none.
    if (e.action != logging::SplitAction::Merge) {
        rec.update_b = h + 1 < state.backbone[c].size() ? displayed(state, c, h + 1) : 0.0;
    }
    // These are the rows between the neighbouring splits: splits {3,5,7}, position 5 and n = 10
    // give left 2 and right 2. With no split on a side, the column start or n is used.
    rec.left_count = has_left ? saturating_sub(d, positions[h - 1]) : d;
    rec.right_count = has_right ? saturating_sub(positions[h + 1], d) : saturating_sub(n, d);
    rec.gain = e.gain;
    rec.err_before = err_before;
    rec.err_after = state.error;
    // Saturates at the largest count the database column holds: a wrapped product would be wrong,
    // and one beyond the column would lose the whole run at the flush.
    std::uint64_t cells = 1;
    // The product of every column's interval count, which is the size of the whole grid.
    for (const auto& b : state.backbone) cells = saturating_mul(cells, static_cast<std::uint64_t>(b.size()), kMaxCells);
    rec.n_cells_after = cells;
    if (!with_residuals) return rec;

    // The rows whose residuals are kept lie between the splits on either side of h, so they cover
    // the intervals on both sides of the cut.
    const std::uint64_t lo = has_left ? positions[h - 1] : 0;
    const std::uint64_t hi = has_right ? positions[h + 1] : n;
    const auto& order = checked(state.stats.sorted->order, c, "column");
    if (hi > lo) rec.residuals.reserve(hi - lo);
    for (std::uint64_t p = lo; p < hi; ++p) {
        const std::uint64_t s = checked(order, p, "position");
        // The sample index is narrowed to 32 bits, and the residual and prediction to float, as
        // the record stores them.
        rec.residuals.push_back({static_cast<std::uint32_t>(s), static_cast<float>(checked(state.residual, s, "sample")),
                                 static_cast<float>(checked(state.scaled_prediction, s, "sample"))});
    }
    return rec;
}

logging::ComponentStateRecord component_state_blob(const std::vector<std::pair<double, double>>& intervals,
                                                   const std::vector<double>& values, std::uint64_t column,
                                                   std::uint64_t iteration) {
    logging::ComponentStateRecord rec;
    rec.iter_no = iteration;
    rec.col = column;
    // A column with no splits is one interval, with no bounds or values stored.
    if (intervals.empty()) {
        rec.intervals_count = 1;
        return rec;
    }
    // Layout: every lower bound, then every upper bound, then every value, 8 bytes each; two
    // intervals with two values take 48 bytes.
    rec.data.reserve(8 * (2 * intervals.size() + values.size()));
    for (const auto& iv : intervals) append_le(rec.data, iv.first);
    for (const auto& iv : intervals) append_le(rec.data, iv.second);
    for (double v : values) append_le(rec.data, v);
    rec.intervals_count = intervals.size();
    return rec;
}

logging::FitLogRecord component_state_record(const GridTensorState& state, std::uint64_t column,
                                             std::uint64_t iteration) {
    const auto& positions = checked(state.split_positions, column, "column");
    const auto& backbone = checked(state.backbone, column, "column");
    const auto& tilt = checked(state.tilt, column, "column");
    const std::uint64_t k = positions.size();
    logging::ComponentStateRecord rec;
    // No splits: a single interval, as in component_state_blob's empty case, with no bounds or
    // values packed.
    if (k == 0) {
        rec.iter_no = iteration;
        rec.col = column;
        rec.intervals_count = 1;
    } else {
        std::vector<std::pair<double, double>> intervals(k + 1);
        for (std::uint64_t i = 0; i <= k; ++i) {
            // Built from the live split positions, with the outermost ends open.
            intervals[i].first = i == 0 ? -kInf : value_at(state, column, positions[i - 1]);
            intervals[i].second = i < k ? value_at(state, column, positions[i]) : kInf;
        }
        const std::uint64_t m = std::min(backbone.size(), tilt.size());
        std::vector<double> values(m);
        for (std::uint64_t i = 0; i < m; ++i) values[i] = backbone[i] * std::cosh(tilt[i]);
        rec = component_state_blob(intervals, values, column, iteration);
    }
    // Filled on both paths, so every record also carries the raw backbone, tilt and multipliers.
    fill_context_columns(rec, backbone, tilt, state.lambda_plus, state.lambda_minus);
    return rec;
}

std::optional<logging::FitLogBuffer> record_component_states(std::optional<logging::FitLogBuffer> buffer,
                                                             const GridTensorState& state, std::uint64_t iteration) {
    // An absent buffer passes through untouched; run_fit creates one only while logging is active.
    if (!buffer) return buffer;
    for (std::uint64_t j = 0; j < state.n_columns; ++j) {
        buffer->records.push_back(component_state_record(state, j, iteration));
    }
    return buffer;
}

std::optional<logging::FitLogBuffer> record_f_component_stats(std::optional<logging::FitLogBuffer> buffer,
                                                              const GridTensorState& state,
                                                              std::uint64_t iteration) {
    if (!buffer) return buffer;
    auto [plus, minus] = compute_f_component_stats(state.f_plus, state.f_minus);
    buffer->f_stats.push_back({plus, iteration, minus});
    return buffer;
}

std::pair<logging::ComponentStats, logging::ComponentStats> compute_f_component_stats(
    const std::vector<double>& f_plus, const std::vector<double>& f_minus) {
    return {component_stats(f_plus), component_stats(f_minus)};
}

double quantile(const std::vector<double>& values, double q) { return quantiles(values, std::array<double, 1>{q})[0]; }

void emit_fit_logs(std::optional<logging::FitLogBuffer> buffer, const GridTensor& tensor, std::uint64_t iteration) {
    if (!buffer) return;
    const auto grid = tensor.grid_values();
    // One final record per feature from the finished tensor, tagged with the last iteration index
    // reached.
    for (std::uint64_t j = 0; j < tensor.intervals.size(); ++j) {
        auto rec = component_state_blob(tensor.intervals[j], checked(grid, j, "feature"), j, iteration);
        fill_context_columns(rec, checked(tensor.backbone_values, j, "feature"),
                             checked(tensor.tilt_values, j, "feature"), tensor.lambda_plus, tensor.lambda_minus);
        buffer->records.push_back(std::move(rec));
    }
    const auto epoch = logging::current_epoch();
    // Without either context nothing is sent, including the records already buffered and the ones
    // just added.
    if (!epoch) {
        warn("Logging events dropped: epoch context not set");
        return;
    }
    const auto tree = logging::current_tree_id();
    if (!tree) {
        warn("Logging events dropped: tree_id context not set");
        return;
    }
    // Split and component records go out in buffer order, then the f statistics.
    for (auto& record : buffer->records) {
        if (auto* s = std::get_if<logging::SplitEventRecord>(&record)) {
            logging::send_or_warn(logging::SplitEvent{std::move(*s), *epoch, *tree}, kLoggingHelpersTarget);
        } else {
            logging::send_or_warn(
                logging::ComponentState{std::move(std::get<logging::ComponentStateRecord>(record)), *epoch, *tree},
                kLoggingHelpersTarget);
        }
    }
    for (auto& entry : buffer->f_stats) {
        logging::send_or_warn(logging::FComponentStats{entry.f_plus, entry.f_minus, *epoch, *tree, entry.iter_no},
                              kLoggingHelpersTarget);
    }
}

}  // namespace vrn::grid_tensor
