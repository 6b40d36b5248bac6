/*
 * Measures how far apart a stage's bags are and keeps those nearest the most central one. Each bag
 * becomes two tables of clamped logarithms, of b e^t and b e^-t per interval. A count-weighted
 * Euclidean distance is taken between every pair, and the distance-matrix row with the smallest
 * sum names the medoid. Bags are ranked by their distance to it and cut to keep_count; intervals
 * are compared position by position, so all bags must share the union grid.
 */
#include "stage_predictor/medoid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "logging/buffers.hpp"
#include "logging/log.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor/checked.hpp"
#include "stage_predictor/log_space.hpp"
#include "platform/saturate.hpp"
#include "stage_predictor/worker_pool.hpp"

namespace vrn::stage_predictor {
namespace {

using logging::Level;

// One computed entry of the distance matrix, recorded by a worker and mirrored into the matrix on
// the calling thread.
struct Triple {
    std::size_t i;
    std::size_t j;
    double d;
};

double sq(double v) { return v * v; }

}  // namespace

LogComponents log_components(const grid_tensor::GridTensor& bag) {
    LogComponents out;
    out.lp.resize(bag.backbone_values.size());
    out.lm.resize(bag.backbone_values.size());
    // The backbone is floored at 1e-10 before its log, so zero, negative or NaN backbones give ln
    // 1e-10; each tilt is capped at 50 and each sum clamped. Example: b = 2, t = 0.5 give l ≈
    // 0.693, lp ≈ 1.193, lm ≈ 0.193.
    for_each_interval(bag, [&](std::size_t f, double b, double t) {
        const double l = std::log(std::fmax(b, 1e-10));
        out.lp[f].push_back(clamp_log(std::fmin(t, 50.0) + l));
        out.lm[f].push_back(clamp_log(l + std::fmin(-t, 50.0)));
    });
    return out;
}

Table distance_weights(const Counts& interval_counts) {
    Table w(interval_counts.size());
    for (std::size_t f = 0; f < interval_counts.size(); ++f) {
        w[f].reserve(interval_counts[f].size());
        for (std::uint64_t c : interval_counts[f]) w[f].push_back(c == 0 ? 1e-12 : static_cast<double>(c));
    }
    return w;
}

double component_distance(const LogComponents& a, const LogComponents& b, const Table& weights) {
    double total = 0.0;
    // Loop bounds come from a; b and the weights are read through checked access, so a shorter
    // list there stops instead of being read past.
    for (std::size_t f = 0; f < a.lp.size(); ++f) {
        const auto& lpa = a.lp[f];
        const auto& lma = checked(a.lm, f, "minus log components");
        const auto& lpb = checked(b.lp, f, "plus log components");
        const auto& lmb = checked(b.lm, f, "minus log components");
        const auto& w = checked(weights, f, "distance weights");
        double feature_sum = 0.0;
        // Example: one interval of weight 4 with dp = 0.5 and dm = -0.5 adds 4 × (0.25 + 0.25) =
        // 2, a distance of √2 ≈ 1.414.
        for (std::size_t k = 0; k < lpa.size(); ++k) {
            const double dm = checked(lma, k, "minus log components") - checked(lmb, k, "minus log components");
            const double dp = lpa[k] - checked(lpb, k, "plus log components");
            feature_sum = feature_sum + checked(w, k, "distance weights") * (sq(dm) + sq(dp));
        }
        total = total + feature_sum;
    }
    return std::sqrt(total);
}

Table pairwise_distances(const std::vector<LogComponents>& bags, const Table& weights) {
    const std::size_t n = bags.size();
    VRN_LOG(Level::Info, kAggregateTarget,
            fmt::format("Computing pairwise component-shape distances for {} bags (parallel)", fmt::plain(std::uint64_t{n})));
    Table d(n, std::vector<double>(n, 0.0));
    // Row i holds the triples (i, j, d) for j > i; each task writes only its own slot, and the
    // calling thread mirrors them into D once the parallel section is over.
    std::vector<std::vector<Triple>> rows(n);
    // The pool takes one i per task and TBB spreads that row's j > i over threads; the last i has
    // no pair and returns at once.
    for_each_index_in_pool(n, [&](std::size_t i) {
        if (i + 1 >= n) return;
        std::vector<Triple>& row = rows[i];
        // Slot j - i - 1 holds pair (i, j), so the row is sized to its n - i - 1 pairs before any
        // task writes.
        row.resize(n - i - 1);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(i + 1, n), [&](const tbb::blocked_range<std::size_t>& rj) {
            for (std::size_t j = rj.begin(); j != rj.end(); ++j) {
                row[j - i - 1] = {i, j, component_distance(bags[i], bags[j], weights)};
            }
        });
    });
    for (const auto& row : rows) {
        // Writing both d[i][j] and d[j][i] makes the matrix symmetric; the diagonal keeps its
        // initial 0.
        for (const Triple& t : row) d[t.i][t.j] = d[t.j][t.i] = t.d;
    }
    return d;
}

