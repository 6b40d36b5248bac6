#pragma once
// The boosted fit's side of the training-event log: open the run's session, record each
// stage's combined grid, flush at the end.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "grid_tensor.hpp"
#include "grid_tensor/params.hpp"
#include "logging/session.hpp"
#include "stage_predictor.hpp"

namespace vrn::forest {

inline constexpr const char* kFitterTarget = "vrn::forest::fitter";

// Nothing without a path; else a started run with the channel's sending end installed in
// LoggingManager. Stops when the database cannot be opened or the run row not written.
std::optional<logging::LoggingSession> open_logging_session(const std::optional<std::string>& db_path,
                                                            const grid_tensor::VRNBoostedParams& params,
                                                            std::uint64_t n_rows, std::uint64_t n_cols);

// Writes everything buffered; a failure is only reported as a warning.
void flush_logging_session(const logging::WriterHandle& writer);

void log_combined_grid(const logging::WriterHandle* writer, const stage_predictor::StagePredictor& stage,
                       std::uint64_t epoch, const std::vector<double>* f_plus, const std::vector<double>* f_minus);

// The grid tensor as one compact JSON object, keys sorted.
std::string grid_json(const grid_tensor::GridTensor& tensor);

}  // namespace vrn::forest
