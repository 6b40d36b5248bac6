/*
 * Keeps the installed sender in a function-local static and guards every read and change of it
 * with one mutex. install and clear move the old sender into a local, so it is destroyed after the
 * lock is released.
 */
#include "logging/manager.hpp"

#include <mutex>
#include <optional>

namespace vrn::logging {

namespace {
struct ManagerState {
    std::mutex mutex;
    std::optional<EventSender> sender;
    bool residuals = false;
};

ManagerState& state() {
    static ManagerState instance;
    return instance;
}
}  // namespace

void LoggingManager::install(EventSender sender, bool residuals) {
    std::optional<EventSender> previous;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        previous.swap(state().sender);
        state().sender.emplace(std::move(sender));
        state().residuals = residuals;
    }
}

void LoggingManager::clear() {
    std::optional<EventSender> previous;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        previous.swap(state().sender);
    }
}

bool LoggingManager::is_active() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().sender.has_value();
}

bool LoggingManager::wants_residuals() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // The flag survives clear(); testing the sender makes it count only while one is installed.
    return state().sender.has_value() && state().residuals;
}

bool LoggingManager::send(LogEvent&& event) {
    std::optional<LogEvent> returned;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Without a sender the event is never moved from, so it stays with the caller.
        if (!state().sender) return false;
        returned = state().sender->send(std::move(event));
    }
    // A returned event is freed here, outside the lock.
    return !returned.has_value();
}

}  // namespace vrn::logging
