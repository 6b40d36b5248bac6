/*
 * Brings a list of grid tensors onto one shared grid per feature. Every tensor's split points for
 * a feature are gathered, sorted and thinned into union split points, which become intervals. Each
 * tensor's backbone and tilt values are then copied onto the union intervals from whichever of its
 * own intervals encloses them. The feature count comes from the first tensor.
 */
#include "stage_predictor/combine_grids.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "logging/log.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor/checked.hpp"

namespace vrn::stage_predictor {
namespace {

using grid_tensor::GridTensor;
using Interval = std::pair<double, double>;

// Turns sorted split points into one more interval than there are points: splits {1, 3} give
// (-inf, 1), (1, 3), (3, inf), and no splits give the single interval (-inf, inf).
std::vector<Interval> intervals_of(const std::vector<double>& u) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Interval> out;
    out.reserve(u.size() + 1);
    double lower = -inf;
    for (double s : u) {
        out.emplace_back(lower, s);
        lower = s;
    }
    out.emplace_back(lower, inf);
    return out;
}

// Position of the first own interval enclosing (lo, hi), scanning from the first one; for a
// degenerate interval (lo = hi, as the (inf, inf) one), the last enclosing one instead.
std::optional<std::size_t> parent_of(const std::vector<Interval>& own, const Interval& u) {
    // A split point at +inf leaves the union interval (inf, inf), which holds the +inf values
    // alone. Every own interval ending at +inf encloses it, but those values belong to the last
    // own interval starting at or below +inf, as prediction looks them up.
    if (u.first == u.second) {
        // Counting down with k-- > 0 visits own.size()-1 to 0 without wrapping the unsigned index
        // below zero.
        for (std::size_t k = own.size(); k-- > 0;) {
            if (own[k].first <= u.first && u.second <= own[k].second) return k;
        }
        return std::nullopt;
    }
    // Own intervals are scanned in order, so where two enclose u the earlier one wins.
    for (std::size_t k = 0; k < own.size(); ++k) {
        if (u.first >= own[k].first && u.second <= own[k].second) return k;
    }
    return std::nullopt;
}

// Touches every per-feature list at f only for its check, so a tensor short of any list stops
// before its values are read.
void require_features(const GridTensor& t, std::size_t f) {
    checked(t.splits, f, "split lists");
    checked(t.intervals, f, "interval lists");
    checked(t.backbone_values, f, "backbone lists");
    checked(t.tilt_values, f, "tilt lists");
}

}  // namespace

std::vector<double> union_split_points(std::vector<double> points) {
    // The NaN check must come first, since a NaN breaks the ordering the sort relies on.
    for (double v : points) {
        if (std::isnan(v)) internal_stop("NaN split point has no order in the union grid");
    }
    std::stable_sort(points.begin(), points.end());
    std::vector<double> kept;
    kept.reserve(points.size());
    for (double v : points) {
        // Comparing with the last kept point, not the previous sorted one, collapses a run of
        // close points to its first: 0, 0.6e-12, 1.2e-12 keeps 0 and 1.2e-12.
        if (kept.empty() || std::abs(v - kept.back()) >= 1e-12) kept.push_back(v);
    }
    return kept;
}

std::vector<GridTensor> combine_grids(const std::vector<GridTensor>& tensors) {
    std::vector<GridTensor> out;
    if (tensors.empty()) return out;
    // Features of later tensors beyond this count are not carried over, and a tensor with fewer
    // lists stops at the checked access below.
    const std::size_t n_features = tensors.front().intervals.size();

    std::vector<std::vector<double>> union_splits(n_features);
    std::vector<std::vector<Interval>> union_intervals(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        std::vector<double> gathered;
        for (const GridTensor& t : tensors) {
            const auto& s = checked(t.splits, f, "split lists");
            gathered.insert(gathered.end(), s.begin(), s.end());
        }
        union_splits[f] = union_split_points(std::move(gathered));
        union_intervals[f] = intervals_of(union_splits[f]);
    }

    out.reserve(tensors.size());
    for (const GridTensor& t : tensors) {
        GridTensor u;
        u.splits = union_splits;
        u.intervals = union_intervals;
        u.observation_counts.resize(n_features);
        u.backbone_values.resize(n_features);
        u.tilt_values.resize(n_features);
        for (std::size_t f = 0; f < n_features; ++f) {
            require_features(t, f);
            const auto& own = t.intervals[f];
            const auto& ui = union_intervals[f];
            std::vector<double>& b = u.backbone_values[f];
            std::vector<double>& tl = u.tilt_values[f];
            b.reserve(ui.size());
            tl.reserve(ui.size());
            for (const Interval& iv : ui) {
                const std::optional<std::size_t> k = parent_of(own, iv);
                if (k) {
                    b.push_back(checked(t.backbone_values[f], *k, "backbone values"));
                    tl.push_back(checked(t.tilt_values[f], *k, "tilt values"));
                } else {
                    VRN_LOG(logging::Level::Warn, kCombineGridsTarget,
                            fmt::format("Could not find parent interval for union interval [{}, {})",
                                        fmt::plain(iv.first), fmt::plain(iv.second)));
                    // With backbone 1 and tilt 0, both e^t * b and e^-t * b equal 1 on a union
                    // interval that no own interval encloses.
                    b.push_back(1.0);
                    tl.push_back(0.0);
                }
            }
            // Counts start at zero for every union interval; the inputs' counts are not carried
            // over.
            u.observation_counts[f].assign(ui.size(), 0);
        }
        u.scaling = 1.0;
        u.lambda_plus = t.lambda_plus;
        u.lambda_minus = t.lambda_minus;
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace vrn::stage_predictor
