#include "grid_tensor/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "grid_tensor/clamp.hpp"
#include "grid_tensor/fetch_ahead.hpp"
#include "grid_tensor/rescore.hpp"
#include "platform/checked_index.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"
#include "platform/page_advice.hpp"

namespace vrn::grid_tensor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Neighbouring values closer than this cannot be told apart by a cut.
constexpr double kTieTolerance = 2.220446049250313e-16;

// Equal values are always a tie: for two equal infinities the difference is NaN, and a cut inside
// their run would send rows by sorted position where prediction sends them all to one side.
bool tied(double a, double b) { return a == b || std::abs(a - b) < kTieTolerance; }

const UpdatePair kNoPair{kNaN, kNaN};

// Prefetches one 40-byte record, which half the time spans two cache lines.
inline void fetch_sums(const StatSums* s) {
    __builtin_prefetch(s);
    __builtin_prefetch(reinterpret_cast<const char*>(s) + sizeof(StatSums) - 1);
}

StatSums sample_sums(double w, double f, double g, double r) {
    StatSums s;
    s.ff = f * (w * f);
    s.gg = (w * g) * g;
    s.fg = (w * f) * g;
    s.fr = f * (w * r);
    s.gr = g * (w * r);
    return s;
}

StatSums sample_sums_one_part(double w, double f, double r) {
    StatSums s;
    s.ff = f * (w * f);
    s.fr = f * (w * r);
    return s;
}

// Sums over sorted positions [j, k) of a position-level prefix list (j < k).
StatSums span_sums(const std::vector<StatSums>& prefix, std::uint64_t j, std::uint64_t k) {
    const StatSums below = j > 0 ? prefix[j - 1] : StatSums{};
    return prefix[k - 1] - below;
}

// Number of bin starts <= q, i.e. the bin holding position q.
std::uint64_t bin_of(const std::vector<std::uint64_t>& bin_starts, std::uint64_t q) {
    return static_cast<std::uint64_t>(std::upper_bound(bin_starts.begin(), bin_starts.end(), q) - bin_starts.begin());
}

std::uint64_t count_at_most(const std::vector<std::uint64_t>& sorted, std::uint64_t q) { return bin_of(sorted, q); }

// One-part rule on one side: offset of f+ only and its gain.
PairUpdate one_part_update(const RefinementStrategy& loss, const StatSums& s) {
    const double denom = loss.alpha + s.ff;
    const double v = denom > 0.0 ? s.fr / denom + 1.0 : 1.0;
    const double x = clamp_keep_nan(v, kLowFactor, kHighFactor) - 1.0;
    return {x, 0.0, 2.0 * x * s.fr - s.ff * (x * x)};
}

PairUpdate two_part_update(const RefinementStrategy& loss, const StatSums& s) {
    return solve_pair_update(s.ff, s.gg, -s.fg, s.fr, -s.gr, loss.alpha, loss.tilt_tau, loss.tilt_rho, kLowFactor,
                             kHighFactor);
}

PairUpdate side_update(const RefinementStrategy& loss, bool one_part, const StatSums& s) {
    return one_part ? one_part_update(loss, s) : two_part_update(loss, s);
}

bool finite(double v) { return std::isfinite(v); }

struct Solved {
    double u_plus;
    double u_minus;
};

Solved raw_solve(double a_, double b_, double c_, double d, double e, double det) {
    return {(d * b_ - c_ * e) / det, (e * a_ - c_ * d) / det};
}

// A singular system is s·v·vᵀ with s = A + B: the least-norm maximiser along the one direction v
// the data determine (with rho, the soft threshold is the exact maximiser along it).
Solved rank_one_pair(double big_a, double big_b, double big_c, double d, double e, double rho) {
    const Solved none{0.0, 0.0};
    const double s = big_a + big_b;
    if (!(finite(s) && s > 0.0 && big_a >= 0.0 && big_b >= 0.0)) return none;
    const double v0 = std::sqrt(big_a / s);
    double v1 = std::sqrt(big_b / s);
    if (big_c < 0.0) v1 = -v1;
    const double g = v0 * d + v1 * e;
    double t = 0.0;
    if (rho == 0.0) {
        t = g / s;
    } else {
        const double h = std::abs(g) - (rho * std::abs(v0 - v1)) / 2.0;
        if (!(h > 0.0)) return none;
        t = h / s;
        if (g < 0.0) t = -t;
    }
    const Solved u{t * v0, t * v1};
    if (!finite(u.u_plus) || !finite(u.u_minus)) return none;
    return u;
}

