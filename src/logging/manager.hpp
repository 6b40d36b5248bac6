#pragma once
// The process-wide, optional sending end of the run's event channel. One mutex guards it; every
// send holds that mutex while it pushes, so events of one thread keep their order and events of
// different threads appear in lock order.
#include "logging/channel.hpp"
#include "logging/records.hpp"

namespace vrn::logging {

class LoggingManager {
public:
    // Drops the installed sending end, if any, and installs this one; `residuals` tells fits
    // whether the receiving writer stores the residual lists of split events.
    static void install(EventSender sender, bool residuals);
    // Drops the installed sending end, if any.
    static void clear();
    static bool is_active();
    // True while a sending end is installed whose writer stores residual lists.
    static bool wants_residuals();
    // True when the event reached the channel; false (event dropped) without a sending end or
    // when the receiving end is gone.
    static bool send(LogEvent&& event);
};

}  // namespace vrn::logging
