#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include "logging/log.hpp"
#include "stage_predictor/worker_pool.hpp"
#include "support/recording_logger.hpp"

namespace sp = vrn::stage_predictor;

namespace {

TEST(WorkerPool, SettingIsReadCappedOrReplacedByTheProcessorsWithAWarning) {
    struct Case {
        const char* text;
        std::size_t logical;
        std::size_t count;
        bool warned;
        const char* shown = nullptr;  // the quoted text in the warning, where it is not the setting itself
    };
    const Case cases[] = {
        {nullptr, 8, 8, false},     {"3", 8, 3, false},          {"1", 8, 1, false},
        {"16", 8, 16, false},       {"007", 8, 7, false},        {"256", 8, 256, false},
        {"257", 8, 256, true},      {"100000", 8, 256, true},    {"999999999", 8, 256, true},
        {"300", 512, 300, false},   {"600", 512, 512, true},     {"0", 8, 8, true},
        {"000", 8, 8, true},        {"-3", 8, 8, true},          {"abc", 8, 8, true},
        {"", 8, 8, true},           {" 4", 8, 8, true},          {"4 ", 8, 8, true},
        {"+4", 8, 8, true},         {"1000000000", 8, 8, true},  {"99999999999999999999", 2, 2, true},
        // A byte that is no part of valid UTF-8 is shown as \xNN, valid characters as they are.
        {"\xff" "8", 8, 8, true, R"("\xff8")"},
        {"\xc3\xa9\xc3", 8, 8, true, "\"\xc3\xa9\\xc3\""},
        {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", 8, 8, true, R"("\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80")"},
        {"\xe2\x82\xac\x80\\", 8, 8, true, "\"\xe2\x82\xac\\x80\\\\\""},
    };
    for (const Case& c : cases) {
        const std::string name = c.shown ? c.shown : c.text ? std::string("\"") + c.text + "\"" : "(unset)";
        const sp::WorkerSetting got = sp::read_worker_setting(c.text, c.logical);
        EXPECT_EQ(got.count, c.count) << name;
        EXPECT_EQ(!got.warning.empty(), c.warned) << name;
        if (c.warned) {
            EXPECT_EQ(got.warning.rfind("VRN_NUM_THREADS=" + name + " ", 0), 0u) << got.warning;
            EXPECT_NE(got.warning.find(std::to_string(c.count)), std::string::npos) << got.warning;
        }
    }
    EXPECT_EQ(sp::read_worker_setting("100000", 8).warning,
              "VRN_NUM_THREADS=\"100000\" is more worker threads than the 256 allowed; using 256");
    EXPECT_EQ(sp::read_worker_setting("abc", 8).warning,
              "VRN_NUM_THREADS=\"abc\" is not a positive integer of at most 9 digits; using all 8 logical processors");
    // A long or multi-line text still makes one short line.
    const std::string long_text = "12\n" + std::string(500, '7');
    const std::string warning = sp::read_worker_setting(long_text.c_str(), 8).warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos);
    EXPECT_NE(warning.find("(503 bytes)"), std::string::npos) << warning;
    EXPECT_LT(warning.size(), 200u);
    // The cut never splits a character: 39 ASCII bytes, then two-byte characters.
    const std::string accents = std::string(39, 'a') + "\xc3\xa9\xc3\xa9";
    EXPECT_NE(sp::read_worker_setting(accents.c_str(), 8).warning.find("\"" + std::string(39, 'a') + "\"..."),
              std::string::npos);
    // Invalid bytes are cut as characters of one byte each.
    std::string escaped_run;
    for (int i = 0; i < 40; ++i) escaped_run += "\\x80";
    const std::string escaped_warning = sp::read_worker_setting(std::string(50, '\x80').c_str(), 8).warning;
    EXPECT_NE(escaped_warning.find("\"" + escaped_run + "\"... (50 bytes)"), std::string::npos);
}

TEST(WorkerPool, SettingWarningIsLoggedOnceAndWaitsForTheLogToOpen) {
    using vrn::logging::Level;
    auto& log = vrn::testing::RecordingLogger::instance();
    log.take();
    vrn::logging::set_max_level(Level::Off);
    setenv("VRN_NUM_THREADS", "abc", 1);
    const std::size_t logical = static_cast<std::size_t>(tbb::info::default_concurrency());
    EXPECT_EQ(sp::configured_worker_count(), logical);
    EXPECT_TRUE(log.take().empty());  // the log is still off: the warning waits
    vrn::logging::set_max_level(Level::Info);
    sp::report_worker_setting();
    EXPECT_EQ(sp::configured_worker_count(), logical);
    sp::report_worker_setting();
    unsetenv("VRN_NUM_THREADS");
    vrn::logging::set_max_level(Level::Off);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_EQ(lines[0].target, sp::kWorkerPoolTarget);
    EXPECT_EQ(lines[0].message, sp::read_worker_setting("abc", logical).warning);
}

TEST(WorkerPool, ResizedToACountOrBackToTheSetting) {
    unsetenv("VRN_NUM_THREADS");
    sp::resize_worker_pool(2);
    EXPECT_EQ(sp::worker_count(), 2u);
    sp::resize_worker_pool(0);
    EXPECT_EQ(sp::worker_count(), static_cast<std::size_t>(tbb::info::default_concurrency()));
}


TEST(WorkerPool, MoreThreadsThanProcessorsRunAtOnce) {
    // Every task waits for all the others, which only finishes when the pool really runs that
    // many threads together; a deadline keeps a capped scheduler from hanging the test.
    const std::size_t threads = static_cast<std::size_t>(tbb::info::default_concurrency()) + 2;
    sp::resize_worker_pool(threads);
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> all_met{true};
    sp::worker_arena().execute([&] {
        tbb::parallel_for(std::size_t{0}, threads, [&](std::size_t) {
            arrived.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (arrived.load() < threads) {
                if (std::chrono::steady_clock::now() > deadline) {
                    all_met = false;
                    return;
                }
                std::this_thread::yield();
            }
        }, tbb::simple_partitioner{});
    });
    sp::resize_worker_pool(0);
    EXPECT_TRUE(all_met.load());
}

// A task that holds per-thread state (as a bag holds its thread's fitting state) and waits for
// an isolated inner loop must never find its thread running a second such task meanwhile. Inner
// indices of uneven length leave threads idle, which then take other tasks' indices; without
// the isolation a waiting thread soon takes an outer task instead.
TEST(WorkerPool, IsolatedInnerLoopNeverStartsASecondOuterTaskOnItsThread) {
    sp::resize_worker_pool(4);
    thread_local int outer_depth = 0;
    std::atomic<int> deepest{0};
    std::atomic<std::size_t> inner_done{0};
    sp::for_each_index_in_pool(256, [&](std::size_t i) {
        ++outer_depth;
        int seen = deepest.load();
        while (outer_depth > seen && !deepest.compare_exchange_weak(seen, outer_depth)) {
        }
        sp::for_each_index_in_pool_isolated(4, [&](std::size_t k) {
            std::this_thread::sleep_for(std::chrono::microseconds(100 + 300 * ((i + k) % 3)));
            ++inner_done;
        });
        --outer_depth;
    });
    sp::resize_worker_pool(0);
    EXPECT_EQ(deepest.load(), 1);
    EXPECT_EQ(inner_done.load(), 256u * 4u);
}

// Every index runs once, never more than `at_once` at a time, and a taker never runs two at
// once (a taker's fitting state serves one bag at a time).
TEST(WorkerPool, AtMostSoManyIndicesAtOnceEachTakerOneAtATime) {
    sp::resize_worker_pool(8);
    constexpr std::size_t kCount = 40;
    constexpr std::size_t kAtOnce = 3;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::array<std::atomic<int>, kAtOnce> per_taker{};
    std::array<std::atomic<int>, kCount> runs{};
    std::atomic<bool> taker_reused_while_busy{false};
    // Indices wait for a second one to run beside them rather than count on their short work
    // overlapping: threads may start late (under emulation, many milliseconds late). A pool that
    // runs one at a time keeps `most` at 1 and passes the deadline once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    sp::for_each_index_in_pool_at_most(kCount, kAtOnce, [&](std::size_t i, std::size_t taker) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        while (most.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (taker >= kAtOnce || ++per_taker[taker] != 1) taker_reused_while_busy = true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ++runs[i];
        if (taker < kAtOnce) --per_taker[taker];
        --running;
    });
    sp::resize_worker_pool(0);
    EXPECT_LE(most.load(), static_cast<int>(kAtOnce));
    EXPECT_GE(most.load(), 2);
    EXPECT_FALSE(taker_reused_while_busy.load());
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

// A stop in one index cancels the others' nested loops; they stop as well instead of going on
// from work their loops skipped, and the first stop is the one the caller sees.
TEST(WorkerPool, AStopEndsTheOtherIndicesNestedLoopsAndIsReportedFirst) {
    sp::resize_worker_pool(4);
    constexpr int kRounds = 200;
    std::atomic<int> rounds_done{0};
    std::string seen;
    try {
        sp::for_each_index_in_pool_at_most(3, 3, [&](std::size_t i, std::size_t) {
            if (i == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                throw std::runtime_error("first stop");
            }
            for (int r = 0; r < kRounds; ++r) {
                sp::for_each_index_in_pool_isolated(
                    4, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(100)); });
                ++rounds_done;
            }
        });
    } catch (const std::exception& e) {
        seen = e.what();
    }
    sp::resize_worker_pool(0);
    EXPECT_EQ(seen, "first stop");
    EXPECT_LT(rounds_done.load(), 2 * kRounds);
}

}  // namespace