// Interval totals of column c over sorted positions [s, e).
StatSums interval_sums(const RefinementStats& stats, std::uint64_t c, std::uint64_t s, std::uint64_t e) {
    const auto& starts = stats.bin_starts[c];
    if (starts.empty()) return span_sums(stats.prefix[c], s, e);
    const auto& bp = stats.bin_prefix[c];
    StatSums total = bp[bin_of(starts, e - 1)];
    if (s > 0) total = total - bp[bin_of(starts, s - 1)];
    return total;
}

void check_column(const GridTensorState& state, std::uint64_t c) {
    if (c >= state.n_columns || c >= state.stats.gains.size()) index_out_of_range("column", c, state.n_columns);
}

// candidate_gain for positions first, first + 1, ... of the interval starting at j, as many as the
// vector kernel takes below `last`; returns the first position left to the scalar loop.
std::uint64_t rescore_run(const RefinementStrategy& loss, bool one_part, RefinementStats& stats, std::uint64_t c,
                          std::uint64_t j, std::uint64_t first, std::uint64_t last, const StatSums& total) {
    static_assert(sizeof(StatSums) == 5 * sizeof(double) && sizeof(UpdatePair) == 2 * sizeof(double));
    const auto& prefix = stats.prefix[c];
    const StatSums below = j > 0 ? prefix[j - 1] : StatSums{};
    const rescore::Run run{reinterpret_cast<const double*>(prefix.data()),
                           reinterpret_cast<const double*>(&below),
                           reinterpret_cast<const double*>(&total),
                           stats.gains[c].data(),
                           reinterpret_cast<double*>(stats.left_pairs[c].data()),
                           reinterpret_cast<double*>(stats.right_pairs[c].data()),
                           first,
                           last};
    const rescore::PairConstants k{loss.alpha, loss.tilt_tau, loss.tilt_rho, kLowFactor, kHighFactor};
    return (one_part ? rescore::one_part_kernel() : rescore::two_part_kernel())(run, k);
}

void interval_gains_in_place(const RefinementStrategy& loss, GridTensorState& state, std::uint64_t c,
                             std::uint64_t lo, std::uint64_t hi, bool one_part) {
    check_column(state, c);
    RefinementStats& stats = state.stats;
    const auto& splits = state.split_positions[c];
    const std::uint64_t n = stats.gains[c].size();
    if (lo > n || hi > n) index_out_of_range("sorted position", std::max(lo, hi), n);
    const auto& starts = stats.bin_starts[c];
    const bool binned = !starts.empty();
    auto close = [&](std::uint64_t q) {
        stats.gains[c][q] = kNaN;
        stats.left_pairs[c][q] = kNoPair;
        stats.right_pairs[c][q] = kNoPair;
    };
    std::uint64_t j = 0;
    for (std::size_t k = 0; k <= splits.size(); ++k) {
        const std::uint64_t m = k < splits.size() ? splits[k] : n;
        if (m > lo) {
            if (m > n || j > m) index_out_of_range("split position", m, n);
            if (m - j >= 2) {
                close(j);
                if (!binned) {
                    const auto& prefix = stats.prefix[c];
                    const StatSums total = span_sums(prefix, j, m);
                    std::uint64_t i = j + 1;
                    if (loss.tilt_rho == 0.0 && i + 1 < m) i = rescore_run(loss, one_part, stats, c, j, i, m - 1, total);
                    for (; i + 1 < m; ++i) {
                        candidate_gain(loss, one_part, stats, c, i, span_sums(prefix, j, i), total);
                    }
                } else {
                    const auto& bp = stats.bin_prefix[c];
                    const StatSums base = j > 0 ? bp[bin_of(starts, j - 1)] : StatSums{};
                    const StatSums total = bp[bin_of(starts, m - 1)] - base;
                    auto it = std::upper_bound(starts.begin(), starts.end(), j);
                    for (; it != starts.end() && *it + 1 < m; ++it) {
                        const auto kb = static_cast<std::size_t>(it - starts.begin());
                        candidate_gain(loss, one_part, stats, c, *it, bp[kb] - base, total);
                    }
                }
                close(m - 1);
            }
            if (j <= hi && hi < m) break;
        }
        j = m;
    }
}

// Adds the moved samples' deltas into a cumulative list over entries [first, last]: each delta
// lands in entry slot(sample), the running sums are added to the window and the total to every
// later entry. deltas[i + 1] is sample i's delta (zero for a sample that did not move, and
// deltas[0] is zero), taken in the samples' order. `window` gathers the per-entry sums; it is
// all zero on entry and is left all zero again (a stop midway discards the fit, work space and
// all).
template <class Slot>
void add_deltas(std::vector<StatSums>& cumulative, std::vector<StatSums>& window, std::uint64_t first,
                std::uint64_t last, const std::uint64_t* samples, std::uint64_t count, const StatSums* deltas,
                Slot slot) {
    if (last >= cumulative.size()) index_out_of_range("cumulative entry", last, cumulative.size());
    const std::uint64_t width = last - first + 1;
    // Only a state not built at its final size lacks the room; a fit never grows it.
    if (window.size() < width) window.resize(width);
    for (std::uint64_t s = 0; s < count; ++s) {
        const std::uint64_t q = slot(samples[s]);
        if (q < first || q > last) index_out_of_range("sorted position", q, last + 1);
        window[q - first] += deltas[samples[s] + 1];
    }
    StatSums running{};
    for (std::uint64_t k = 0; k < width; ++k) {
        running += window[k];
        window[k] = StatSums{};
        cumulative[first + k] += running;
    }
    for (std::uint64_t q = last + 1; q < cumulative.size(); ++q) cumulative[q] += running;
}

