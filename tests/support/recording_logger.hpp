#pragma once
// A logger for tests that records every line it is handed; installed once per test process on
// first use, so the suites can read back what the code logged.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace vrn::testing {

struct LogLine {
    logging::Level level;
    std::string target;
    std::string message;
};

class RecordingLogger final : public logging::Logger {
public:
    static RecordingLogger& instance() {
        static RecordingLogger* logger = [] {
            auto* l = new RecordingLogger();
            logging::set_logger(*l);
            return l;
        }();
        return *logger;
    }
    bool enabled(logging::Level, std::string_view) const override { return true; }
    void log(logging::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, std::string(target), std::string(message)});
    }
    void flush() override {}
    std::vector<LogLine> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace vrn::testing
