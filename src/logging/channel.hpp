#pragma once
// Unbounded multi-producer, single-consumer channel of training events. A send never blocks;
// it fails (handing the event back) only once the receiving end is gone.
#include <memory>
#include <optional>
#include <utility>

#include "logging/records.hpp"

namespace vrn::logging {

namespace detail {
struct ChannelState;
}

class EventSender {
public:
    EventSender() = default;
    explicit EventSender(std::shared_ptr<detail::ChannelState> state);
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&&) noexcept = default;
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;
    ~EventSender();

    // Moves the event into the channel; when the receiver is gone, returns the event instead.
    std::optional<LogEvent> send(LogEvent&& event);

private:
    std::shared_ptr<detail::ChannelState> state_;
};

class EventReceiver {
public:
    EventReceiver() = default;
    explicit EventReceiver(std::shared_ptr<detail::ChannelState> state);
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    // The oldest event, without waiting; none when the channel is empty.
    std::optional<LogEvent> try_recv();

private:
    void disconnect();
    std::shared_ptr<detail::ChannelState> state_;
};

std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace vrn::logging
