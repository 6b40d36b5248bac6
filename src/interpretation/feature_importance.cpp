/*
 * Scores features by how much the model's per-feature values vary over a data set.
 * per_stage_importance takes, for each stage and feature, the population variance over the rows of
 * ln(backbone) and of the tilt of the interval each value falls in. stage_energy_weights gives
 * each stage its share of the mean square of its scaled f+ minus f- contribution.
 * compute_aggregated_feature_importance runs both, returning the first error, and sums the
 * per-stage variances weighted by those shares. compute_combined_feature_importance adds gamma
 * times the tilt part to the backbone part.
 */
#include "interpretation/feature_importance.hpp"

#include <cmath>
#include <vector>

#include "interpretation/interval_values.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::interpretation {

using grid_tensor::GridTensor;
using stage_predictor::Model;

namespace {

// Mean first, then the mean squared deviation from it, both summed in order from the first value.
double population_variance(const std::vector<double>& v) {
    // Two passes instead of a running sum of squares: deviations are taken from the finished mean,
    // e.g. values 1, 2, 3 give mean 2 and (1 + 0 + 1) / 3 = 2/3.
    const double n = static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / n;
    double squares = 0.0;
    for (double x : v) {
        const double d = x - mean;
        squares += d * d;
    }
    return squares / n;
}

}  // namespace

Result<StageImportance> per_stage_importance(const Model& model, const MatrixView& data_x) {
    const std::size_t p = data_x.cols;
    // Every stage must have exactly as many split lists as data_x has columns; the first
    // mismatching stage ends the call, with both counts in the message, before any array is built.
    for (const auto& stage : model) {
        const std::size_t features = feature_count(stage.primary_grid_tensor);
        if (features != p) {
            return ValueError{fmt::format("Feature dimension mismatch: data has {} features, but model has {}",
                                          fmt::plain(std::uint64_t{p}), fmt::plain(std::uint64_t{features}))};
        }
    }
    const std::size_t stages = model.size();
    StageImportance out{DenseArray::zeros({stages, p}), DenseArray::zeros({stages, p})};
    // The row buffers are allocated once and overwritten for each (stage, feature) pair, since
    // every pass fills all data_x.rows entries before the variances read them.
    std::vector<double> log_backbone(data_x.rows), tilt(data_x.rows);
    for (std::size_t s = 0; s < stages; ++s) {
        const GridTensor& g = model[s].primary_grid_tensor;
        for (std::size_t j = 0; j < p; ++j) {
            // Checked here as well as per lookup so that a damaged tensor stops also without rows.
            if (j >= g.backbone_values.size() || j >= g.tilt_values.size() || g.backbone_values[j].empty() ||
                g.tilt_values[j].size() < g.backbone_values[j].size()) {
                internal_stop("index out of range");
            }
            for (std::size_t i = 0; i < data_x.rows; ++i) {
                const auto [b, t] = interval_values(g, j, data_x(i, j));
                log_backbone[i] = std::log(b);
                tilt[i] = t;
            }
            // Row-major (S, p) layout: with p = 4, stage 1 feature 2 lands at index 1 * 4 + 2 = 6.
            out.backbone.values[s * p + j] = population_variance(log_backbone);
            out.tilt.values[s * p + j] = population_variance(tilt);
        }
    }
    return out;
}

Result<DenseArray> stage_energy_weights(const Model& model, const MatrixView& data_x) {
    const std::size_t stages = model.size();
    // Zero stages would make the uniform fallback 1/S divide by zero, so they are refused up
    // front.
    if (stages == 0) return ValueError{"Model has no stages"};
    const double n = static_cast<double>(data_x.rows);
    std::vector<double> energy(stages);
    for (std::size_t s = 0; s < stages; ++s) {
        const auto& stage = model[s];
        const auto components = stage_predictor::predict_components(stage.primary_grid_tensor, data_x);
        const double s_plus = stage.effective_scaling_plus();
        const double s_minus = stage.effective_scaling_minus();
        double squares = 0.0;
        for (std::size_t i = 0; i < data_x.rows; ++i) {
            // The stage's signed contribution for a row is f+ times its effective scaling minus f-
            // times its own scaling.
            const double contribution = components.f_plus[i] * s_plus - components.f_minus[i] * s_minus;
            squares += contribution * contribution;
        }
        energy[s] = squares / n;
    }
    double total = 0.0;
    for (double e : energy) total += e;

    DenseArray weights = DenseArray::zeros({stages});
    for (std::size_t s = 0; s < stages; ++s) {
        // A total that is zero, or NaN as when data_x has no rows and each energy is 0/0, falls
        // back to equal weights; energies 3 and 1 give 0.75 and 0.25.
        weights.values[s] = total > 0.0 ? energy[s] / total : 1.0 / static_cast<double>(stages);
    }
    return weights;
}

Result<AggregatedImportance> compute_aggregated_feature_importance(const Model& model, const MatrixView& data_x) {
    auto per_stage = per_stage_importance(model, data_x);
    // With no stages per_stage_importance succeeds with empty arrays, so that error comes from
    // stage_energy_weights instead.
    if (!per_stage.ok()) return per_stage.error();
    auto weights = stage_energy_weights(model, data_x);
    if (!weights.ok()) return weights.error();

    const std::size_t p = data_x.cols;
    const StageImportance& bd = per_stage.value();
    AggregatedImportance out{DenseArray::zeros({p}), DenseArray::zeros({p}), std::move(weights.value())};
    for (std::size_t s = 0; s < model.size(); ++s) {
        for (std::size_t j = 0; j < p; ++j) {
            // I_b[j] is the weighted sum of column j of B: weights 0.75 and 0.25 with B values 2
            // and 4 give 1.5 + 1 = 2.5.
            const double w = out.weights.values[s];
            out.backbone.values[j] = out.backbone.values[j] + bd.backbone.values[s * p + j] * w;
            out.tilt.values[j] = out.tilt.values[j] + bd.tilt.values[s * p + j] * w;
        }
    }
    return out;
}

Result<CombinedImportance> compute_combined_feature_importance(const Model& model, const MatrixView& data_x,
                                                               double gamma) {
    auto aggregated = compute_aggregated_feature_importance(model, data_x);
    if (!aggregated.ok()) return aggregated.error();
    AggregatedImportance& parts = aggregated.value();
    const std::size_t p = data_x.cols;
    DenseArray combined = DenseArray::zeros({p});
    for (std::size_t j = 0; j < p; ++j) {
        // gamma sets how much the tilt spread counts next to the backbone spread; gamma 0 returns
        // the backbone importance alone.
        combined.values[j] = parts.backbone.values[j] + gamma * parts.tilt.values[j];
    }
    // The backbone and tilt arrays are moved out of the aggregated result, which is not read
    // afterwards.
    return CombinedImportance{std::move(combined), std::move(parts.backbone), std::move(parts.tilt)};
}

}  // namespace vrn::interpretation
