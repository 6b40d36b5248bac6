#pragma once
// The console logger: every record the global level admits becomes one line on the process's
// own standard output, written in one piece so lines from many threads never mix.
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace vrn::logging {

class SimpleLogger final : public Logger {
public:
    bool enabled(Level level, std::string_view target) const override;
    void log(Level level, std::string_view target, std::string_view message) override;
    void flush() override {}
};

// "[target] [LEVEL] message\n".
std::string console_line(Level level, std::string_view target, std::string_view message);

// Makes SimpleLogger the facade's logger, once per process; later calls do nothing. Stops with
// "failed to install SimpleLogger" when other code already set a logger.
void install_simple_logger();

}  // namespace vrn::logging
