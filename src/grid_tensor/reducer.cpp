/*
 * Applies one fit event to a grid-tensor state, taking the state by value and returning the
 * changed one. Split, Resplit and Merge edit one column's split points, the backbone and tilt
 * values of its intervals, and the per-split-point and per-interval statistics lists, which must
 * stay index-aligned. refresh_and_refine then flags which samples in the touched span moved,
 * rescales their f+ and f-, and hands off to refine_after_event. Scale rescales predictions and
 * residuals, Terminate sets a flag, and Batch applies its events in order. With a fit-log buffer,
 * each split-type event also appends a record.
 */
#include "grid_tensor/reducer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "grid_tensor/clamp.hpp"
#include "platform/checked_index.hpp"
#include "grid_tensor/logging_helpers.hpp"
#include "grid_tensor/splitting.hpp"
#include "logging/log.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

// Placeholder stored in resplit_gains for a split point that apply_split has just created.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class V>
void insert_at(V& list, std::uint64_t index, typename V::value_type value, const char* what) {
    // An index equal to size appends. Anything beyond goes to index_out_of_range along with the
    // list name, the index and the size.
    if (index > list.size()) index_out_of_range(what, index, list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
}

template <class V>
void erase_at(V& list, std::uint64_t index, const char* what) {
    // Unlike insert_at, an index equal to size is rejected, because no element sits there.
    if (index >= list.size()) index_out_of_range(what, index, list.size());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
}

// Ratio of the new to the old component factor, 1 when the old factor is within the guard.
double refresh_ratio(double old_factor, double new_factor, double guard) {
    // Example: an old factor of 2 and a new one of 3 give 1.5. An old factor of 1e-13 under guard
    // 1e-12 gives 1, so that component is not divided by a near-zero value.
    return std::abs(old_factor) > guard ? new_factor / old_factor : 1.0;
}

// The factors by which a sample's components move from old to new interval values.
struct RefreshRatios {
    double plus = 1.0;
    double minus = 1.0;
};

RefreshRatios refresh_ratios(IntervalValues from, IntervalValues to, double guard) {
    // A component is the backbone times exp(+tilt) for f+, or times exp(-tilt) for f-. Example:
    // going from backbone 2, tilt 0 to backbone 3, tilt 0 gives both ratios 1.5.
    const double old_plus = from.backbone * std::exp(from.tilt);
    const double old_minus = from.backbone * std::exp(-from.tilt);
    const double new_plus = to.backbone * std::exp(to.tilt);
    const double new_minus = to.backbone * std::exp(-to.tilt);
    return {refresh_ratio(old_plus, new_plus, guard), refresh_ratio(old_minus, new_minus, guard)};
}

void refresh_sample(GridTensorState& state, std::uint64_t i, RefreshRatios r) {
    // Scales the sample's stored f+ and f- by the ratios, then passes the sample index to
    // set_sample_components with the new values in place.
    state.f_plus[i] = state.f_plus[i] * r.plus;
    state.f_minus[i] = state.f_minus[i] * r.minus;
    set_sample_components(state, i);
}

// Moves the samples at sorted positions [a, b) of column c from old to new interval values.
void refresh_span(GridTensorState& state, std::uint64_t c, std::uint64_t a, std::uint64_t b, RefreshRatios r) {
    // order[c] maps a sorted position of column c to a sample index, so a span of positions picks
    // out the samples in those intervals.
    const auto& order = state.stats.sorted->order[c];
    // Only the end is checked: with a ≤ b, every position below b is then in range.
    if (b > order.size()) index_out_of_range("position", b - 1, order.size());
    for (std::uint64_t pos = a; pos < b; ++pos) refresh_sample(state, order[pos], r);
}

// refresh_span over [start, p) and [p, end) of column c with their own ratios; `part` holds the
// event's moved_flags (split at p). Each sample's refresh stands alone, so when many moved they
// are taken in sample order, where their lists stream instead of being read at random.
void refresh_spans(GridTensorState& state, std::uint64_t c, std::uint64_t start, std::uint64_t p,
                   std::uint64_t end, RefreshRatios left, RefreshRatios right, const ColumnLoop& loop,
                   const MovedFlags& part) {
    // Below the many_moved threshold, both spans are walked through order[c], visiting only
    // samples in [start, end).
    if (!many_moved(end - start, state.n_samples)) {
        refresh_span(state, c, start, p, left);
        refresh_span(state, c, p, end, right);
        return;
    }
    // This path indexes part by sample, so the list must have one flag per sample.
    if (part.size() != state.n_samples) index_out_of_range("moved flag list length", part.size(), state.n_samples);
    for_stretches(loop, state.n_samples, [&](std::uint64_t lo, std::uint64_t hi) {
        for (std::uint64_t i = lo; i < hi; ++i) {
            // Flag 0 means the sample is outside the event. Flag 1 takes the left ratios, and any
            // other nonzero value takes the right ones.
            if (part[i] != 0) refresh_sample(state, i, part[i] == 1 ? left : right);
        }
    });
}

struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// Positions of the intervals beside split point j: [s_(j-1), s_(j+1)).
Span around_split_point(const GridTensorState& state, std::uint64_t c, std::uint64_t j) {
    const auto& s = state.split_positions[c];
    if (j >= s.size()) index_out_of_range("split point", j, s.size());
    // Example: with split points [10, 20, 30], j = 1 gives [10, 30), j = 0 gives [0, 20), and j =
    // 2 gives [20, n_samples).
    return {j == 0 ? 0 : s[j - 1], j + 1 == s.size() ? state.n_samples : s[j + 1]};
}

void check_column(const GridTensorState& state, std::uint64_t c) {
    // Both bounds are checked, so a split_positions list shorter than n_columns is not indexed
    // past its end either.
    if (c >= state.n_columns || c >= state.split_positions.size()) index_out_of_range("column", c, state.n_columns);
}

void check_position(std::uint64_t p, Span span) {
    // Both ends are inclusive, so a position equal to span.end is accepted.
    if (p < span.start || p > span.end) index_out_of_range("position", p, span.end);
}

IntervalValues interval_values(const GridTensorState& state, std::uint64_t c, std::uint64_t k) {
    // Interval k lies between split points k-1 and k. A column with m split points therefore has
    // m+1 intervals, and split point j sits between intervals j and j+1.
    return {checked(state.backbone[c], k, "interval"), checked(state.tilt[c], k, "interval")};
}

void set_interval_values(GridTensorState& state, std::uint64_t c, std::uint64_t k, IntervalValues v) {
    checked(state.backbone[c], k, "interval") = v.backbone;
    checked(state.tilt[c], k, "interval") = v.tilt;
}

// The span [s_(j-1), s_(j+1)) around split point j of column c and the values of the two
// intervals beside it, checked against the event's position.
struct SplitPointSite {
    Span span;
    IntervalValues left;
    IntervalValues right;
};

SplitPointSite locate_split_point(const GridTensorState& state, std::uint64_t c, std::uint64_t j,
                                  std::uint64_t position) {
    check_column(state, c);
    const Span span = around_split_point(state, c, j);
    check_position(position, span);
    return {span, interval_values(state, c, j), interval_values(state, c, j + 1)};
}

GridTensorState refresh_and_refine(GridTensorState state, std::uint64_t c, Span span, std::uint64_t p,
                                   IntervalValues left_from, IntervalValues left_to, IntervalValues right_from,
                                   IntervalValues right_to, double guard, const RefinementStrategy& loss,
                                   const EventColumns& columns) {
    // The scan, the refresh and the refinement all read which samples the event moves. The flags
    // fill the state's own list, held here for the event while the state itself is handed on.
    MovedFlags moved = std::move(state.stats.moved);
    // The flags are filled from [span.start, p) and [p, span.end) before any of the steps below
    // reads them.
    moved_flags(state, c, span.start, p, span.end, moved);
    // This runs before refresh_spans, so any f+ and f- it reads still hold their pre-event values.
    // serial_columns is used when no column loop was given.
    const std::vector<AffectedRegion> regions = scan_affected_regions(
        state, c, span.start, span.end, columns.loop ? columns.loop : ColumnLoop(serial_columns), &moved);
    refresh_spans(state, c, span.start, p, span.end, refresh_ratios(left_from, left_to, guard),
                  refresh_ratios(right_from, right_to, guard), columns.loop, moved);
    // The state is moved into refine_after_event, which is why the flags live in a local and are
    // passed by pointer.
    state = refine_after_event(std::move(state), c, span.start, span.end, regions, loss, columns, &moved);
    // Putting the list back into the state lets the next event move it out again.
    state.stats.moved = std::move(moved);
    return state;
}

GridTensorState apply_split(GridTensorState state, const Split& e, bool one_part, const RefinementStrategy& loss,
                            const SplitStrategyParams& split_params, const EventColumns& columns) {
    const std::uint64_t c = e.column;
    check_column(state, c);
    auto& s = state.split_positions[c];
    // o counts the split points at or below e.position, so the new point goes at index o and
    // divides interval o. Example: split points [10, 30] and position 20 give o = 1 and span [10,
    // 30). The result is [10, 20, 30], with intervals 1 and 2 holding the left and right values.
    const std::uint64_t o = static_cast<std::uint64_t>(std::upper_bound(s.begin(), s.end(), e.position) - s.begin());
    const Span span{o == 0 ? 0 : s[o - 1], o == s.size() ? state.n_samples : s[o]};
    check_position(e.position, span);
    const IntervalValues old = interval_values(state, c, o);
    // Both halves start from the same old interval values, each with its own update pair. They are
    // read before the lists change below.
    const IntervalValues left = apply_update_pair(old, e.left_update, one_part);
    const IntervalValues right = apply_update_pair(old, e.right_update, one_part);

    // Each per-split-point list gains an entry at o and each per-interval list one at o+1, keeping
    // all of them aligned with split_positions before the refinement reads them.
    insert_at(s, o, e.position, "split point");
    set_interval_values(state, c, o, left);
    insert_at(state.backbone[c], o + 1, right.backbone, "interval");
    insert_at(state.tilt[c], o + 1, right.tilt, "interval");

    auto& st = state.stats;
    // The new split point's resplit gain starts as NaN, and its update pairs start
    // default-constructed.
    insert_at(checked(st.resplit_gains, c, "column"), o, kNaN, "split point");
    insert_at(checked(st.resplit_left_pairs, c, "column"), o, UpdatePair{}, "split point");
    insert_at(checked(st.resplit_right_pairs, c, "column"), o, UpdatePair{}, "split point");
    insert_at(checked(st.merge_pairs, c, "column"), o, UpdatePair{}, "split point");
    insert_at(checked(st.interval_totals, c, "column"), o + 1, IntervalTotals{}, "interval");

    // Both sides are refreshed from the same old values, with guard 1e-12.
    state = refresh_and_refine(std::move(state), c, span, e.position, old, left, old, right, 1e-12, loss, columns);
    state = update_candidate_ranges(std::move(state), split_params, e);
    // The event's gain is subtracted here; a merge recomputes the error instead.
    state.error = state.error - e.gain;
    state.net_split_count += 1;
    state.split_count += 1;
    // Counts consecutive resplits: apply_resplit increments it, and splits and merges reset it.
    state.resplits_in_a_row = 0;
    return state;
}

GridTensorState apply_resplit(GridTensorState state, const Resplit& e, bool one_part,
                              const RefinementStrategy& loss, const EventColumns& columns) {
    const std::uint64_t c = e.column;
    const std::uint64_t j = e.index;
    const auto [span, old_left, old_right] = locate_split_point(state, c, j, e.position);
    const IntervalValues left = apply_update_pair(old_left, e.left_update, one_part);
    const IntervalValues right = apply_update_pair(old_right, e.right_update, one_part);
    // The values of intervals j and j+1 change in place. No list gains or loses an entry, so the
    // statistics lists are left alone.
    set_interval_values(state, c, j, left);
    set_interval_values(state, c, j + 1, right);

    state = refresh_and_refine(std::move(state), c, span, e.position, old_left, left, old_right, right, 1e-12, loss,
                               columns);
    state.error = state.error - e.gain;
    state.resplit_count += 1;
    state.resplits_in_a_row += 1;
    return state;
}

IntervalValues merged_values(IntervalValues left, UpdatePair u, bool one_part) {
    // The merged values come from the left interval alone: the stored merge pair scales its f+ by
    // mp and its f- by mm, and the two are then folded back into a backbone and a tilt.
    const double mp = pair_multiplier(u.plus);
    if (one_part) return {left.backbone * mp, 0.0};
    const double mm = pair_multiplier(u.minus);
    const double a = left.backbone * std::exp(left.tilt) * mp;
    const double b = left.backbone * std::exp(-left.tilt) * mm;
    // Example: left backbone 2, tilt 0, with mp 1.5 and mm 1 give a = 3 and b = 2, so the backbone
    // is √6 ≈ 2.449 and the tilt is 0.5·ln 1.5 ≈ 0.203. In one-part mode the tilt is set to 0
    // instead.
    return {std::sqrt(a * b), 0.5 * std::log(a / b)};
}

GridTensorState apply_merge(GridTensorState state, const Merge& e, bool one_part, const RefinementStrategy& loss,
                            const EventColumns& columns) {
    const std::uint64_t c = e.column;
    const std::uint64_t j = e.index;
    const auto [span, old_left, old_right] = locate_split_point(state, c, j, e.position);
    auto& st = state.stats;
    // The pair must be read before erase_at removes split point j's entry from merge_pairs below.
    const UpdatePair u = checked(checked(st.merge_pairs, c, "column"), j, "split point");
    const IntervalValues raw = merged_values(old_left, u, one_part);
    // Same bounds as apply_update_pair: the backbone stays in [1e-10, 1e10] and the tilt in [-10,
    // 10].
    const IntervalValues merged{clamp_keep_nan(raw.backbone, 1e-10, 1e10), clamp_keep_nan(raw.tilt, -10.0, 10.0)};

    // Removing split point j joins intervals j and j+1. Index j keeps the merged values, index j+1
    // is erased from every per-interval list, and index j from every per-split-point list.
    erase_at(state.split_positions[c], j, "split point");
    set_interval_values(state, c, j, merged);
    erase_at(state.backbone[c], j + 1, "interval");
    erase_at(state.tilt[c], j + 1, "interval");
    erase_at(checked(st.resplit_gains, c, "column"), j, "split point");
    erase_at(checked(st.resplit_left_pairs, c, "column"), j, "split point");
    erase_at(checked(st.resplit_right_pairs, c, "column"), j, "split point");
    erase_at(checked(st.merge_pairs, c, "column"), j, "split point");
    erase_at(checked(st.interval_totals, c, "column"), j + 1, "interval");

    // Both sides move to the same merged values, each from its own old values, with guard 1e-10.
    state = refresh_and_refine(std::move(state), c, span, e.position, old_left, merged, old_right, merged, 1e-10,
                               loss, columns);
    // The error is recomputed from the residuals the refinement leaves behind, not adjusted by a
    // gain.
    state.error = residual_square_sum(state.residual);
    // Floors at 0, so the unsigned count cannot wrap below zero.
    if (state.net_split_count > 0) state.net_split_count -= 1;
    state.merge_count += 1;
    state.resplits_in_a_row = 0;
    return state;
}

GridTensorState apply_scale(GridTensorState state, double factor) {
    VRN_LOG(logging::Level::Debug, kReducerTarget,
            fmt::format("Applying scaling factor: {} (old scaling: {})", fmt::plain(factor), fmt::plain(state.scale)));
    // The scale accumulates: factors 2 then 3 leave it six times its starting value, and every
    // scaled prediction six times its own.
    state.scale = state.scale * factor;
    for (std::uint64_t i = 0; i < state.scaled_prediction.size(); ++i) {
        state.scaled_prediction[i] = state.scaled_prediction[i] * factor;
        // Residuals are recomputed from y against the new prediction. The loop runs over
        // scaled_prediction's length, so y and residual must be at least that long.
        state.residual[i] = state.y[i] - state.scaled_prediction[i];
    }
    return state;
}

}  // namespace