// The same for a position-level prefix list, where no two samples share an entry: `marks` notes
// per entry which delta lands there (0: none, else the sample's index + 1), so the window pass
// reads eight bytes per entry instead of a whole sum. An entry's sum is zero plus its one delta, as
// above, and an unmarked entry's is zero plus deltas[0], i.e. zero, as above too.
void add_deltas_by_rank(std::vector<StatSums>& cumulative, std::vector<std::uint64_t>& marks, std::uint64_t first,
                        std::uint64_t last, const std::uint64_t* samples, std::uint64_t count, const StatSums* deltas,
                        const std::vector<std::uint64_t>& rank) {
    if (last >= cumulative.size()) index_out_of_range("cumulative entry", last, cumulative.size());
    const std::uint64_t width = last - first + 1;
    if (marks.size() < width) marks.resize(width);
    // Both loops read at random over n entries; fetching ahead keeps many misses in flight.
    for (std::uint64_t s = 0; s < count; ++s) {
        if (s + 2 * kFetchAhead < count) __builtin_prefetch(&rank[samples[s + 2 * kFetchAhead]]);
        if (s + kFetchAhead < count) {
            const std::uint64_t ahead = rank[samples[s + kFetchAhead]];
            if (ahead >= first && ahead <= last) __builtin_prefetch(&marks[ahead - first], 1);
        }
        const std::uint64_t q = rank[samples[s]];
        if (q < first || q > last) index_out_of_range("sorted position", q, last + 1);
        marks[q - first] = samples[s] + 1;
    }
    StatSums running{};
    for (std::uint64_t k = 0; k < width; ++k) {
        if (k + kFetchAhead < width) fetch_sums(&deltas[marks[k + kFetchAhead]]);
        running += StatSums{} + deltas[marks[k]];
        marks[k] = 0;
        cumulative[first + k] += running;
    }
    for (std::uint64_t q = last + 1; q < cumulative.size(); ++q) cumulative[q] += running;
}

// The same sums again, when most of the window's samples moved: the window is walked in the
// column's own order and each entry adds its sample's delta, which spares the marking pass and
// its random writes. A moved sample (flagged in `moved`, one flag per sample) adds
// deltas[sample + 1]; one that did not move adds deltas[0], the same zero as its own entry, from
// an entry in cache. (The running sums start at +0 and never become -0, as an addend 0 + d is
// never -0, so adding a zero leaves them as they are.)
void add_deltas_in_order(std::vector<StatSums>& cumulative, std::uint64_t first, std::uint64_t last,
                         const StatSums* deltas, const std::vector<std::uint64_t>& order, const MovedFlags& moved) {
    if (last >= cumulative.size() || last >= order.size()) {
        index_out_of_range("cumulative entry", last, std::min(cumulative.size(), order.size()));
    }
    const std::uint64_t* samples = order.data() + first;
    const std::uint8_t* flags = moved.data();
    const std::uint64_t width = last - first + 1;
    StatSums* entries = cumulative.data() + first;
    auto slot = [&](std::uint64_t k) {
        const std::uint64_t i = samples[k];
        // 0 - 1 is all ones: a moved sample keeps i + 1, another gets 0, with no branch to mispredict.
        return (i + 1) & (std::uint64_t{0} - std::uint64_t{flags[i] != 0});
    };
    StatSums running{};
    for (std::uint64_t k = 0; k < width; ++k) {
        if (k + kFetchAhead < width) fetch_sums(&deltas[slot(k + kFetchAhead)]);
        running += StatSums{} + deltas[slot(k)];
        entries[k] += running;
    }
    for (std::uint64_t q = last + 1; q < cumulative.size(); ++q) cumulative[q] += running;
}

