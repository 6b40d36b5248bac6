#include "grid_tensor/state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "grid_tensor/fetch_ahead.hpp"
#include "platform/checked_index.hpp"
#include "platform/format.hpp"
#include "platform/page_advice.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {

RefinementStats::RefinementStats(std::uint64_t n, std::uint64_t p) { reset(n, p); }

namespace {

// Every inner list of `lists` at `count` copies of `value`, keeping the storage it has.
template <class T>
void assign_each(std::vector<std::vector<T>>& lists, std::uint64_t columns, std::uint64_t count, const T& value) {
    lists.resize(columns);
    for (auto& l : lists) {
        make_room(l, count);
        l.assign(count, value);
    }
}

template <class T>
void assign_list(std::vector<T>& list, std::uint64_t count, const T& value) {
    make_room(list, count);
    list.assign(count, value);
}

// Every list of `to` with room for the length it has in `from`, so that the copy writes into
// storage whose pages are already in.
template <class T>
void room_for(std::vector<T>& to, const std::vector<T>& from) {
    make_room(to, from.size());
}

template <class T>
void room_for(std::vector<std::vector<T>>& to, const std::vector<std::vector<T>>& from) {
    to.resize(from.size());
    for (std::size_t c = 0; c < from.size(); ++c) make_room(to[c], from[c].size());
}

}  // namespace

void RefinementStats::reset(std::uint64_t n, std::uint64_t p) {
    assign_each(prefix, p, 0, StatSums{});
    assign_list(sample_ff, n, 0.0);
    assign_list(sample_gg, n, 0.0);
    assign_list(sample_fg, n, 0.0);
    assign_list(sample_fr, n, 0.0);
    assign_list(sample_gr, n, 0.0);
    assign_each(interval_totals, p, 1, IntervalTotals{});
    assign_each(left_pairs, p, n, UpdatePair{});
    assign_each(right_pairs, p, n, UpdatePair{});
    assign_each(resplit_left_pairs, p, 0, UpdatePair{});
    assign_each(resplit_right_pairs, p, 0, UpdatePair{});
    assign_each(gains, p, n, 0.0);
    assign_each(resplit_gains, p, 0, 0.0);
    auto unsorted = std::make_shared<SortedColumns>();
    unsorted->order.resize(p);
    unsorted->rank.resize(p);
    sorted = std::move(unsorted);
    assign_each(bin_starts, p, 0, std::uint64_t{0});
    assign_each(bin_prefix, p, 0, StatSums{});
    initialized = false;
    assign_each(merge_pairs, p, 0, UpdatePair{});
    assign_list(delta_scratch, n + 1, StatSums{});
    scratch.window.clear();
    scratch.marks.clear();
    moved.clear();
    column_marks.clear();
}

GridTensorState::GridTensorState(const MatrixView& x_view, const VectorView& y_view) { reset(x_view, y_view); }

void GridTensorState::reset(const MatrixView& x_view, const VectorView& y_view) {
    if (y_view.size != x_view.rows) {
        internal_stop(fmt::format("shape mismatch: y holds {} values but x has {} rows",
                                  fmt::plain(std::uint64_t{y_view.size}), fmt::plain(std::uint64_t{x_view.rows})));
    }
    x = x_view;
    y = y_view;
    const std::uint64_t n = x.rows;
    const std::uint64_t p = x.cols;
    fit_log.reset();
    last_event.reset();
    candidate_runs.clear();
    candidate_counts.clear();
    resplits_enabled = true;
    stats.reset(n, p);
    assign_each(backbone, p, 1, 1.0);
    assign_each(tilt, p, 1, 0.0);
    assign_each(split_positions, p, 0, std::uint64_t{0});
    assign_list(f_plus, n, 1e-10);
    assign_list(f_minus, n, 1e-10);
    for (auto* list : {&prediction, &scaled_prediction, &residual, &stats_residual}) {
        make_room(*list, n);
        list->resize(n);
    }
    for (std::uint64_t i = 0; i < n; ++i) set_sample_components(*this, i);
    scale = 1.0;
    lambda_plus = 1e-10;
    lambda_minus = 1e-10;
    error = residual_square_sum(residual);
    n_samples = n;
    n_columns = p;
    net_split_count = 0;
    split_count = 0;
    resplit_count = 0;
    merge_count = 0;
    resplits_in_a_row = 0;
    iteration = 0;
    terminated = false;
}

void for_stretches(const ColumnLoop& loop, std::uint64_t n,
                   const std::function<void(std::uint64_t, std::uint64_t)>& body) {
    // Run only when many moved: 2^14 samples hold ~2,000 refreshes, tens of microseconds, far above a hand-over.
    constexpr std::uint64_t kSmallest = std::uint64_t{1} << 14;
    // Two stretches per thread of an 8-thread pool even out a helper that starts late; more add only hand-overs.
    constexpr std::uint64_t kMost = 16;
    const std::uint64_t parts = loop ? std::min(kMost, n / kSmallest) : 0;
    if (parts < 2) {
        body(0, n);
        return;
    }
    // Stretch k starts at k * (n / parts) plus one for each earlier stretch given a remainder.
    auto begin = [&](std::uint64_t k) { return n / parts * k + std::min(k, n % parts); };
    loop(parts, [&](std::uint64_t k) { body(begin(k), begin(k + 1)); });
}

