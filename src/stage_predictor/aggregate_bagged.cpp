/*
 * Merges several bagged grid tensors into one. combine_grids first puts the bags on a shared grid,
 * the rows of x are counted into that grid's intervals, and each bag's backbone and tilt are
 * centred on those counts. The chosen bags (all of them, or those picked by
 * select_bags_near_medoid) become plus and minus factors per interval. These are averaged
 * geometrically, turned back into backbone and tilt, and passed through grid_tensor::identify. The
 * result takes the shared splits, intervals and counts, geometric-mean lambdas, and a scaling of
 * 1.0.
 */
#include "stage_predictor/aggregate_bagged.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "grid_tensor/identification.hpp"
#include "logging/buffers.hpp"
#include "logging/log.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor/checked.hpp"
#include "stage_predictor/combine_grids.hpp"
#include "stage_predictor/log_space.hpp"

namespace vrn::stage_predictor {
namespace {

using grid_tensor::GridTensor;
using logging::Level;

// The plus and minus components of one chosen bag, per feature and interval, and its lambdas.
struct BagComponents {
    // Indexed [feature][interval], in the order for_each_interval visits the intervals.
    Table plus;
    Table minus;
    double lambda_plus = 1.0;
    double lambda_minus = 1.0;
};

BagComponents components_of(const GridTensor& bag) {
    BagComponents c;
    c.plus.resize(bag.backbone_values.size());
    c.minus.resize(bag.backbone_values.size());
    for_each_interval(bag, [&](std::size_t f, double b, double t) {
        // The backbone is floored at 1e-10 and each exponent capped at 50, which keeps both
        // factors finite. For b = 2 and t = ln 3, plus is 6 and minus is 2/3.
        const double bp = std::fmax(b, 1e-10);
        c.plus[f].push_back(std::exp(std::fmin(t, 50.0)) * bp);
        c.minus[f].push_back(bp * std::exp(std::fmin(-t, 50.0)));
    });
    c.lambda_plus = bag.lambda_plus;
    c.lambda_minus = bag.lambda_minus;
    return c;
}

double total_weight(const std::vector<double>& w) {
    double s = 0.0;
    for (double v : w) s = s + v;
    // A sum that is zero, negative or NaN stops.
    if (!(s > 0.0)) internal_stop("Total weight must be positive");
    return s;
}

// exp of the weighted mean of clamped logarithms, terms in list order.
template <class Get>
double geometric_mean(const std::vector<double>& w, double total, Get value_of) {
    double s = 0.0;
    // Each value goes through clamped_log before it is weighted, and the sum is divided by total
    // before exp.
    for (std::size_t i = 0; i < w.size(); ++i) s = s + w[i] * clamped_log(value_of(i));
    return std::exp(s / total);
}

struct Combined {
    Table backbone;
    Table tilt;
};

Combined combine_components(const std::vector<BagComponents>& chosen) {
    if (chosen.empty()) internal_stop("Cannot combine empty candidate grids");
    // All weights are 1.0, so total equals the bag count and each mean is a plain geometric mean
    // over the chosen bags.
    const std::vector<double> w(chosen.size(), 1.0);
    const double total = total_weight(w);
    const BagComponents& first = chosen.front();
    Combined out;
    out.backbone.resize(first.plus.size());
    out.tilt.resize(first.plus.size());
    // The first bag fixes the shape; every other bag is read through checked with the same feature
    // and interval indices.
    for (std::size_t f = 0; f < first.plus.size(); ++f) {
        for (std::size_t k = 0; k < first.plus[f].size(); ++k) {
            const double p = geometric_mean(w, total, [&](std::size_t i) {
                return checked(checked(chosen[i].plus, f, "plus components"), k, "plus components");
            });
            const double m = geometric_mean(w, total, [&](std::size_t i) {
                return checked(checked(chosen[i].minus, f, "minus components"), k, "minus components");
            });
            const double ph = std::fmax(p, 1e-10);
            const double mh = std::fmax(m, 1e-10);
            // sqrt(p m) and half of log(p / m) undo components_of: plus 6 and minus 2/3 give back
            // backbone 2 and tilt ln 3. Because the ratio is held within [1e-10, 1e10], a tilt
            // never goes beyond about plus or minus 11.5.
            out.backbone[f].push_back(std::sqrt(ph * mh));
            out.tilt[f].push_back(0.5 * std::log(std::fmin(std::fmax(ph / mh, 1e-10), 1e10)));
        }
    }
    return out;
}

std::pair<double, double> combine_lambdas(const std::vector<BagComponents>& chosen) {
    if (chosen.empty()) internal_stop("Cannot combine empty lambda list");
    const std::vector<double> w(chosen.size(), 1.0);
    const double total = total_weight(w);
    // The lambdas get the same unweighted geometric mean, each through clamped_log.
    return {geometric_mean(w, total, [&](std::size_t i) { return chosen[i].lambda_plus; }),
            geometric_mean(w, total, [&](std::size_t i) { return chosen[i].lambda_minus; })};
}

// Sum of a feature's counts as a real, and whether the feature takes part in normalisation.
std::optional<double> usable_total(const std::vector<std::uint64_t>& counts, const std::vector<double>& values) {
    // Empty counts or empty values leave the feature out of normalisation.
    if (counts.empty() || values.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (std::uint64_t c : counts) n += c;
    const double total = static_cast<double>(n);
    // Counts are integers, so a total at or below 1e-12 means every count is zero.
    if (total <= 1e-12) return std::nullopt;
    return total;
}

// Interval counts of column f by walking its sorted values along the split list in order.
void count_by_sorted_walk(const MatrixView& x, std::size_t f, const std::vector<double>& u,
                          std::vector<std::uint64_t>& counts) {
    std::vector<double> column(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) column[i] = x(i, f);
    // Because the column is sorted ascending, v only grows, and the split list is walked once for
    // the whole column.
    if (column.size() >= 2) std::sort(column.begin(), column.end());
    std::size_t v = 0;
    for (double value : column) {
        while (v < u.size() && value >= u[v]) ++v;
        // For u = [1, 3] and the sorted column 0, 2, 5, the intervals are 0, 1 and 2; a value
        // equal to a split goes to the interval above it.
        checked(counts, v, "interval counts");
        counts[v] += 1;
    }
}

}  // namespace

Counts count_interval_samples(const GridTensor& union_bag, const MatrixView& x) {
    const std::size_t nf = union_bag.intervals.size();
    Counts counts(nf);
    for (std::size_t f = 0; f < nf; ++f) {
        // Counts are sized by the intervals list, not by the split list; each interval index found
        // is read through checked.
        counts[f].assign(union_bag.intervals[f].size(), 0);
        if (f >= x.cols) {
            internal_stop("index out of range: x has " + std::to_string(x.cols) + " columns, the bags " +
                          std::to_string(nf) + " features");
        }
        // With a single row no NaN check is made.
        if (x.rows >= 2) {
            for (std::size_t i = 0; i < x.rows; ++i) {
                if (std::isnan(x(i, f))) internal_stop("NaN in feature column " + std::to_string(f) + " has no order");
            }
        }
        const std::vector<double>& u = checked(union_bag.splits, f, "split lists");
        // adjacent_find looks for a pair that is out of order or involves NaN. If there is none,
        // the splits are ascending and a binary search per value replaces the sort.
        if (std::adjacent_find(u.begin(), u.end(), [](double a, double b) { return !(a <= b); }) == u.end()) {
            // Ascending splits: a value's interval is the number of splits at or below it, as the
            // walk over the sorted column finds, so the column need not be sorted.
            for (std::size_t i = 0; i < x.rows; ++i) {
                const double value = x(i, f);
                const auto v = static_cast<std::size_t>(
                    std::partition_point(u.begin(), u.end(), [value](double s) { return value >= s; }) - u.begin());
                checked(counts[f], v, "interval counts");
                counts[f][v] += 1;
            }
        } else {
            // Out-of-order splits fall back to the walk, where v stops at the first split above
            // the value and never moves back.
            count_by_sorted_walk(x, f, u, counts[f]);
        }
    }
    return counts;
}

void normalise_bag(GridTensor& bag, const Counts& counts) {
    for (std::size_t f = 0; f < bag.backbone_values.size(); ++f) {
        const auto& c = checked(counts, f, "interval counts");
        auto& b = bag.backbone_values[f];
        const std::optional<double> total = usable_total(c, b);
        if (!total) continue;
        double s = 0.0;
        // Only intervals present in both lists enter the sum, but every value of the feature is
        // rescaled.
        for (std::size_t k = 0; k < std::min(c.size(), b.size()); ++k) {
            s = s + static_cast<double>(c[k]) * clamped_log(b[k]);
        }
        // The count-weighted mean of the clamped logs is subtracted from every log. Counts [1, 3]
        // and values [e, 1] give mu = 0.25 and new values e^0.75 and e^-0.25.
        const double mu = s / *total;
        for (double& v : b) v = std::exp(clamped_log(v) - mu);
    }
    for (std::size_t f = 0; f < bag.tilt_values.size(); ++f) {
        const auto& c = checked(counts, f, "interval counts");
        auto& t = bag.tilt_values[f];
        const std::optional<double> total = usable_total(c, t);
        if (!total) continue;
        double s = 0.0;
        for (std::size_t k = 0; k < std::min(c.size(), t.size()); ++k) s = s + static_cast<double>(c[k]) * t[k];
        // The tilt is shifted by its count-weighted mean: counts [1, 3] and tilts [2, 0] give mu =
        // 0.5 and new tilts [1.5, -0.5].
        const double mu = s / *total;
        for (double& v : t) v = v - mu;
    }
}

GridTensor aggregate_bagged(const std::vector<GridTensor>& bags, const MatrixView& x, double trim_percentage) {
    // A single bag is returned as a copy, with no shared grid, counting or normalisation.
    if (bags.size() == 1) return bags.front();
    if (bags.empty()) internal_stop("Cannot aggregate empty grid list");
    const std::size_t n = bags.size();

    std::vector<GridTensor> union_bags = combine_grids(bags);
    // The counts come only from the first shared bag and are applied to every bag.
    Counts counts = count_interval_samples(union_bags.front(), x);
    for (GridTensor& bag : union_bags) normalise_bag(bag, counts);

    std::vector<std::size_t> chosen;
    // With trim_percentage at or above 1.0 every bag is chosen. Each is logged with distance 0.0
    // and no value for the second argument; 1.0 is printed as 1.00.
    if (trim_percentage >= 1.0) {
        VRN_LOG(Level::Info, kAggregateTarget,
                fmt::format("trim_percentage is {}, combining all {} grids without distance computation",
                            fmt::fixed(trim_percentage, 2), fmt::plain(std::uint64_t{n})));
        std::vector<logging::Candidate> candidates;
        candidates.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            candidates.emplace_back(i, 0.0);
            chosen.push_back(i);
        }
        logging::send_combination_choice("BaggedTwoTensor", std::nullopt, candidates);
    } else {
        // Otherwise select_bags_near_medoid makes the choice from the normalised bags and the
        // counts.
        chosen = select_bags_near_medoid(union_bags, counts, trim_percentage);
    }

    std::vector<BagComponents> components;
    components.reserve(chosen.size());
    for (std::size_t i : chosen) components.push_back(components_of(union_bags[i]));
    Combined combined = combine_components(components);

    double unused_plus = 1.0;
    double unused_minus = 1.0;
    // identify adjusts backbone and tilt against the counts. Its two scalar outputs are not read
    // afterwards, because the lambdas come from combine_lambdas.
    grid_tensor::identify(combined.backbone, combined.tilt, counts, unused_plus, unused_minus);
    const auto [lambda_plus, lambda_minus] = combine_lambdas(components);

    GridTensor result;
    // Splits and intervals are moved out of the first shared bag, which is not used after this
    // point.
    result.splits = std::move(union_bags.front().splits);
    result.intervals = std::move(union_bags.front().intervals);
    result.observation_counts = std::move(counts);
    result.scaling = 1.0;
    result.backbone_values = std::move(combined.backbone);
    result.tilt_values = std::move(combined.tilt);
    result.lambda_plus = lambda_plus;
    result.lambda_minus = lambda_minus;
    return result;
}

}  // namespace vrn::stage_predictor