void add_deltas_to_column(RefinementStats& stats, DeltaScratch& scratch, std::uint64_t j, std::uint64_t lo,
                          std::uint64_t hi, const std::uint64_t* samples, std::uint64_t count,
                          const MovedFlags& moved) {
    const auto& rank = stats.sorted->rank[j];
    const auto& starts = stats.bin_starts[j];
    const StatSums* deltas = stats.delta_scratch.data();
    if (starts.empty()) {
        // Marking pays while the moved samples are few against the window; walking the order
        // pays once they are many. Both form the same sums.
        // Marking: ~3 scattered accesses per moved sample (rank, mark, delta) + a streamed pass; walking: 1 per entry.
        if (count * 4 < hi - lo + 1) {
            add_deltas_by_rank(stats.prefix[j], scratch.marks, lo, hi, samples, count, deltas, rank);
        } else {
            add_deltas_in_order(stats.prefix[j], lo, hi, deltas, stats.sorted->order[j], moved);
        }
    } else {
        add_deltas(stats.bin_prefix[j], scratch.window, bin_of(starts, lo), bin_of(starts, hi), samples, count,
                   deltas, [&](std::uint64_t i) { return bin_of(starts, rank[i]); });
    }
}

void check_event_span(const GridTensorState& state, std::uint64_t a, std::uint64_t start, std::uint64_t end) {
    check_column(state, a);
    const auto& order_a = state.stats.sorted->order[a];
    if (start > end || end > order_a.size()) index_out_of_range("end position", end, order_a.size());
}

// The fresh products of the samples at sorted positions [start, end) of column a, their deltas
// (by sample index + 1 after a zero entry; zero for every sample not moved) and column a's
// prefix, rebuilt over the moved span from the fresh sums as they are formed. Needs start < end
// and `moved`, the event's moved_flags. When many samples moved, they are taken in index order
// by their flags, so that their lists stream instead of being read at random; each fresh sum is
// parked in its prefix entry and the entries are then summed in column order as before.
void update_moved_samples(const RefinementStrategy& loss, GridTensorState& state, std::uint64_t a,
                          std::uint64_t start, std::uint64_t end, const MovedFlags& moved,
                          const ColumnLoop& loop = {}) {
    RefinementStats& stats = state.stats;
    const std::uint64_t m = end - start;
    const std::uint64_t* samples = stats.sorted->order[a].data() + start;
    if (stats.delta_scratch.size() < state.n_samples + 1) stats.delta_scratch.resize(state.n_samples + 1);
    StatSums* deltas = stats.delta_scratch.data() + 1;
    const bool binned_a = !stats.bin_starts[a].empty();
    auto& prefix_a = stats.prefix[a];
    const StatSums old_last = binned_a ? StatSums{} : prefix_a[end - 1];
    const StatSums base = !binned_a && start > 0 ? prefix_a[start - 1] : StatSums{};
    auto refresh = [&](std::uint64_t i) __attribute__((always_inline)) {
        const double w = loss_weight(loss, state.residual[i]);
        const StatSums fresh = sample_sums(w, state.f_plus[i], state.f_minus[i], state.stats_residual[i]);
        const StatSums old{stats.sample_ff[i], stats.sample_gg[i], stats.sample_fg[i], stats.sample_fr[i],
                           stats.sample_gr[i]};
        if (i + 1 >= stats.delta_scratch.size()) index_out_of_range("sample", i, stats.delta_scratch.size() - 1);
        deltas[i] = fresh - old;
        stats.sample_ff[i] = fresh.ff;
        stats.sample_gg[i] = fresh.gg;
        stats.sample_fg[i] = fresh.fg;
        stats.sample_fr[i] = fresh.fr;
        stats.sample_gr[i] = fresh.gr;
        return fresh;
    };
    if (many_moved(m, state.n_samples)) {
        const auto& rank_a = stats.sorted->rank[a];
        if (rank_a.size() < state.n_samples) index_out_of_range("rank list", rank_a.size(), state.n_samples);
        // Each sample writes only its own entries, so stretches of samples may run at once.
        for_stretches(loop, state.n_samples, [&](std::uint64_t lo, std::uint64_t hi) {
            for (std::uint64_t i = lo; i < hi; ++i) {
                if (!moved[i]) continue;
                const StatSums fresh = refresh(i);
                if (!binned_a) {
                    const std::uint64_t q = rank_a[i];
                    if (q < start || q >= end) index_out_of_range("sorted position", q, end);
                    prefix_a[q] = fresh;
                }
            }
        });
        if (!binned_a) {
            StatSums running{};
            for (std::uint64_t q = start; q < end; ++q) {
                running += prefix_a[q];
                prefix_a[q] = base + running;
            }
        }
    } else {
        StatSums running{};
        for (std::uint64_t k = 0; k < m; ++k) {
            const StatSums fresh = refresh(samples[k]);
            if (!binned_a) {
                running += fresh;
                prefix_a[start + k] = base + running;
            }
        }
    }
    if (!binned_a) {
        const StatSums shift = prefix_a[end - 1] - old_last;
        for (std::uint64_t q = end; q < prefix_a.size(); ++q) prefix_a[q] += shift;
    }
}

