#pragma once
// A boosted fit's logging session: the receiving end of the run's event channel (its sending end
// sits in LoggingManager) and a shared handle to the run's event writer.
#include <memory>

#include "logging/channel.hpp"
#include "logging/event_logger.hpp"

namespace vrn::logging {

// Shared, single-threaded handle to one writer; at most one user borrows it at a time.
class WriterHandle {
public:
    class Borrow {
    public:
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        ~Borrow();
        EventLogger& operator*() const { return *logger_; }
        EventLogger* operator->() const { return logger_; }

    private:
        friend class WriterHandle;
        Borrow(EventLogger* logger, bool* flag) : logger_(logger), flag_(flag) {}
        EventLogger* logger_;
        bool* flag_;
    };

    explicit WriterHandle(std::unique_ptr<EventLogger> logger);
    // Stops with an internal error when the writer is already borrowed.
    Borrow borrow_mut() const;

private:
    struct Cell {
        std::unique_ptr<EventLogger> logger;
        bool borrowed = false;
    };
    std::shared_ptr<Cell> cell_;
};

struct LoggingSession {
    EventReceiver receiver;
    WriterHandle writer;
};

// Moves every event now in the channel into the session's writer, in send order.
void drain_events(LoggingSession& session);

}  // namespace vrn::logging
