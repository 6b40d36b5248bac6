#pragma once
// The levelled logging facade: one process-wide level (initially off) and one logger.
// Call sites test the level before they format a message:
//   VRN_LOG(Level::Info, "vrn::forest::fitter", fmt::format("Fitting epoch {}", fmt::plain(e)));
// formats only when the record passes.
#include <string_view>

namespace vrn::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

void set_max_level(Level level);
Level max_level();
// True when a record of this level passes the global level.
bool enabled(Level level);
// Hands a record to the installed logger (nothing when none is installed or the level filters it).
void log(Level level, std::string_view target, std::string_view message);
// A level name ("off", "error", "warn", "info", "debug", "trace", in any ASCII case); other
// names give info.
Level level_from_name(std::string_view name);
const char* level_label(Level level);  // "ERROR", "WARN", ...

// The facade's logger interface; one logger per process, set once.
class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(Level level, std::string_view target, std::string_view message) = 0;
    virtual void flush() = 0;
};

// Makes `logger` (which must outlive the process's logging) the facade's logger; false when
// a logger is already set.
bool set_logger(Logger& logger);

}  // namespace vrn::logging

#define VRN_LOG(level, target, message_expr)                                     \
    do {                                                                         \
        if (::vrn::logging::enabled(level)) {                                    \
            ::vrn::logging::log((level), (target), (message_expr));              \
        }                                                                        \
    } while (0)
