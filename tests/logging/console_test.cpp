/*
 * Tests the console side of logging: the level filter and level names, the simple logger's line
 * format, lazy message building, refusal of a second logger, and whole lines under concurrent
 * writers. The level is process-wide, so LevelGuard sets it for a scope and puts it back to Off.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "logging/simple.hpp"
#include "platform/internal_error.hpp"
#include "stdout_capture.hpp"

namespace vrn::logging {
namespace {

struct LevelGuard {
    explicit LevelGuard(Level level) { set_max_level(level); }
    // Restoring Off keeps one test's level from leaking into later ones.
    ~LevelGuard() { set_max_level(Level::Off); }
};

TEST(Console, LevelFilterAndNames) {
    struct Case { Level filter; Level record; bool passes; };
    // A record passes when its level is no more verbose than the filter. Off lets nothing through,
    // not even Error.
    const Case cases[] = {
        {Level::Off, Level::Error, false}, {Level::Error, Level::Error, true},
        {Level::Error, Level::Warn, false}, {Level::Info, Level::Warn, true},
        {Level::Info, Level::Info, true},  {Level::Info, Level::Debug, false},
        {Level::Trace, Level::Trace, true},
    };
    for (const auto& c : cases) {
        LevelGuard guard(c.filter);
        EXPECT_EQ(enabled(c.record), c.passes) << static_cast<int>(c.filter) << " " << static_cast<int>(c.record);
    }
    EXPECT_EQ(level_from_name("warn"), Level::Warn);
    EXPECT_EQ(level_from_name("off"), Level::Off);
    // Names are matched case-insensitively, and "verbose" is accepted as Info.
    EXPECT_EQ(level_from_name("verbose"), Level::Info);
    EXPECT_EQ(level_from_name("DeBuG"), Level::Debug);
    EXPECT_EQ(level_from_name("OFF"), Level::Off);
    EXPECT_EQ(max_level(), Level::Off);
}

TEST(Console, LinesPassTheLevelAndKeepTheirFormat) {
    install_simple_logger();
    install_simple_logger();  // later calls do nothing
    std::string out;
    {
        LevelGuard guard(Level::Warn);
        StdoutCapture capture;
        VRN_LOG(Level::Warn, "vrn::logging::buffers", "careful");
        // At Warn this Info line is filtered out, so only the first line appears.
        VRN_LOG(Level::Info, "vrn::forest::fitter", "Fitting epoch 0");
        out = capture.finish();
    }
    EXPECT_EQ(out, "[vrn::logging::buffers] [WARN] careful\n");
    {
        LevelGuard guard(Level::Info);
        StdoutCapture capture;
        VRN_LOG(Level::Info, "vrn::forest::fitter", "Fitting epoch 0");
        out = capture.finish();
    }
    EXPECT_EQ(out, "[vrn::forest::fitter] [INFO] Fitting epoch 0\n");
    {
        StdoutCapture capture;  // level off: nothing, not even errors
        VRN_LOG(Level::Error, "vrn::forest::fitter", "boom");
        out = capture.finish();
    }
    EXPECT_EQ(out, "");
}

TEST(Console, MessageIsNotBuiltWhenFiltered) {
    int built = 0;
    auto message = [&] { ++built; return std::string("x"); };
    // The level is off here, so VRN_LOG must skip evaluating its message argument.
    VRN_LOG(Level::Error, "t", message());
    EXPECT_EQ(built, 0);
}

TEST(Console, SecondLoggerIsRefused) {
    install_simple_logger();
    struct Other final : Logger {
        bool enabled(Level, std::string_view) const override { return true; }
        void log(Level, std::string_view, std::string_view) override {}
        void flush() override {}
    } other;
    // set_logger returns false once a logger already holds the facade.
    EXPECT_FALSE(set_logger(other));
}

// Run in a fresh process: the facade's logger is process-wide and set once.
TEST(ConsoleDeathTest, InstallStopsWhenAnotherLoggerHoldsTheFacade) {
    // The "threadsafe" style runs the child in a fresh process, so its facade starts empty.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static struct Other final : Logger {
                bool enabled(Level, std::string_view) const override { return true; }
                void log(Level, std::string_view, std::string_view) override {}
                void flush() override {}
            } other;
            if (!set_logger(other)) std::_Exit(3);
            try {
                install_simple_logger();
            } catch (const InternalError& e) {
                // Exit code 0 means install_simple_logger threw InternalError with exactly this
                // text. Codes 3, 2 and 1 tell apart the other outcomes.
                std::_Exit(std::string(e.what()) == "failed to install SimpleLogger" ? 0 : 2);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Console, LinesFromManyThreadsNeverMix) {
    install_simple_logger();
    // Long messages of 3000 characters make any interleaving of partial writes from threads show
    // up as a broken line.
    const std::string long_message(3000, 'm');
    std::string out;
    {
        LevelGuard guard(Level::Info);
        StdoutCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                const std::string target = "thread" + std::to_string(t);
                for (int i = 0; i < 200; ++i) VRN_LOG(Level::Info, target, long_message);
            });
        for (auto& th : threads) th.join();
        out = capture.finish();
    }
    std::size_t lines = 0, pos = 0;
    while (pos < out.size()) {
        const std::size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(pos, end - pos);
        // rfind with position 0 tests whether the line starts with "[thread".
        ASSERT_EQ(line.rfind("[thread", 0), 0u);
        // The 9 is the length of "] [INFO] ", so the rest of the line must be the whole message.
        ASSERT_EQ(line.substr(line.find("] [INFO] ") + 9), long_message);
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, 8u * 200u);
}

}  // namespace
}  // namespace vrn::logging
