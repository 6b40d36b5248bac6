/*
 * Connects the event channel to the writer: drain_events pulls every queued event and routes it by
 * type to the matching EventLogger push method. The writer sits in a shared cell with a borrowed
 * flag. borrow_mut sets the flag and the Borrow clears it on destruction, so a second borrow while
 * one is alive stops with an internal error.
 */
#include "logging/session.hpp"

#include <type_traits>

#include "platform/internal_error.hpp"

namespace vrn::logging {

WriterHandle::Borrow::~Borrow() { *flag_ = false; }

WriterHandle::WriterHandle(std::unique_ptr<EventLogger> logger) : cell_(std::make_shared<Cell>()) {
    cell_->logger = std::move(logger);
}

WriterHandle::Borrow WriterHandle::borrow_mut() const {
    if (cell_->borrowed) internal_stop("event writer already borrowed");
    cell_->borrowed = true;
    return Borrow(cell_->logger.get(), &cell_->borrowed);
}

namespace {
// The if constexpr chain picks one branch per alternative at compile time. The static_assert in
// the last branch makes any new LogEvent alternative fail to compile until it gets its own branch.
void deliver(EventLogger& w, LogEvent&& event) {
    std::visit(
        [&w](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SplitEvent>) {
                w.push_event(e.epoch, e.tree_id, std::move(e.record));
            } else if constexpr (std::is_same_v<E, ComponentState>) {
                w.push_component_state(e.epoch, e.tree_id, std::move(e.record));
            } else if constexpr (std::is_same_v<E, EpochTrainingError>) {
                w.push_epoch_training_error(e.epoch, e.err, e.is_test);
            } else if constexpr (std::is_same_v<E, TreeTrainingError>) {
                w.push_tree_training_error(e.epoch, e.tree_id, e.err, e.is_test);
            } else if constexpr (std::is_same_v<E, FComponentStats>) {
                w.push_f_component_stats(e.epoch, e.tree_id, e.iter_no, e.f_plus, e.f_minus);
            } else if constexpr (std::is_same_v<E, CombinationChoice>) {
                w.push_combination_choice(e.epoch, e.method, e.best_index, std::move(e.candidates));
            } else if constexpr (std::is_same_v<E, CombinedGrid>) {
                w.push_combined_grid(std::move(e.record));
            } else {
                static_assert(std::is_same_v<E, EpochScaling>);
                w.push_epoch_scaling(e.record);
            }
        },
        std::move(event));
}
}  // namespace

void drain_events(LoggingSession& session) {
    // Loops until try_recv finds the queue empty, so events sent while draining are picked up in
    // the same loop. The borrow is taken again for each event and released at the end of each
    // pass.
    while (auto event = session.receiver.try_recv()) {
        auto writer = session.writer.borrow_mut();
        deliver(*writer, std::move(*event));
    }
}

}  // namespace vrn::logging
