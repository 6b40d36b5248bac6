#pragma once
// Telemetry of one grid-tensor fit: records built while the fit runs, buffered in its state, and
// sent once at the end stamped with the thread's epoch and tree context.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "grid_tensor.hpp"
#include "grid_tensor/state.hpp"
#include "grid_tensor/state_event.hpp"
#include "logging/records.hpp"

namespace vrn::grid_tensor {

inline constexpr const char* kLoggingHelpersTarget = "vrn::grid_tensor::logging_helpers";

// Record of a Split, Resplit or Merge, read from the state after the event; err_before is the
// state's error before it. Its residual list is left empty unless `with_residuals`.
logging::SplitEventRecord split_event_record(const GridTensorState& state, const StateEvent& event,
                                             double err_before, bool with_residuals);

// Interval table of one column: lower bounds, upper bounds, then values, f64 little-endian.
logging::ComponentStateRecord component_state_blob(const std::vector<std::pair<double, double>>& intervals,
                                                   const std::vector<double>& values, std::uint64_t column,
                                                   std::uint64_t iteration);

logging::FitLogRecord component_state_record(const GridTensorState& state, std::uint64_t column,
                                             std::uint64_t iteration);

// Both return an absent buffer unchanged.
std::optional<logging::FitLogBuffer> record_component_states(std::optional<logging::FitLogBuffer> buffer,
                                                             const GridTensorState& state, std::uint64_t iteration);
std::optional<logging::FitLogBuffer> record_f_component_stats(std::optional<logging::FitLogBuffer> buffer,
                                                              const GridTensorState& state,
                                                              std::uint64_t iteration);

// Statistics of f+ first, then of f-.
std::pair<logging::ComponentStats, logging::ComponentStats> compute_f_component_stats(
    const std::vector<double>& f_plus, const std::vector<double>& f_minus);

// Linearly interpolated quantile of the values at fraction q (NaN for no values).
double quantile(const std::vector<double>& values, double q);

// Appends the final component states of `tensor` and sends everything buffered; without a
// buffer it does nothing. Missing context or a closed channel only warn.
void emit_fit_logs(std::optional<logging::FitLogBuffer> buffer, const GridTensor& tensor, std::uint64_t iteration);

}  // namespace vrn::grid_tensor
