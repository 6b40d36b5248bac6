#pragma once
// Shared fixtures of the stage tests: a logger that records every line, and a channel installed
// in LoggingManager whose events the test reads back.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "grid_tensor.hpp"
#include "logging/channel.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"
#include "platform/internal_error.hpp"
#include "support/recording_logger.hpp"

namespace vrn::testing {

inline std::vector<std::string> messages(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
}

// Records every log line at info and below and every event sent during the test.
class StageTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingLogger::instance().take();
        logging::set_max_level(logging::Level::Debug);
        auto [tx, rx] = logging::make_event_channel();
        logging::LoggingManager::install(std::move(tx), false);
        receiver_ = std::move(rx);
    }
    void TearDown() override {
        logging::LoggingManager::clear();
        logging::set_max_level(logging::Level::Off);
    }
    std::vector<logging::LogEvent> events() {
        std::vector<logging::LogEvent> out;
        while (auto e = receiver_.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    std::vector<LogLine> lines() { return RecordingLogger::instance().take(); }

    logging::EventReceiver receiver_;
};

// The message of the internal stop that f ends with, or "(no stop)".
inline std::string stop_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.what();
    }
    return "(no stop)";
}

// A tensor on one or more features from split points and per-interval backbone and tilt values;
// intervals follow the split points.
grid_tensor::GridTensor make_tensor(const std::vector<std::vector<double>>& splits,
                                    const std::vector<std::vector<double>>& backbone,
                                    const std::vector<std::vector<double>>& tilt, double lp = 1.0, double lm = 1.0);

}  // namespace vrn::testing
