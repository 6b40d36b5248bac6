/*
 * Sends training log events to the LoggingManager while it is active. Events that need an epoch or
 * tree-id context are dropped with a warning when that context is unset. A failed send is also
 * reported as a warning.
 */
#include "logging/buffers.hpp"

#include <string>

#include "logging/context.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"

namespace vrn::logging {

namespace {
void warn(const char* message) { VRN_LOG(Level::Warn, kBuffersTarget, message); }

std::optional<std::uint64_t> epoch_or_warn() {
    auto epoch = current_epoch();
    if (!epoch) warn("Logging event dropped: epoch context not set");
    return epoch;
}
}  // namespace

void send_or_warn(LogEvent&& event, const char* target) {
    if (!LoggingManager::send(std::move(event))) VRN_LOG(Level::Warn, target, kSendFailedWarning);
}

void send_combined_grid(CombinedGridRecord&& record) {
    LogEvent event(CombinedGrid{std::move(record)});
    // Here and in send_epoch_scaling the event is built before the activity check, so it is
    // constructed even when nothing is sent.
    if (!LoggingManager::is_active()) return;
    send_or_warn(std::move(event));
}

void send_epoch_scaling(EpochScalingRecord record) {
    LogEvent event(EpochScaling{record});
    if (!LoggingManager::is_active()) return;
    send_or_warn(std::move(event));
}

void send_tree_training_error(double err, bool is_test) {
    if (!LoggingManager::is_active()) return;
    // The epoch is checked before the tree id, so with both unset only the epoch warning appears.
    auto epoch = epoch_or_warn();
    if (!epoch) return;
    auto tree_id = current_tree_id();
    if (!tree_id) {
        warn("Logging event dropped: tree_id context not set");
        return;
    }
    send_or_warn(TreeTrainingError{*epoch, *tree_id, err, is_test});
}

void send_epoch_training_error(double err, bool is_test) {
    if (!LoggingManager::is_active()) return;
    auto epoch = epoch_or_warn();
    if (!epoch) return;
    send_or_warn(EpochTrainingError{*epoch, err, is_test});
}

void send_combination_choice(std::string_view method, std::optional<std::uint64_t> best_index,
                             const std::vector<Candidate>& candidates) {
    // Warnings about missing context are only logged while the manager is active, since activity
    // is checked first.
    if (!LoggingManager::is_active()) return;
    auto epoch = epoch_or_warn();
    if (!epoch) return;
    send_or_warn(CombinationChoice{*epoch, std::string(method), best_index, candidates});
}

}  // namespace vrn::logging
