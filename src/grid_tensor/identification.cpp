/*
 * Normalises a fitted factorisation per feature. The backbone is divided by its count-weighted
 * root mean square s, and both multipliers are multiplied by s. The tilt has its count-weighted
 * mean subtracted, and the sum sigma of those means goes into lambda_plus as e^sigma and into
 * lambda_minus as e^-sigma. This leaves f+ and f- unchanged apart from rounding and the floors.
 */
#include "grid_tensor/identification.hpp"

#include <algorithm>
#include <cmath>

#include "grid_tensor/clamp.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

const std::vector<std::uint64_t>& counts_of(const std::vector<std::vector<std::uint64_t>>& counts,
                                            std::size_t feature) {
    if (feature >= counts.size()) {
        internal_stop(fmt::format("identify: no observation counts for feature {} (counts hold {} features)",
                                  fmt::plain(static_cast<std::uint64_t>(feature)),
                                  fmt::plain(static_cast<std::uint64_t>(counts.size()))));
    }
    return counts[feature];
}

// Sum of the feature's counts; 0 (skip the feature) when its counts or values are empty.
std::uint64_t feature_total(const std::vector<std::vector<std::uint64_t>>& counts, std::size_t feature,
                            const std::vector<double>& values) {
    const auto& c = counts_of(counts, feature);
    if (c.empty() || values.empty()) return 0;
    std::uint64_t n = 0;
    for (std::uint64_t k : c) n += k;
    return n;
}

}  // namespace

void identify(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
              const std::vector<std::vector<std::uint64_t>>& counts, double& lambda_plus,
              double& lambda_minus) {
    for (std::size_t i = 0; i < backbone.size(); ++i) {
        auto& b = backbone[i];
        const std::uint64_t n = feature_total(counts, i, b);
        if (n == 0) continue;
        const auto& c = counts[i];
        double e = 0.0;
        const std::size_t m = std::min(c.size(), b.size());
        for (std::size_t k = 0; k < m; ++k) e = static_cast<double>(c[k]) * (b[k] * b[k]) + e;
        if (e <= 1e-12) continue;  // a NaN sum is not skipped: it ends at the floor below
        // Example: counts {1,3} with backbone {2,2} give e = 16, n = 4 and s = 2, so the backbone
        // becomes {1,1} and both multipliers double.
        const double s = max_or_floor(std::sqrt(e / static_cast<double>(n)), 1e-12);
        for (double& v : b) v = v / s;
        lambda_plus = lambda_plus * s;
        lambda_minus = lambda_minus * s;
    }
    double sigma = 0.0;
    for (std::size_t i = 0; i < tilt.size(); ++i) {
        auto& t = tilt[i];
        const std::uint64_t n = feature_total(counts, i, t);
        if (n == 0) continue;
        const auto& c = counts[i];
        double sum = 0.0;
        const std::size_t m = std::min(c.size(), t.size());
        for (std::size_t k = 0; k < m; ++k) sum = sum + static_cast<double>(c[k]) * t[k];
        // Example: counts {1,3} with tilt {0.4,0} give centre 0.1, the tilt becomes {0.3,-0.1},
        // and sigma grows by 0.1.
        const double centre = sum / static_cast<double>(n);
        for (double& v : t) v = v - centre;
        sigma = sigma + centre;
    }
    // Each shifted tilt product carries a factor e^-sigma in f+ and e^sigma in f-, and these lines
    // cancel it; the floor also replaces a NaN.
    lambda_plus = max_or_floor(std::exp(sigma) * lambda_plus, 1e-12);
    lambda_minus = max_or_floor(std::exp(-sigma) * lambda_minus, 1e-12);
}

}  // namespace vrn::grid_tensor