Medoid find_medoid(const Table& distances) {
    if (distances.empty()) internal_stop("Cannot select median from empty grid list");
    VRN_LOG(Level::Info, kAggregateTarget, std::string("Finding median bag (medoid) from distance matrix"));
    auto row_sum = [](const std::vector<double>& r) {
        double s = 0.0;
        for (double v : r) s = s + v;
        return s;
    };
    // Strict < keeps the earliest of tied rows: sums 5, 3, 3 choose position 1. A NaN in any sum
    // compared from row 1 on stops; a single row is taken without comparison.
    Medoid best{0, row_sum(distances[0])};
    for (std::size_t r = 1; r < distances.size(); ++r) {
        const double s = row_sum(distances[r]);
        if (std::isnan(s) || std::isnan(best.row_sum)) internal_stop("NaN row sum while selecting the medoid bag");
        if (s < best.row_sum) best = {r, s};
    }
    VRN_LOG(Level::Info, kAggregateTarget,
            fmt::format("Selected grid {} as median (medoid) with total distance {}",
                        fmt::plain(std::uint64_t{best.position}), fmt::fixed(best.row_sum, 6)));
    return best;
}

std::uint64_t keep_count(double trim_percentage, std::size_t n) {
    // Example: trim 0.25 of 10 bags gives ceil(2.5) = 3 kept; a trim above 1 is capped at n.
    return std::min<std::uint64_t>(saturating_u64(std::ceil(trim_percentage * static_cast<double>(n))), n);
}

std::vector<std::size_t> select_bags_near_medoid(const std::vector<grid_tensor::GridTensor>& union_bags,
                                                 const Counts& interval_counts, double trim_percentage) {
    if (union_bags.empty()) internal_stop("Cannot select median from empty grid list");
    const std::size_t n = union_bags.size();
    const Table weights = distance_weights(interval_counts);
    std::vector<LogComponents> logs;
    logs.reserve(n);
    for (const auto& bag : union_bags) logs.push_back(log_components(bag));

    const Table d = pairwise_distances(logs, weights);
    const Medoid medoid = find_medoid(d);
    const std::uint64_t keep = keep_count(trim_percentage, n);
    VRN_LOG(Level::Info, kAggregateTarget,
            fmt::format("Using pre-computed distances to median bag {}", fmt::plain(std::uint64_t{medoid.position})));

    std::vector<logging::Candidate> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double di = d[i][medoid.position];
        if (std::isnan(di)) internal_stop("NaN distance to the medoid bag");
        pairs.emplace_back(i, di);
    }
    // The stable sort keeps tied bags in index order, so the medoid, at distance 0, leads unless a
    // lower-indexed bag is also at 0.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const logging::Candidate& a, const logging::Candidate& b) { return a.second < b.second; });
    // Truncating drops the farthest bags; a keep of 0 empties the list, so no bag is chosen.
    pairs.resize(static_cast<std::size_t>(keep));
    VRN_LOG(Level::Info, kAggregateTarget,
            fmt::format("Selected {} out of {} grids (trim_percentage={}, keep_count={})", fmt::plain(keep),
                        fmt::plain(std::uint64_t{n}), fmt::fixed(trim_percentage, 2), fmt::plain(keep)));

    logging::send_combination_choice("BaggedTwoTensor", std::uint64_t{medoid.position}, pairs);
    std::vector<std::size_t> chosen;
    chosen.reserve(pairs.size());
    for (const auto& p : pairs) chosen.push_back(static_cast<std::size_t>(p.first));
    return chosen;
}

}  // namespace vrn::stage_predictor