// Turns an update u into the factor 1 + u, clamped to [kLowFactor, kHighFactor]. For example, u =
// 0.5 gives 1.5 when that lies inside the bounds.
double pair_multiplier(double u) { return clamp_keep_nan(1.0 + u, kLowFactor, kHighFactor); }

IntervalValues apply_update_pair(IntervalValues old, UpdatePair u, bool one_part) {
    const double mp = pair_multiplier(u.plus);
    // In one-part mode only u.plus is used: the backbone scales by its factor and the tilt is
    // kept.
    double factor = mp;
    double increment = 0.0;
    if (!one_part) {
        const double mm = pair_multiplier(u.minus);
        // The f+ component then scales by sqrt(mp·mm)·exp(0.5·ln(mp/mm)) = mp, and the f-
        // component by mm. Example: mp 1.5 and mm 1 give a factor ≈ 1.225 and an increment ≈
        // 0.203.
        factor = std::sqrt(mp * mm);
        increment = 0.5 * std::log(mp / mm);
    }
    // The backbone is held to [1e-10, 1e10] and the tilt to [-10, 10], after the factor and
    // increment are applied.
    return {clamp_keep_nan(old.backbone * factor, 1e-10, 1e10), clamp_keep_nan(old.tilt + increment, -10.0, 10.0)};
}