// The deltas of the moved samples back to zero for the next event.
void clear_deltas(RefinementStats& stats, const std::uint64_t* samples, std::uint64_t m) {
    StatSums* deltas = stats.delta_scratch.data() + 1;
    for (std::uint64_t k = 0; k < m; ++k) deltas[samples[k]] = StatSums{};
}

// `given`, when not null, holds the event's moved_flags.
void update_statistics_in_place(const RefinementStrategy& loss, GridTensorState& state, std::uint64_t a,
                                std::uint64_t start, std::uint64_t end,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                                const MovedFlags* given) {
    check_event_span(state, a, start, end);
    if (ranges.size() < state.n_columns) index_out_of_range("range list length", ranges.size(), state.n_columns);
    if (start == end) return;

    // The moved samples in column a's sorted order; that order does not change below.
    RefinementStats& stats = state.stats;
    const std::uint64_t m = end - start;
    const std::uint64_t* samples = stats.sorted->order[a].data() + start;
    const MovedFlags& moved = event_flags(state, a, start, end, given, stats.moved);
    update_moved_samples(loss, state, a, start, end, moved);
    for (std::uint64_t j = 0; j < state.n_columns; ++j) {
        if (j == a) continue;
        const auto [lo, hi] = ranges[j];
        if (lo > hi) continue;
        add_deltas_to_column(stats, stats.scratch, j, lo, hi, samples, m, moved);
    }
    if (!stats.bin_starts[a].empty()) {
        add_deltas_to_column(stats, stats.scratch, a, start, end - 1, samples, m, moved);
    }
    clear_deltas(stats, samples, m);
}

// Interval gains, interval totals and resplit gains (and merge pairs) of one region's column.
void recompute_region(const RefinementStrategy& loss, GridTensorState& state, const AffectedRegion& region,
                      bool one_part) {
    const std::uint64_t c = region.column;
    interval_gains_in_place(loss, state, c, region.lo, region.hi, one_part);
    const auto& splits = state.split_positions[c];
    RefinementStats& stats = state.stats;
    const std::uint64_t n = stats.gains[c].size();
    if (splits.empty()) {
        // No resplit to score, but the single interval's totals stay current as well.
        if (n > 0) stats.interval_totals[c].assign(1, IntervalTotals{interval_sums(stats, c, 0, n), n});
        return;
    }
    const std::uint64_t big_k = splits.size();
    const std::uint64_t m = count_at_most(splits, region.lo);
    const std::uint64_t u = count_at_most(splits, region.hi);

    auto& totals = stats.interval_totals[c];
    if (totals.size() != big_k + 1) index_out_of_range("interval totals", totals.size(), big_k + 1);
    for (std::uint64_t k = m; k < std::min(big_k + 1, u + 2); ++k) {
        const std::uint64_t s = k > 0 ? splits[k - 1] : 0;
        const std::uint64_t e = k < big_k ? splits[k] : n;
        totals[k] = {interval_sums(stats, c, s, e), e - s};
    }

    auto extend = [big_k](auto& list, const auto& fill) {
        if (list.size() < big_k) list.resize(big_k, fill);
    };
    extend(stats.resplit_gains[c], kNaN);
    extend(stats.resplit_left_pairs[c], kNoPair);
    extend(stats.resplit_right_pairs[c], kNoPair);
    extend(stats.merge_pairs[c], kNoPair);

    const std::uint64_t first = m > 0 ? m - 1 : 0;
    const std::uint64_t last = std::min(big_k - 1, u);
    for (std::uint64_t jj = first; jj <= last; ++jj) {
        const StatSums& p_sums = totals[jj].sums;
        const StatSums& q_sums = totals[jj + 1].sums;
        const PairUpdate left = side_update(loss, one_part, p_sums);
        const PairUpdate right = side_update(loss, one_part, q_sums);
        const PairUpdate joined = side_update(loss, one_part, p_sums + q_sums);
        stats.resplit_left_pairs[c][jj] = {left.u_plus, left.u_minus};
        stats.resplit_right_pairs[c][jj] = {right.u_plus, right.u_minus};
        stats.resplit_gains[c][jj] = left.gain + right.gain;
        stats.merge_pairs[c][jj] = {joined.u_plus, joined.u_minus};
    }
}

void recompute_gains_in_place(const RefinementStrategy& loss, GridTensorState& state,
                              const std::vector<AffectedRegion>& regions) {
    // The mode reads the multipliers and tilts, which a refresh of the gains does not change.
    const bool one_part = is_one_part_mode(state);
    for (const AffectedRegion& region : regions) recompute_region(loss, state, region, one_part);
}

