/*
 * Implements the channel as one shared state block (mutex, queue and liveness flag) that both ends
 * hold through shared_ptr. send appends and try_recv pops from the front under the mutex, so
 * events leave in push order. Once the receiver disconnects, by destruction or move-assignment,
 * every send hands its event back.
 */
#include "logging/channel.hpp"

#include <deque>
#include <mutex>

namespace vrn::logging {

namespace detail {
struct ChannelState {
    std::mutex mutex;
    std::deque<LogEvent> queue;
    bool receiver_alive = true;
};
}  // namespace detail

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

EventSender::~EventSender() = default;

std::optional<LogEvent> EventSender::send(LogEvent&& event) {
    // A default-constructed or moved-from sender has no state and refuses every event.
    if (!state_) return std::move(event);
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->receiver_alive) return std::move(event);
    state_->queue.push_back(std::move(event));
    return std::nullopt;
}

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        // The old channel closes before this end takes over the other's.
        disconnect();
        state_ = std::move(other.state_);
    }
    return *this;
}

EventReceiver::~EventReceiver() { disconnect(); }

void EventReceiver::disconnect() {
    if (!state_) return;
    std::deque<LogEvent> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver_alive = false;
        // Queued events are destroyed with `dropped`, after the lock is released.
        dropped.swap(state_->queue);
    }
    state_.reset();
}

std::optional<LogEvent> EventReceiver::try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<LogEvent> event(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return event;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {EventSender(state), EventReceiver(state)};
}

}  // namespace vrn::logging