GridTensorState apply_split_event(GridTensorState state, StateEvent event, const RefinementStrategy& loss,
                                  const SplitStrategyParams& split_params, const EventColumns& columns) {
    // Both are read before dispatch, so the record compares against the pre-event error, and the
    // mode is fixed for the whole event.
    const double err_before = state.error;
    const bool one_part = is_one_part_mode(state);
    if (const auto* s = std::get_if<Split>(&event.kind)) {
        state = apply_split(std::move(state), *s, one_part, loss, split_params, columns);
    } else if (const auto* r = std::get_if<Resplit>(&event.kind)) {
        state = apply_resplit(std::move(state), *r, one_part, loss, columns);
    } else if (const auto* m = std::get_if<Merge>(&event.kind)) {
        state = apply_merge(std::move(state), *m, one_part, loss, columns);
    } else {
        internal_stop("internal error: entered unreachable code");
    }
    // The record is only kept with a buffer, so it is only built then.
    if (state.fit_log) {
        // Built from the updated state. The buffer's residuals flag decides whether the record
        // carries residuals.
        state.fit_log->records.emplace_back(split_event_record(state, event, err_before, state.fit_log->residuals));
    }
    // The event is moved here, so this must come after the record has read it.
    state.last_event = std::move(event);
    return state;
}

GridTensorState apply_event(GridTensorState state, StateEvent event, const RefinementStrategy& loss,
                            const SplitStrategyParams& split_params, const EventColumns& columns) {
    // Indices 3, 4 and 5 are read with std::get as Scale, Terminate and Batch. Any other index
    // goes to apply_split_event, which calls internal_stop for anything but Split, Resplit or
    // Merge.
    switch (event.kind.index()) {
        case 3:
            return apply_scale(std::move(state), std::get<Scale>(event.kind).factor);
        case 4:
            VRN_LOG(logging::Level::Debug, kReducerTarget,
                    fmt::format("Terminating; reason='{}'", std::get<Terminate>(event.kind).reason));
            // Only the flag is set. Events after it in the same batch are still applied by this
            // function.
            state.terminated = true;
            return state;
        case 5:
            // Sub-events are applied in order; a sub-event that is itself a batch recurses.
            for (StateEvent& sub : std::get<Batch>(event.kind).events) {
                state = apply_event(std::move(state), std::move(sub), loss, split_params, columns);
            }
            return state;
        default:
            return apply_split_event(std::move(state), std::move(event), loss, split_params, columns);
    }
}

}  // namespace vrn::grid_tensor
