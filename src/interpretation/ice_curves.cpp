/*
 * Builds individual conditional expectation curves stage by stage. For each stage one FactorTable
 * serves every lookup. The varied feature's factors for the range values are formed once per
 * stage. Each observation's product over the other features is formed once and reused across the
 * whole range. Entry (i, k, 2s) holds the stage's scaled f+ part and entry (i, k, 2s+1) its
 * negated scaled f- part.
 */
#include "interpretation/ice_curves.hpp"

#include <vector>

#include "interpretation/interval_values.hpp"
#include "platform/format.hpp"

namespace vrn::interpretation {

using grid_tensor::GridTensor;

Result<DenseArray> ice_curves(const stage_predictor::Model& model, const MatrixView& observations,
                              std::uint64_t feature_index, const VectorView& x_range, const MatrixView& data_x) {
    const std::size_t c = observations.cols;
    if (feature_index >= c) {
        return ValueError{fmt::format("feature_index {} out of bounds (n_features={})", fmt::plain(feature_index),
                                      fmt::plain(std::uint64_t{c}))};
    }
    if (data_x.cols != c) {
        return ValueError{fmt::format("observations and data_x must have the same number of columns, got {} and {}",
                                      fmt::plain(std::uint64_t{c}), fmt::plain(std::uint64_t{data_x.cols}))};
    }
    // An empty range is refused, while zero observations or zero stages simply give an empty
    // array.
    if (x_range.size == 0) return ValueError{"x_range must contain at least one value"};

    const std::size_t stages = model.size();
    const std::size_t n_obs = observations.rows;
    const std::size_t n_range = x_range.size;
    const std::size_t width = 2 * stages;
    DenseArray out = DenseArray::zeros({n_obs, n_range, width});

    // The varied feature's two factors per range value, the same for every observation of a stage.
    std::vector<double> range_plus(n_range), range_minus(n_range);
    for (std::size_t s = 0; s < stages; ++s) {
        const auto& stage = model[s];
        const GridTensor& g = stage.primary_grid_tensor;
        const std::size_t features = feature_count(g);
        // This is checked before the empty-observation skip, so a mismatching grid is reported
        // even when there is nothing to evaluate; together with the first check it keeps
        // feature_index inside the tensor.
        if (features != c) {
            return ValueError{fmt::format("Feature count mismatch: observations has {} columns but grid has {}",
                                          fmt::plain(std::uint64_t{c}), fmt::plain(std::uint64_t{features}))};
        }
        if (n_obs == 0) continue;
        const double s_plus = stage.effective_scaling_plus();
        const double s_minus = stage.effective_scaling_minus();
        const FactorTable factors(g);
        for (std::size_t k = 0; k < n_range; ++k) {
            // b * (-e^-t) is exactly -(e^-t * b): negation commutes with rounding.
            const IntervalFactors a = factors(feature_index, x_range[k]);
            range_plus[k] = a.plus;
            range_minus[k] = -a.minus;
        }
        for (std::size_t i = 0; i < n_obs; ++i) {
            // The products start from the stage's lambda values and take each other feature's
            // factor in feature order.
            double p_plus = g.lambda_plus;
            double p_minus = g.lambda_minus;
            for (std::size_t j = 0; j < c; ++j) {
                if (j == feature_index) continue;
                const IntervalFactors a = factors(j, observations(i, j));
                p_plus = p_plus * a.plus;
                p_minus = p_minus * a.minus;
            }
            // Observation i owns n_range * width consecutive values; with 3 range values and 2
            // stages (width 4), observation 1 starts at 12, and range value 2 of stage 1 sits at
            // 12 + 8 + 2 = 22.
            double* row = out.values.data() + i * n_range * width;
            for (std::size_t k = 0; k < n_range; ++k) {
                row[k * width + 2 * s] = (range_plus[k] * p_plus) * s_plus;
                row[k * width + 2 * s + 1] = (range_minus[k] * p_minus) * s_minus;
            }
        }
    }
    return out;
}

}  // namespace vrn::interpretation
