/*
 * Keeps, per column, the runs of sorted positions where a split may still be cut, and the number
 * of positions they hold. candidate_ranges builds them from the gains, dropping NaN gains and
 * positions within min_interval of either end. update_candidate_ranges then cuts the window around
 * each chosen split out of the one range the split came from. abstract_index_to_position turns a
 * flat index over a column's runs back into a position, so a draw can pick uniformly among a
 * column's candidates.
 */
#include "grid_tensor/splitting.hpp"

#include <algorithm>
#include <cmath>

#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

// A minimum interval size of 0 behaves as 1: a cut always keeps a sample on each side.
std::uint64_t min_interval(const SplitStrategyParams& params) {
    const std::uint64_t m = min_interval_samples(params);
    return m == 0 ? 1 : m;
}

// Sets count to the total length of the returned ranges, which is what abstract indices of this
// column run over.
std::vector<CandidateRange> column_ranges(const std::vector<double>& gains, std::uint64_t m,
                                          std::uint64_t& count) {
    const std::uint64_t n = gains.size();
    // Last exclusive position that leaves m samples above the cut. The guard keeps n - m + 1 from
    // wrapping when m exceeds n + 1.
    const std::uint64_t upper = m > n + 1 ? 0 : n - m + 1;
    std::vector<CandidateRange> ranges;
    count = 0;
    std::uint64_t l = 0;
    while (l < n) {
        if (std::isnan(gains[l])) {
            ++l;
            continue;
        }
        const std::uint64_t run_start = l;
        while (l < n && !std::isnan(gains[l])) ++l;
        // Each maximal run of non-NaN gains is clipped to [m, upper). With n = 10 and m = 3, a run
        // over 0..9 becomes {3, 5}, that is, positions 3..7.
        const std::uint64_t lo = std::max(run_start, m);
        const std::uint64_t hi = std::min(l, upper);
        if (hi > lo) {
            ranges.push_back({lo, hi - lo});
            count += hi - lo;
        }
    }
    return ranges;
}

}  // namespace

GridTensorState candidate_ranges(GridTensorState state, const SplitStrategyParams& params) {
    if (!state.stats.initialized) internal_stop("Statistics are not initialized yet!");
    const std::uint64_t m = min_interval(params);
    const auto& gains = state.stats.gains;
    std::vector<std::vector<CandidateRange>> runs(gains.size());
    std::vector<std::uint64_t> counts(gains.size(), 0);
    for (std::size_t c = 0; c < gains.size(); ++c) runs[c] = column_ranges(gains[c], m, counts[c]);
    state.candidate_runs = std::move(runs);
    state.candidate_counts = std::move(counts);
    return state;
}

GridTensorState update_candidate_ranges(GridTensorState state, const SplitStrategyParams& params,
                                        const Split& split) {
    const std::uint64_t m = min_interval(params);
    const std::uint64_t j = split.column;
    const std::uint64_t r = split.index;
    const std::uint64_t d = split.position;
    if (j >= state.candidate_runs.size() || j >= state.candidate_counts.size()) {
        internal_stop(fmt::format("index out of range: candidate column {} of {}", fmt::plain(j),
                                  fmt::plain(std::uint64_t{state.candidate_runs.size()})));
    }
    auto& ranges = state.candidate_runs[j];
    if (r >= ranges.size()) {
        internal_stop(fmt::format("index out of range: candidate range {} of {} in column {}", fmt::plain(r),
                                  fmt::plain(std::uint64_t{ranges.size()}), fmt::plain(j)));
    }
    // The window spans d - (m - 1) (clamped at 0) up to d + m exclusive. With d = 5 and m = 3 it
    // is {3, 5}, and cutting it from {0, 20} leaves {0, 3} and {8, 12}.
    const std::uint64_t window_start = d < m - 1 ? 0 : d - (m - 1);
    const CandidateRange window{window_start, (d + m) - window_start};
    const CandidateRange old = ranges[r];
    std::vector<CandidateRange> pieces;
    std::uint64_t kept = 0;
    for (const CandidateRange& piece : subtract_window(old, window)) {
        // subtract_window never yields an empty piece today. The check keeps the never-empty rule
        // of CandidateRange if that changes.
        if (piece.length == 0) continue;
        pieces.push_back(piece);
        kept += piece.length;
    }
    // The pieces lie inside the old range and the ranges are disjoint, so putting them in its
    // place keeps the list sorted by start.
    const auto at = ranges.begin() + static_cast<std::ptrdiff_t>(r);
    ranges.insert(ranges.erase(at), pieces.begin(), pieces.end());
    auto& count = state.candidate_counts[j];
    // The old range's length is part of count and kept never exceeds it, so the count stays
    // consistent.
    count = (count + kept) - old.length;
    return state;
}

std::vector<CandidateRange> subtract_window(CandidateRange range, CandidateRange window) {
    const std::uint64_t a = range.start;
    const std::uint64_t a_end = range.start + range.length;
    const std::uint64_t w = window.start;
    const std::uint64_t w_end = window.start + window.length;
    // Half-open ends, so a window that only touches the range leaves it whole.
    if (a >= w_end || w >= a_end) return {range};
    std::vector<CandidateRange> pieces;
    if (w > a) pieces.push_back({a, w - a});
    if (a_end > w_end) pieces.push_back({w_end, a_end - w_end});
    return pieces;
}

std::vector<std::uint64_t> eligible_columns(const std::vector<std::uint64_t>& counts) {
    std::vector<std::uint64_t> columns;
    for (std::size_t c = 0; c < counts.size(); ++c) {
        if (counts[c] != 0) columns.push_back(c);
    }
    return columns;
}

CandidatePosition abstract_index_to_position(const std::vector<std::vector<CandidateRange>>& runs,
                                             std::uint64_t column, std::uint64_t k) {
    if (column >= runs.size()) {
        internal_stop(fmt::format("index out of range: candidate column {} of {}", fmt::plain(column),
                                  fmt::plain(std::uint64_t{runs.size()})));
    }
    std::uint64_t rest = k;
    const auto& ranges = runs[column];
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        // k walks the ranges in order. With ranges {3, 2}, {10, 4} and k = 3, the first range
        // takes 2, leaving rest 1, which gives position 11 in range index 1.
        if (rest < ranges[r].length) return {ranges[r].start + rest, r};
        rest -= ranges[r].length;
    }
    // Reached only when k is at least the sum of the column's range lengths.
    internal_stop(fmt::format("Invalid abstract index: {}", fmt::plain(k)));
}

}  // namespace vrn::grid_tensor