void copy_state(const GridTensorState& from, GridTensorState& to) {
    if (&from == &to) return;
    const RefinementStats& f = from.stats;
    RefinementStats& t = to.stats;
    room_for(t.prefix, f.prefix);
    room_for(t.left_pairs, f.left_pairs);
    room_for(t.right_pairs, f.right_pairs);
    room_for(t.gains, f.gains);
    room_for(t.bin_prefix, f.bin_prefix);
    for (auto [list, source] : {std::pair{&t.sample_ff, &f.sample_ff}, std::pair{&t.sample_gg, &f.sample_gg},
                                std::pair{&t.sample_fg, &f.sample_fg}, std::pair{&t.sample_fr, &f.sample_fr},
                                std::pair{&t.sample_gr, &f.sample_gr}, std::pair{&to.f_plus, &from.f_plus},
                                std::pair{&to.f_minus, &from.f_minus}, std::pair{&to.prediction, &from.prediction},
                                std::pair{&to.stats_residual, &from.stats_residual},
                                std::pair{&to.scaled_prediction, &from.scaled_prediction},
                                std::pair{&to.residual, &from.residual}}) {
        room_for(*list, *source);
    }
    room_for(t.delta_scratch, f.delta_scratch);
    to = from;
}

bool is_one_part_mode(const GridTensorState& state) {
    if (state.lambda_minus > 1e-10) return false;
    for (const auto& column : state.tilt) {
        for (double t : column) {
            if (!(std::abs(t) < 1e-10)) return false;
        }
    }
    return true;
}

void moved_flags(const GridTensorState& state, std::uint64_t c, std::uint64_t start, std::uint64_t split,
                 std::uint64_t end, MovedFlags& flags) {
    const auto& order = state.stats.sorted->order;
    if (c >= order.size()) index_out_of_range("column", c, order.size());
    if (start > end || end > order[c].size()) index_out_of_range("end position", end, order[c].size());
    flags.assign(order[c].size(), 0);
    for (std::uint64_t pos = start; pos < end; ++pos) checked(flags, order[c][pos], "sample") = pos < split ? 1 : 2;
}

const MovedFlags& event_flags(const GridTensorState& state, std::uint64_t c, std::uint64_t start, std::uint64_t end,
                              const MovedFlags* given, MovedFlags& own) {
    if (given == nullptr) {
        moved_flags(state, c, start, end, end, own);  // checks c and sizes the list to its column
        return own;
    }
    const auto& order = state.stats.sorted->order;
    if (c >= order.size()) index_out_of_range("column", c, order.size());
    if (given->size() != order[c].size()) index_out_of_range("moved flag list length", given->size(), order[c].size());
    return *given;
}

std::vector<AffectedRegion> scan_affected_regions(const GridTensorState& state, std::uint64_t c,
                                                  std::uint64_t start, std::uint64_t end, const ColumnLoop& loop,
                                                  const MovedFlags* given) {
    const auto& order = state.stats.sorted->order;
    if (c >= order.size() || start > end || end == 0 || end > order[c].size()) {
        internal_stop(fmt::format("index out of range: positions {}..{} of column {}", fmt::plain(start),
                                  fmt::plain(end), fmt::plain(c)));
    }
    if (start == end) return {{start, end - 1, c}};
    if (c >= state.n_columns) index_out_of_range("column", c, state.n_columns);
    if (state.stats.sorted->rank.size() < state.n_columns) {
        index_out_of_range("rank list", state.n_columns - 1, state.stats.sorted->rank.size());
    }
    // Column c's region, then the others' in column order; each scan writes only its own entry.
    std::vector<AffectedRegion> regions(state.n_columns);
    regions[0] = {start, end - 1, c};
    const std::uint64_t* moved = order[c].data();
    const std::uint64_t n = order[c].size();
    // Few moved samples: each one's rank is read. Many: the column's order is walked in from
    // both ends to the first position holding one, about n / (end - start) steps each way.
    const bool many = many_moved(end - start, n);
    MovedFlags own;
    const std::uint8_t* is_moved = many ? event_flags(state, c, start, end, given, own).data() : nullptr;
    loop(state.n_columns, [&](std::uint64_t k) {
        if (k == c) return;
        std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t hi = 0;
        if (many) {
            const auto& column = order[k];
            if (column.size() != n) index_out_of_range("sorted position", column.size(), n);
            // The moved samples stand somewhere in every column, unless the flags are not this
            // event's: then the walk stops at the column's end instead of reading past it.
            lo = 0;
            while (lo < n && !is_moved[column[lo]]) ++lo;
            if (lo == n) {
                internal_stop(fmt::format("moved flags: no sample flagged for positions {}..{} of column {}",
                                          fmt::plain(start), fmt::plain(end), fmt::plain(c)));
            }
            hi = n - 1;
            while (hi > lo && !is_moved[column[hi]]) --hi;
        } else {
            const auto& rank = state.stats.sorted->rank[k];
            for (std::uint64_t l = start; l < end; ++l) {
                // The ranks are read at random over n entries; fetching ahead keeps misses in flight.
                if (l + kFetchAhead < end) __builtin_prefetch(&rank[moved[l + kFetchAhead]]);
                const std::uint64_t r = rank[moved[l]];
                if (r < lo) lo = r;
                if (r > hi) hi = r;
            }
        }
        regions[k < c ? k + 1 : k] = {lo, hi, k};
    });
    return regions;
}

}  // namespace vrn::grid_tensor
