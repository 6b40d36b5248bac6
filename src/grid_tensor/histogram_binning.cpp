/*
 * Cuts down a column's candidate cuts to bin boundaries. bin_boundaries picks quantile positions
 * in the column's sorted values. bin_column keeps gains and update pairs only at those boundaries
 * and replaces the per-position running sums with one cumulative sum per bin. Columns with fewer
 * than two values or no boundaries are left as they are.
 */
#include "grid_tensor/histogram_binning.hpp"

#include <algorithm>
#include <limits>

#include "platform/checked_index.hpp"

namespace vrn::grid_tensor {
namespace {

// A comparison involving NaN counts as different.
bool differ(double a, double b) { return !(a == b); }

void bin_column(GridTensorState& state, std::uint64_t j, std::uint64_t max_bins) {
    auto& st = state.stats;
    const auto& order = checked(st.sorted->order, j, "column");
    const std::uint64_t n = order.size();
    if (n < 2) return;
    std::vector<double> sorted(n);
    for (std::uint64_t p = 0; p < n; ++p) {
        if (order[p] >= state.x.rows || j >= state.x.cols) index_out_of_range("row", order[p], state.x.rows);
        sorted[p] = state.x(order[p], j);
    }
    const std::vector<std::uint64_t> bounds = bin_boundaries(sorted, max_bins);
    if (bounds.empty()) return;

    auto& gains = checked(st.gains, j, "column");
    auto& left = checked(st.left_pairs, j, "column");
    auto& right = checked(st.right_pairs, j, "column");
    auto& prefix = checked(st.prefix, j, "column");
    if (gains.size() < n || left.size() < n || right.size() < n || prefix.size() < n) {
        index_out_of_range("position", n - 1, std::min({gains.size(), left.size(), right.size(), prefix.size()}));
    }
    std::vector<std::uint8_t> is_boundary(n, 0);
    for (std::uint64_t b : bounds) is_boundary[b] = 1;
    for (std::uint64_t p = 0; p < n; ++p) {
        if (is_boundary[p]) continue;
        gains[p] = std::numeric_limits<double>::quiet_NaN();
        left[p] = UpdatePair{};
        right[p] = UpdatePair{};
    }
    auto& bin_prefix = checked(st.bin_prefix, j, "column");
    bin_prefix.clear();
    bin_prefix.reserve(bounds.size() + 1);
    // Entry i is the running sum through the last position of bin i: n = 10 with bounds {3,7}
    // gives prefix[2], prefix[6], prefix[9]. Every boundary is at least 1, so b - 1 is a valid
    // position.
    for (std::uint64_t b : bounds) bin_prefix.push_back(prefix[b - 1]);
    bin_prefix.push_back(prefix[n - 1]);
    // Swapping with an empty vector frees the storage, which clear would keep.
    std::vector<StatSums>().swap(prefix);  // release: the column now runs on per-bin sums
    checked(st.bin_starts, j, "column") = bounds;
}

}  // namespace

std::vector<std::uint64_t> bin_boundaries(const std::vector<double>& v, std::uint64_t max_bins) {
    const std::uint64_t n = v.size();
    const std::uint64_t k = std::min(n, max_bins);
    std::vector<std::uint64_t> bounds;
    std::uint64_t q = 1;
    while (q < k) {
        std::uint64_t p = n * q / k;
        ++q;
        // A cut between equal values moves on to the next quantile, which is then used up.
        while (!(p >= 1 && p < n && differ(v[p], v[p - 1]))) {
            if (q == k) return bounds;
            p = n * q / k;
            ++q;
        }
        bounds.push_back(p);
    }
    return bounds;
}

GridTensorState build_histogram_bins(GridTensorState state, std::optional<std::uint16_t> max_bins) {
    if (!max_bins || *max_bins < 2) return state;
    for (std::uint64_t j = 0; j < state.n_columns; ++j) bin_column(state, j, *max_bins);
    return state;
}

}  // namespace vrn::grid_tensor
