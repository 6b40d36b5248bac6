#include "grid_tensor/state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

constexpr std::uint64_t kFetchAhead = 16;
// A column has at most 65535 bin starts (max_bins is 16-bit), so at most 65536 bins.
constexpr std::uint64_t kMostBins = 65536;

}  // namespace

RefinementStats::RefinementStats(std::uint64_t n, std::uint64_t p)
    : prefix(p),
      sample_ff(n, 0.0),
      sample_gg(n, 0.0),
      sample_fg(n, 0.0),
      sample_fr(n, 0.0),
      sample_gr(n, 0.0),
      interval_totals(p, std::vector<IntervalTotals>(1)),
      left_pairs(p, std::vector<UpdatePair>(n)),
      right_pairs(p, std::vector<UpdatePair>(n)),
      resplit_left_pairs(p),
      resplit_right_pairs(p),
      gains(p, std::vector<double>(n, 0.0)),
      resplit_gains(p),
      order(p),
      rank(p, std::vector<std::uint64_t>(n, 0)),
      bin_starts(p),
      bin_prefix(p),
      initialized(false),
      merge_pairs(p),
      delta_scratch(n + 1),
      window_scratch(std::min<std::uint64_t>(n, kMostBins)),
      mark_scratch(n, 0) {}

GridTensorState::GridTensorState(const MatrixView& x_view, const VectorView& y_view)
    : x(x_view), y(y_view) {
    if (y.size != x.rows) {
        internal_stop(fmt::format("shape mismatch: y holds {} values but x has {} rows", fmt::plain(std::uint64_t{y.size}),
                                  fmt::plain(std::uint64_t{x.rows})));
    }
    const std::uint64_t n = x.rows;
    const std::uint64_t p = x.cols;
    stats = RefinementStats(n, p);
    backbone.assign(p, std::vector<double>{1.0});
    tilt.assign(p, std::vector<double>{0.0});
    split_positions.assign(p, {});
    f_plus.assign(n, 1e-10);
    f_minus.assign(n, 1e-10);
    prediction.resize(n);
    scaled_prediction.resize(n);
    residual.resize(n);
    stats_residual.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) set_sample_components(*this, i);
    error = residual_square_sum(residual);
    n_samples = n;
    n_columns = p;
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

std::vector<AffectedRegion> scan_affected_regions(const GridTensorState& state, std::uint64_t c,
                                                  std::uint64_t start, std::uint64_t end) {
    const auto& order = state.stats.order;
    if (c >= order.size() || start > end || end == 0 || end > order[c].size()) {
        internal_stop(fmt::format("index out of range: positions {}..{} of column {}", fmt::plain(start),
                                  fmt::plain(end), fmt::plain(c)));
    }
    std::vector<AffectedRegion> regions;
    regions.reserve(state.n_columns);
    regions.push_back({start, end - 1, c});
    if (start == end) return regions;
    for (std::uint64_t k = 0; k < state.n_columns; ++k) {
        if (k == c) continue;
        const auto& rank = state.stats.rank[k];
        const auto& moved = order[c];
        std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t hi = 0;
        for (std::uint64_t l = start; l < end; ++l) {
            // The ranks are read at random over n entries; fetching ahead keeps misses in flight.
            if (l + kFetchAhead < end) __builtin_prefetch(&rank[moved[l + kFetchAhead]]);
            const std::uint64_t r = rank[moved[l]];
            if (r < lo) lo = r;
            if (r > hi) hi = r;
        }
        regions.push_back({lo, hi, k});
    }
    return regions;
}

}  // namespace vrn::grid_tensor
