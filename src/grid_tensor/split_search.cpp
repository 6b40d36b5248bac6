/*
 * Chooses the next event of a fit from the per-position gains: a split candidate picked by the
 * configured strategy, the best resplit, and then whichever of the two gains more. Split
 * candidates are read from state.candidate_runs against stats.gains in one of three ways: every
 * position (best_split), a sample of columns and positions (random_split), or a random one of the
 * top_k gains (top_k_split). NaN gains are never chosen. A split is kept only when its gain
 * reaches min_split_loss, and its pairs are then read from left_pairs and right_pairs at the
 * chosen position. Resplits come from each column's resplit_gains and split_positions.
 */
#include "grid_tensor/split_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "platform/checked_index.hpp"
#include "platform/saturate.hpp"
#include "grid_tensor/splitting.hpp"

namespace vrn::grid_tensor {
namespace {

// Keeps the first non-NaN candidate offered; a later one replaces it only when strictly greater.
struct BestTracker {
    std::optional<SplitCandidate> best;
    void offer(std::uint64_t column, std::uint64_t position, std::uint64_t range_index, double gain) {
        if (std::isnan(gain)) return;
        // Strict > means equal gains keep the earliest offered, so the visit order settles ties:
        // with gains 3, 5, 5 the first 5 is kept.
        if (!best || gain > best->gain) best = SplitCandidate{column, position, range_index, gain};
    }
};

const std::vector<double>& column_gains(const GridTensorState& state, std::uint64_t column) {
    return checked(state.stats.gains, column, "column");
}

// Visits every candidate position in the fixed order: columns ascending, ranges in list order,
// positions ascending.
template <class F>
void for_each_candidate(const std::vector<std::vector<CandidateRange>>& runs,
                        const std::vector<std::vector<double>>& gains, F&& visit) {
    for (std::uint64_t c = 0; c < runs.size(); ++c) {
        const auto& g = checked(gains, c, "column");
        const auto& ranges = runs[c];
        for (std::uint64_t r = 0; r < ranges.size(); ++r) {
            const std::uint64_t end = ranges[r].start + ranges[r].length;
            // The whole range is checked against the column's gains before any position is
            // visited, so a range running past the column stops with an index error naming its
            // last position.
            if (end > g.size()) index_out_of_range("position", end - 1, g.size());
            for (std::uint64_t p = ranges[r].start; p < end; ++p) visit(c, p, r, g[p]);
        }
    }
}

// floor(n_cols * colsample) as an unsigned count; negative or NaN gives 0, too large saturates.
std::uint64_t wanted_columns(std::uint64_t n_cols, double colsample) {
    return saturating_u64(static_cast<double>(n_cols) * colsample);
}

std::optional<SplitCandidate> random_split(const RandomSplit& params, const GridTensorState& state, Rng& rng) {
    const auto& runs = state.candidate_runs;
    const std::uint64_t n_cols = state.stats.gains.size();
    const std::vector<std::uint64_t> eligible = eligible_columns(state.candidate_counts);
    const std::uint64_t w = wanted_columns(n_cols, params.colsample_bytree);
    // When at least w columns are eligible, every eligible column is searched; otherwise w column
    // indices are drawn from all n_cols columns, eligible or not.
    const std::vector<std::uint64_t> columns = eligible.size() >= w ? eligible : rng.sample_indices(n_cols, w);

    BestTracker tracker;
    std::vector<std::uint64_t> indices;
    for (std::uint64_t col : columns) {
        const std::uint64_t count = checked(state.candidate_counts, col, "column");
        // With fewer candidates than split_try, every candidate of the column is tried in order;
        // otherwise split_try of them are drawn.
        if (count < params.split_try) {
            indices.resize(count);
            for (std::uint64_t k = 0; k < count; ++k) indices[k] = k;
        } else {
            indices = rng.sample_indices(count, params.split_try);
        }
        const auto& g = column_gains(state, col);
        for (std::uint64_t k : indices) {
            // k counts candidates across the column's ranges, and the mapping turns it into the
            // sorted position and the index of the range holding it.
            const CandidatePosition at = abstract_index_to_position(runs, col, k);
            tracker.offer(col, at.position, at.range_index, checked(g, at.position, "position"));
        }
    }
    return tracker.best;
}

std::optional<SplitCandidate> top_k_split(const TopKSplits& params, const GridTensorState& state, Rng& rng) {
    // Greatest gain first, equal gains in collection order: the same head as a stable sort by
    // gain of every candidate, kept in a heap of at most top_k entries instead of a list of all.
    struct Ranked {
        SplitCandidate candidate;
        std::uint64_t seq;
    };
    // Orders entries best first. Passed to the std heap functions, this makes head.front() the
    // worst kept entry, so a newcomer only needs to be compared with it.
    const auto better = [](const Ranked& a, const Ranked& b) {
        if (a.candidate.gain != b.candidate.gain) return a.candidate.gain > b.candidate.gain;
        return a.seq < b.seq;
    };
    std::vector<Ranked> head;  // a heap whose front is the worst kept entry
    std::uint64_t n = 0;
    for_each_candidate(state.candidate_runs, state.stats.gains,
                       [&](std::uint64_t c, std::uint64_t p, std::uint64_t r, double gain) {
                           if (std::isnan(gain)) return;
                           const Ranked entry{{c, p, r, gain}, n++};
                           if (head.size() < params.top_k) {
                               head.push_back(entry);
                               std::push_heap(head.begin(), head.end(), better);
                           } else if (!head.empty() && better(entry, head.front())) {
                               std::pop_heap(head.begin(), head.end(), better);
                               head.back() = entry;
                               std::push_heap(head.begin(), head.end(), better);
                           }
                       });
    // n counts only non-NaN candidates, and must_fill_all_k refuses a pick when fewer than top_k
    // of them exist.
    if (n == 0 || (params.must_fill_all_k && n < params.top_k)) return std::nullopt;
    // sort_heap orders by better, so head[0] is the best. Example: with top_k 3 and gains 5, 7, 7,
    // 2, the kept entries are 7 (seq 1), 7 (seq 2) and 5 (seq 0); k = 3, and the draw picks one of
    // those three.
    std::sort_heap(head.begin(), head.end(), better);
    const std::uint64_t k = std::min(n, params.top_k);
    const std::uint64_t i = rng.gen_range(k);  // k = 0 (top_k 0) stops inside the generator
    return head[i].candidate;
}

bool excluded_by_last_event(const GridTensorState& state, std::uint64_t column, std::uint64_t position) {
    // A resplit at the exact column and position of the previous Split or Resplit is not offered
    // again; any other last event excludes nothing.
    if (!state.last_event) return false;
    if (const auto* s = std::get_if<Split>(&state.last_event->kind)) {
        return s->column == column && s->position == position;
    }
    if (const auto* r = std::get_if<Resplit>(&state.last_event->kind)) {
        return r->column == column && r->position == position;
    }
    return false;
}

}  // namespace

std::optional<SplitCandidate> best_split(const std::vector<std::vector<CandidateRange>>& runs,
                                         const std::vector<std::vector<double>>& gains) {
    BestTracker tracker;
    for_each_candidate(runs, gains, [&](std::uint64_t c, std::uint64_t p, std::uint64_t r, double gain) {
        tracker.offer(c, p, r, gain);
    });
    return tracker.best;
}

std::optional<SplitCandidate> strategy_candidate(const SplitStrategyParams& params, const GridTensorState& state,
                                                 Rng& rng) {
    if (const auto* r = std::get_if<RandomSplit>(&params)) return random_split(*r, state, rng);
    if (const auto* t = std::get_if<TopKSplits>(&params)) return top_k_split(*t, state, rng);
    return best_split(state.candidate_runs, state.stats.gains);
}

std::optional<Resplit> best_resplit(const GridTensorState& state) {
    // Once resplits_in_a_row exceeds 4, no resplit is offered.
    if (!state.resplits_enabled || state.resplits_in_a_row > 4) return std::nullopt;
    const auto& st = state.stats;
    // Only columns and points present in both resplit_gains and split_positions are read.
    const std::uint64_t n_cols = std::min(st.resplit_gains.size(), state.split_positions.size());
    std::optional<Resplit> best;
    for (std::uint64_t c = 0; c < n_cols; ++c) {
        const auto& gains = st.resplit_gains[c];
        const auto& positions = state.split_positions[c];
        const std::uint64_t n_points = std::min(gains.size(), positions.size());
        for (std::uint64_t j = 0; j < n_points; ++j) {
            const double gain = gains[j];
            if (std::isnan(gain) || excluded_by_last_event(state, c, positions[j])) continue;
            // Strict >, so ties keep the earliest column and point.
            if (best && !(gain > best->gain)) continue;
            best = Resplit{checked(checked(st.resplit_left_pairs, c, "column"), j, "split point"),
                           checked(checked(st.resplit_right_pairs, c, "column"), j, "split point"),
                           c,
                           gain,
                           j,
                           positions[j]};
        }
    }
    return best;
}

std::optional<StateEvent> choose_event(const SplitStrategyParams& params, const GridTensorState& state, Rng& rng) {
    std::optional<Split> split;
    if (const auto cand = strategy_candidate(params, state, rng)) {
        // Written as !(min > gain), so a gain equal to min_split_loss still qualifies.
        if (!(min_split_loss(params) > cand->gain)) {
            const auto& st = state.stats;
            split = Split{checked(checked(st.left_pairs, cand->column, "column"), cand->position, "position"),
                          checked(checked(st.right_pairs, cand->column, "column"), cand->position, "position"),
                          cand->column,
                          cand->gain,
                          cand->range_index,
                          cand->position};
        }
    }
    // The resplit is not tested against min_split_loss.
    std::optional<Resplit> resplit = best_resplit(state);
    if (split && resplit) {
        // On equal gains the resplit wins.
        if (split->gain > resplit->gain) return StateEvent(*split);
        return StateEvent(*resplit);
    }
    if (split) return StateEvent(*split);
    if (resplit) return StateEvent(*resplit);
    return std::nullopt;
}

}  // namespace vrn::grid_tensor
