/*
 * Turns log records into console lines and writes them straight to standard output, and installs
 * one process-wide SimpleLogger as the logging facade's logger. The level check, the line format
 * and the write are separate steps, so console_line can be used without writing.
 */
#include "logging/simple.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/internal_error.hpp"

namespace vrn::logging {

// Only the global level decides; the target never filters a record.
bool SimpleLogger::enabled(Level level, std::string_view /*target*/) const { return vrn::logging::enabled(level); }

std::string console_line(Level level, std::string_view target, std::string_view message) {
    std::string line;
    const std::string_view label = level_label(level);
    // The 7 is the fixed punctuation: "[" 1, "] [" 3, "] " 2 and the newline 1.
    line.reserve(target.size() + label.size() + message.size() + 7);
    line.append("[").append(target).append("] [").append(label).append("] ").append(message).append("\n");
    return line;
}

void SimpleLogger::log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    const std::string line = console_line(level, target, message);
    // fd 1 directly, bypassing any buffered stream: one write() per line keeps lines whole.
    const char* p = line.data();
    std::size_t left = line.size();
    // write() may take only part of the line, so the loop resumes from the first unwritten byte.
    // An interrupted call is retried, and any other error drops the rest of the line.
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void install_simple_logger() {
    // The static logger outlives every caller, since the facade keeps a reference to it.
    static SimpleLogger logger;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!set_logger(logger)) internal_stop("failed to install SimpleLogger");
    });
}

}  // namespace vrn::logging
