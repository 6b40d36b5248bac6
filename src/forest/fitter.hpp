#pragma once
// The boosted fit over epochs.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "grid_tensor/params.hpp"
#include "logging/session.hpp"
#include "platform/array.hpp"
#include "platform/rng.hpp"
#include "stage_predictor.hpp"
#include "stage_predictor/fitter.hpp"

namespace vrn::forest {

std::pair<stage_predictor::Model, grid_tensor::FitOutput> fit_boosted(const MatrixView& x, const VectorView& y,
                                                                      const grid_tensor::VRNBoostedParams& params);

// Working state of one boosted fit, owned by the call.
struct BoostedFitState {
    MatrixView x;
    VectorView y;
    grid_tensor::StagePredictorParams sp;  // n_iter shrinks by the decay from epoch to epoch
    double decay = 1.0;
    Rng rng;
    std::vector<double> residual;
    // n_rows x 2*epochs, column-major: column 2e is f+ of stage e, column 2e+1 is -f-.
    std::vector<double> coefficients;
    stage_predictor::Model model;
    std::optional<logging::LoggingSession> session;
    stage_predictor::StageWorkspace workspace;
};

// Epoch e inside its epoch scope: a stage fitted to the residual, all scalings re-projected onto
// y by least squares, the new residual; appends the stage to the model.
void fit_epoch(std::uint64_t e, BoostedFitState& state);

// max(1, round-half-away(n_iter * decay)) with a saturating conversion.
std::uint64_t decayed_n_iter(std::uint64_t n_iter, double decay);

}  // namespace vrn::forest