// Whether no two regions name one column (each names a column below n_columns); `seen` is the
// work space, one mark per column.
bool distinct_columns(const std::vector<AffectedRegion>& regions, std::uint64_t n_columns,
                      std::vector<std::uint8_t>& seen) {
    seen.assign(n_columns, 0);
    for (const AffectedRegion& region : regions) {
        if (seen[region.column]) return false;
        seen[region.column] = 1;
    }
    return true;
}

// update_statistics then recompute_gains, with each region's column pass (its deltas, then its
// gains) through `columns`: a column's pass reads the shared deltas and writes only that
// column's lists, so the passes may run in any order or at once. Needs regions of distinct
// columns and start < end.
void refine_by_column(const RefinementStrategy& loss, GridTensorState& state, std::uint64_t a, std::uint64_t start,
                      std::uint64_t end, const std::vector<AffectedRegion>& regions, const EventColumns& columns,
                      const MovedFlags* given) {
    RefinementStats& stats = state.stats;
    const std::uint64_t m = end - start;
    const std::uint64_t* samples = stats.sorted->order[a].data() + start;
    // Which samples moved, so that the column passes read only their deltas.
    const MovedFlags& moved = event_flags(state, a, start, end, given, stats.moved);
    update_moved_samples(loss, state, a, start, end, moved, columns.loop);
    const bool binned_a = !stats.bin_starts[a].empty();
    const bool one_part = is_one_part_mode(state);
    auto pass = [&](std::uint64_t r) {
        const AffectedRegion& region = regions[r];
        DeltaScratch& scratch = columns.scratch ? columns.scratch() : stats.scratch;
        if (region.column != a) {
            if (region.lo <= region.hi) {
                add_deltas_to_column(stats, scratch, region.column, region.lo, region.hi, samples, m, moved);
            }
        } else if (binned_a) {
            add_deltas_to_column(stats, scratch, a, start, end - 1, samples, m, moved);
        }
        recompute_region(loss, state, region, one_part);
    };
    const bool a_listed =
        std::any_of(regions.begin(), regions.end(), [a](const AffectedRegion& r) { return r.column == a; });
    if (binned_a && !a_listed) add_deltas_to_column(stats, stats.scratch, a, start, end - 1, samples, m, moved);
    if (columns.loop) {
        columns.loop(regions.size(), pass);
    } else {
        for (std::uint64_t r = 0; r < regions.size(); ++r) pass(r);
    }
    clear_deltas(stats, samples, m);
}

void check_no_nan(const VectorView& column, std::uint64_t c) {
    for (std::uint64_t i = 0; i < column.size; ++i) {
        if (std::isnan(column[i])) {
            internal_stop(fmt::format("NaN in column {} of the feature matrix (row {}): values cannot be sorted",
                                      fmt::plain(c), fmt::plain(i)));
        }
    }
}

// Stable order of the samples by the column's value; the column holds no NaN (see sort_columns).
std::vector<std::uint64_t> sorted_order(const VectorView& column) {
    const std::uint64_t n = column.size;
    std::vector<std::pair<double, std::uint64_t>> keyed(n);
    for (std::uint64_t i = 0; i < n; ++i) keyed[i] = {column[i], i};
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
    std::vector<std::uint64_t> order(n);
    for (std::uint64_t l = 0; l < n; ++l) order[l] = keyed[l].second;
    return order;
}

}  // namespace

bool holds_sorted_columns(const SortedColumns& sorted, const MatrixView& x) {
    const MatrixView& s = sorted.source;
    if (s.data != x.data || s.rows != x.rows || s.cols != x.cols || s.row_stride != x.row_stride ||
        s.col_stride != x.col_stride) {
        return false;
    }
    if (sorted.order.size() != x.cols || sorted.rank.size() != x.cols) return false;
    for (std::uint64_t c = 0; c < x.cols; ++c) {
        if (sorted.order[c].size() != x.rows || sorted.rank[c].size() != x.rows) return false;
    }
    return true;
}

SortedColumns sort_columns(const MatrixView& x, const ColumnLoop& loop) {
    // A NaN stops with its column's message; with the columns sorted at once, the first column
    // holding one must still be the one named, so the check runs in column order beforehand.
    if (x.rows >= 2) {
        for (std::uint64_t c = 0; c < x.cols; ++c) check_no_nan(x.column(c), c);
    }
    SortedColumns sorted;
    sorted.order.resize(x.cols);
    sorted.rank.resize(x.cols);
    sorted.source = x;
    loop(x.cols, [&](std::uint64_t c) {
        sorted.order[c] = sorted_order(x.column(c));
        const auto& order = sorted.order[c];
        auto& rank = sorted.rank[c];
        rank.assign(x.rows, 0);
        for (std::uint64_t l = 0; l < x.rows; ++l) rank[order[l]] = l;
    });
    return sorted;
}

