#pragma once
// Senders of training events: stamp the event with the thread's context and hand it to
// LoggingManager. They never fail towards the caller; a dropped event at most logs a warning.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "logging/records.hpp"

namespace vrn::logging {

inline constexpr const char* kBuffersTarget = "vrn::logging::buffers";
inline constexpr const char* kSendFailedWarning = "Failed to send logging event (channel may be closed)";

void send_combined_grid(CombinedGridRecord&& record);
void send_epoch_scaling(EpochScalingRecord record);
void send_tree_training_error(double err, bool is_test);
void send_combination_choice(std::string_view method, std::optional<std::uint64_t> best_index,
                             const std::vector<Candidate>& candidates);
void send_epoch_training_error(double err, bool is_test);

// LoggingManager::send, with the failed-send warning logged at `target`.
void send_or_warn(LogEvent&& event, const char* target = kBuffersTarget);

}  // namespace vrn::logging
