#pragma once
// How much each feature contributes to the model on a data set: per stage the spread over the
// rows of the feature's log-backbone and tilt values, and those spreads weighted by stage energy.
#include "interpretation/result.hpp"
#include "platform/array.hpp"
#include "stage_predictor.hpp"

namespace vrn::interpretation {

struct StageImportance {
    DenseArray backbone;  // B, shape (S, p)
    DenseArray tilt;      // D, shape (S, p)
};

struct AggregatedImportance {
    DenseArray backbone;  // I_b, shape (p)
    DenseArray tilt;      // I_d, shape (p)
    DenseArray weights;   // w, shape (S)
};

struct CombinedImportance {
    DenseArray combined;  // I_b + gamma * I_d, shape (p)
    DenseArray backbone;  // I_b
    DenseArray tilt;      // I_d
};

// Population variances of ln(b) and of t over the rows of data_x, per stage and feature.
Result<StageImportance> per_stage_importance(const stage_predictor::Model& model, const MatrixView& data_x);

// Each stage's share of the total mean-square contribution to the prediction; 1/S each when the
// total is not positive.
Result<DenseArray> stage_energy_weights(const stage_predictor::Model& model, const MatrixView& data_x);

Result<AggregatedImportance> compute_aggregated_feature_importance(const stage_predictor::Model& model,
                                                                   const MatrixView& data_x);

Result<CombinedImportance> compute_combined_feature_importance(const stage_predictor::Model& model,
                                                               const MatrixView& data_x, double gamma);

}  // namespace vrn::interpretation