void serial_columns(std::uint64_t count, const std::function<void(std::uint64_t)>& body) {
    for (std::uint64_t c = 0; c < count; ++c) body(c);
}

RefinementStrategy refinement_strategy(const RefinementStrategyParams& p) {
    RefinementStrategy loss;
    static_cast<RefinementStrategyParams&>(loss) = p;
    loss.delta = 1.345;
    return loss;
}

double loss_weight(const RefinementStrategy& loss, double r) {
    if (loss.kind == LossKind::L2) return 1.0;
    const double a = std::abs(r);
    return loss.delta >= a ? 1.0 : loss.delta / a;
}

PairUpdate solve_pair_update(double a, double b, double c, double d, double e, double alpha, double tilt_tau,
                             double tilt_rho, double lo, double hi) {
    const double big_a = a + alpha + tilt_tau;
    const double big_b = b + alpha + tilt_tau;
    const double big_c = c - tilt_tau;
    const double rho = tilt_rho;
    const double det = big_a * big_b - big_c * big_c;
    // A failed solve still goes through the clamp and the objective, with the pair (0, 0).
    auto finish = [&](Solved u) {
        const double up = clamp_keep_nan(1.0 + u.u_plus, lo, hi) - 1.0;
        const double um = clamp_keep_nan(1.0 + u.u_minus, lo, hi) - 1.0;
        const double gain = 2.0 * (d * up + e * um) -
                            (big_a * (up * up) + 2.0 * big_c * up * um + big_b * (um * um)) - rho * std::abs(up - um);
        return PairUpdate{up, um, gain};
    };
    const Solved failed{0.0, 0.0};
    if (!finite(det)) return finish(failed);
    // Singular to rounding (a balanced or tiny target makes f+ and f- collinear): the solve
    // below would give noise or nothing, so the pair follows the one determined direction.
    const double norm = std::sqrt(big_a * big_a + big_b * big_b + 2.0 * (big_c * big_c));
    if (std::abs(det) < 1e-15 || norm / std::abs(det) > 1e12) {
        return finish(rank_one_pair(big_a, big_b, big_c, d, e, rho));
    }

    Solved u{};
    if (rho == 0.0) {
        u = raw_solve(big_a, big_b, big_c, d, e, det);
        if (!finite(u.u_plus) || !finite(u.u_minus)) return finish(failed);
    } else {
        const double half = rho / 2.0;
        const Solved above = raw_solve(big_a, big_b, big_c, d - half, e + half, det);
        const Solved below = raw_solve(big_a, big_b, big_c, d + half, e - half, det);
        if (above.u_plus > above.u_minus && finite(above.u_plus) && finite(above.u_minus)) {
            u = above;
        } else if (below.u_minus > below.u_plus && finite(below.u_plus) && finite(below.u_minus)) {
            u = below;
        } else {
            const Solved plain = raw_solve(big_a, big_b, big_c, d, e, det);
            const double v0 = (big_b + big_c) / det;
            const double v1 = (-big_a - big_c) / det;
            if (!finite(plain.u_plus) || !finite(plain.u_minus) || !finite(v0) || !finite(v1)) return finish(failed);
            const double t = v0 - v1;
            if (std::abs(t) <= 1e-15) return finish(failed);
            const double gap = plain.u_plus - plain.u_minus;
            u = {plain.u_plus - v0 * gap / t, plain.u_minus - v1 * gap / t};
            if (!finite(u.u_plus) || !finite(u.u_minus)) return finish(failed);
        }
    }
    return finish(u);
}

void candidate_gain(const RefinementStrategy& loss, bool one_part, RefinementStats& stats, std::uint64_t c,
                    std::uint64_t i, const StatSums& left, const StatSums& total) {
    if (std::isnan(stats.gains[c][i])) {
        stats.left_pairs[c][i] = kNoPair;
        stats.right_pairs[c][i] = kNoPair;
        return;
    }
    const PairUpdate l = side_update(loss, one_part, left);
    const PairUpdate r = side_update(loss, one_part, total - left);
    stats.left_pairs[c][i] = {l.u_plus, l.u_minus};
    stats.right_pairs[c][i] = {r.u_plus, r.u_minus};
    stats.gains[c][i] = l.gain + r.gain;
}

