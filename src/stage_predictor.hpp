#pragma once
// One stage of the boosted model and prediction with a stage and with the whole model.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "platform/array.hpp"

namespace vrn::stage_predictor {

using grid_tensor::Aggregation;
using grid_tensor::GridTensor;

struct StagePredictor {
    std::vector<GridTensor> grid_tensors;
    GridTensor primary_grid_tensor;
    std::optional<std::vector<std::uint64_t>> candidate_indices;
    Aggregation aggregation_method = Aggregation::Combined;
    std::optional<double> scaling_plus;
    std::optional<double> scaling_minus;
    std::optional<double> energy;

    // s+ * f+ - s- * f- of the primary tensor; absent s+ counts as 1.0, absent s- as 0.0.
    std::vector<double> predict(const MatrixView& x) const;
    double effective_scaling_plus() const { return scaling_plus.value_or(1.0); }
    double effective_scaling_minus() const { return scaling_minus.value_or(0.0); }
};

using Model = std::vector<StagePredictor>;

struct Components {
    std::vector<double> f_plus;
    std::vector<double> f_minus;
};

// f+ and f- of a tensor on every row of x, the interval index capped at the last backbone value.
Components predict_components(const GridTensor& tensor, const MatrixView& x);

// Sum of the stage predictions, in stage order starting from 0.0.
std::vector<double> predict_boosted(const Model& model, const MatrixView& x);

}  // namespace vrn::stage_predictor
