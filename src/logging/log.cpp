/*
 * Holds the global level and the installed logger in two atomics. The level loads and stores with
 * relaxed order, and the logger pointer with acquire and release, so a thread that sees the
 * pointer also sees the logger it points to. log applies the logger's own filter after VRN_LOG has
 * applied the global one.
 */
#include "logging/log.hpp"

#include <atomic>
#include <string>

namespace vrn::logging {

namespace {
std::atomic<int> global_level{static_cast<int>(Level::Off)};
std::atomic<Logger*> installed_logger{nullptr};
}  // namespace

void set_max_level(Level level) { global_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(global_level.load(std::memory_order_relaxed)); }

bool enabled(Level level) {
    // Off (0) would pass any global level by the comparison alone, so it is excluded first; with
    // global Info (3), Warn (2) passes and Debug (4) does not.
    return level != Level::Off && static_cast<int>(level) <= global_level.load(std::memory_order_relaxed);
}

void log(Level level, std::string_view target, std::string_view message) {
    Logger* logger = installed_logger.load(std::memory_order_acquire);
    if (logger != nullptr && logger->enabled(level, target)) logger->log(level, target, message);
}

bool set_logger(Logger& logger) {
    Logger* expected = nullptr;
    // Only the first call installs a logger; later calls leave it in place and return false.
    return installed_logger.compare_exchange_strong(expected, &logger, std::memory_order_acq_rel);
}

Level level_from_name(std::string_view given) {
    // Names match without regard to ASCII case; the locale plays no part.
    std::string name(given);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "off") return Level::Off;
    if (name == "error") return Level::Error;
    if (name == "warn") return Level::Warn;
    if (name == "info") return Level::Info;
    if (name == "debug") return Level::Debug;
    if (name == "trace") return Level::Trace;
    // Any other name, such as "verbose", gives Info rather than an error.
    return Level::Info;
}

const char* level_label(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

}  // namespace vrn::logging