GridTensorState init_statistics(const RefinementStrategy& loss, GridTensorState state, const ColumnLoop& loop) {
    const std::uint64_t n = state.n_samples;
    const std::uint64_t p = state.n_columns;
    if (state.residual.size() != n || state.stats.gains.size() != p) index_out_of_range("state size", state.residual.size(), n);

    bool non_negative = true;
    for (double r : state.residual) {
        if (!(r >= 0.0)) {
            non_negative = false;
            break;
        }
    }
    if (non_negative) {
        state.lambda_plus = 1.0;
        state.lambda_minus = 0.0;
        for (auto& column : state.tilt) std::fill(column.begin(), column.end(), 0.0);
    } else {
        double s_plus = 0.0;
        double s_minus = 0.0;
        double w_sum = 0.0;
        for (double r : state.residual) {
            const double w = loss_weight(loss, r);
            if (r > 0.0) {
                s_plus = s_plus + w * r;
            } else {
                s_minus = s_minus + w * (-r);
            }
            w_sum = w_sum + w;
        }
        const double w_floor = max_or_floor(w_sum, 1e-10);
        state.lambda_plus = max_or_floor(s_plus / w_floor, 1e-10);
        state.lambda_minus = max_or_floor(s_minus / w_floor, 1e-10);
    }

    for (std::uint64_t i = 0; i < n; ++i) {
        state.f_plus[i] = state.lambda_plus;
        state.f_minus[i] = state.lambda_minus;
        set_sample_components(state, i);
    }

    RefinementStats& stats = state.stats;
    if (!holds_sorted_columns(*stats.sorted, state.x)) {
        stats.sorted = std::make_shared<const SortedColumns>(sort_columns(state.x, loop));
    }
    // Each column's prefix, totals, ties and gains read the shared per-sample values and write
    // only that column's lists (the per-sample sums are written by column 0 alone).
    const bool one_part = is_one_part_mode(state);
    loop(p, [&](std::uint64_t c) {
        const VectorView column = state.x.column(c);
        const auto& order = stats.sorted->order[c];

        auto& prefix = stats.prefix[c];
        make_room(prefix, n);
        prefix.assign(n, StatSums{});
        StatSums running{};
        for (std::uint64_t l = 0; l < n; ++l) {
            const std::uint64_t i = order[l];
            const double w = loss_weight(loss, state.residual[i]);
            const StatSums s = non_negative ? sample_sums_one_part(w, state.f_plus[i], state.stats_residual[i])
                                            : sample_sums(w, state.f_plus[i], state.f_minus[i], state.stats_residual[i]);
            running += s;
            prefix[l] = running;
            if (c == 0) {
                stats.sample_ff[i] = s.ff;
                stats.sample_gg[i] = s.gg;
                stats.sample_fg[i] = s.fg;
                stats.sample_fr[i] = s.fr;
                stats.sample_gr[i] = s.gr;
            }
        }
        stats.interval_totals[c].assign(1, IntervalTotals{running, n});

        for (std::uint64_t l = 1; l < n; ++l) {
            if (tied(column[order[l]], column[order[l - 1]])) {
                stats.gains[c][l] = kNaN;
                stats.left_pairs[c][l] = kNoPair;
                stats.right_pairs[c][l] = kNoPair;
            }
        }
        interval_gains_in_place(loss, state, c, 0, n, one_part);
    });
    stats.initialized = true;
    return state;
}

GridTensorState update_statistics(const RefinementStrategy& loss, GridTensorState state, std::uint64_t column,
                                  std::uint64_t start, std::uint64_t end,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    update_statistics_in_place(loss, state, column, start, end, ranges, nullptr);
    return state;
}

GridTensorState refine_after_event(GridTensorState state, std::uint64_t column, std::uint64_t start,
                                   std::uint64_t end, const std::vector<AffectedRegion>& regions,
                                   const RefinementStrategy& loss, const EventColumns& columns,
                                   const MovedFlags* moved) {
    if (columns.loop && !columns.scratch) {
        internal_stop("refine_after_event: a column loop needs a work space per thread");
    }
    for (const AffectedRegion& region : regions) {
        if (region.column >= state.n_columns) index_out_of_range("region column", region.column, state.n_columns);
    }
    check_event_span(state, column, start, end);
    if (start < end && distinct_columns(regions, state.n_columns, state.stats.column_marks)) {
        refine_by_column(loss, state, column, start, end, regions, columns, moved);
        return state;
    }
    // A column named twice takes its deltas once, over its last region, and all its regions'
    // gains after them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(state.n_columns, {1, 0});
    for (const AffectedRegion& region : regions) ranges[region.column] = {region.lo, region.hi};
    update_statistics_in_place(loss, state, column, start, end, ranges, moved);
    recompute_gains_in_place(loss, state, regions);
    return state;
}

GridTensorState interval_gains(const RefinementStrategy& loss, GridTensorState state, std::uint64_t c,
                               std::uint64_t lo, std::uint64_t hi) {
    interval_gains_in_place(loss, state, c, lo, hi, is_one_part_mode(state));
    return state;
}

GridTensorState recompute_gains(const RefinementStrategy& loss, GridTensorState state,
                                const std::vector<AffectedRegion>& regions) {
    recompute_gains_in_place(loss, state, regions);
    return state;
}

}  // namespace vrn::grid_tensor
