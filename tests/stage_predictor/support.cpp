/*
 * Builds a test grid tensor whose intervals follow each feature's split points: splits {1, 2} give
 * (-inf, 1), (1, 2), (2, inf), and no splits give one interval over the whole line.
 */
#include "support.hpp"

#include <limits>

namespace vrn::testing {

grid_tensor::GridTensor make_tensor(const std::vector<std::vector<double>>& splits,
                                    const std::vector<std::vector<double>>& backbone,
                                    const std::vector<std::vector<double>>& tilt, double lp, double lm) {
    const double inf = std::numeric_limits<double>::infinity();
    grid_tensor::GridTensor t;
    t.splits = splits;
    for (const auto& s : splits) {
        std::vector<std::pair<double, double>> iv;
        double lower = -inf;
        for (double v : s) {
            iv.emplace_back(lower, v);
            lower = v;
        }
        iv.emplace_back(lower, inf);
        t.intervals.push_back(iv);
        // One observation per interval, so no interval counts as empty when distances are
        // weighted.
        t.observation_counts.emplace_back(s.size() + 1, 1);
    }
    t.backbone_values = backbone;
    t.tilt_values = tilt;
    t.lambda_plus = lp;
    t.lambda_minus = lm;
    return t;
}

}  // namespace vrn::testing
