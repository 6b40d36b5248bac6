/*
 * Exercises the logging event channel. Thread-local epoch and tree-id scopes are set around work.
 * The process-wide manager holds one sending end that can be replaced or cleared. Send helpers
 * stamp the current context onto events, or drop them with a warning on the simple logger. A
 * receiver drains whatever was sent. The fixture resets the shared manager and level around every
 * test, because both persist across tests in one process.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/buffers.hpp"
#include "logging/context.hpp"
#include "logging/log.hpp"
#include "logging/manager.hpp"
#include "logging/simple.hpp"
#include "stdout_capture.hpp"

namespace vrn::logging {
namespace {

// Every test starts and ends with no sending end and the level off (shared process state).
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        // The simple logger is installed so that warnings about dropped or failed sends reach
        // stdout, where StdoutCapture reads them.
        install_simple_logger();
        LoggingManager::clear();
    }
    void TearDown() override {
        LoggingManager::clear();
        set_max_level(Level::Off);
    }
    static std::vector<LogEvent> drain(EventReceiver& rx) {
        std::vector<LogEvent> out;
        while (auto e = rx.try_recv()) out.push_back(std::move(*e));
        return out;
    }
};

TEST_F(Channel, ContextScopesResetToNoneAlsoOnThrow) {
    // with_epoch returns the callable's result: 4 × 10 = 40.
    EXPECT_EQ(with_epoch(4, [] { return *current_epoch() * 10; }), 40u);
    EXPECT_FALSE(current_epoch().has_value());

    with_epoch(1, [] {
        with_tree_id(2, [] {
            EXPECT_EQ(current_epoch(), 1u);
            EXPECT_EQ(current_tree_id(), 2u);
            // The context is per thread, so a new thread starts with both values unset.
            std::thread([] {  // another thread sees none of it
                EXPECT_FALSE(current_epoch().has_value());
                EXPECT_FALSE(current_tree_id().has_value());
            }).join();
        });
        EXPECT_FALSE(current_tree_id().has_value());
        // An inner scope of the same kind resets to none, not to the outer value.
        with_epoch(7, [] {});
        EXPECT_FALSE(current_epoch().has_value());
    });

    // The exception passes through the scope, and the tree id is still cleared afterwards.
    EXPECT_THROW(with_tree_id(3, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_FALSE(current_tree_id().has_value());
}

TEST_F(Channel, ManagerInstallReplaceClearAndClosedReceiver) {
    EXPECT_FALSE(LoggingManager::is_active());
    // With no end installed, send reports failure by returning false.
    EXPECT_FALSE(LoggingManager::send(EpochScaling{}));

    auto [tx1, rx1] = make_event_channel();
    auto [tx2, rx2] = make_event_channel();
    // The second argument sets wants_residuals for this end.
    LoggingManager::install(std::move(tx1), true);
    EXPECT_TRUE(LoggingManager::is_active());
    EXPECT_TRUE(LoggingManager::wants_residuals());
    EXPECT_TRUE(LoggingManager::send(EpochScaling{{1, 0.5, 2}}));
    LoggingManager::install(std::move(tx2), false);  // replaces the first end, and its wish
    EXPECT_FALSE(LoggingManager::wants_residuals());
    EXPECT_TRUE(LoggingManager::send(EpochScaling{{3, 0.5, 4}}));
    // The event sent before the replacement stays in rx1; only later sends go to rx2.
    ASSERT_EQ(drain(rx1).size(), 1u);
    auto second = drain(rx2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(std::get<EpochScaling>(second[0]).record.epoch, 3u);

    auto [tx4, rx4] = make_event_channel();
    LoggingManager::install(std::move(tx4), true);
    LoggingManager::clear();
    // A second clear on an empty manager must be harmless.
    LoggingManager::clear();
    EXPECT_FALSE(LoggingManager::is_active());
    EXPECT_FALSE(LoggingManager::wants_residuals());

    auto [tx3, rx3] = make_event_channel();
    LoggingManager::install(std::move(tx3), false);
    { EventReceiver gone = std::move(rx3); }
    EXPECT_FALSE(LoggingManager::send(EpochScaling{}));
    set_max_level(Level::Warn);
    StdoutCapture capture;
    send_epoch_scaling({1, 2.0, 3});
    EXPECT_EQ(capture.finish(), "[vrn::logging::buffers] [WARN] Failed to send logging event (channel may be closed)\n");
}

TEST_F(Channel, SendersStampContextAndWarnOncePerDroppedEvent) {
    const std::string epoch_warn = "[vrn::logging::buffers] [WARN] Logging event dropped: epoch context not set\n";
    const std::string tree_warn = "[vrn::logging::buffers] [WARN] Logging event dropped: tree_id context not set\n";
    struct Case {
        std::optional<std::uint64_t> epoch, tree;
        Level level;
        std::string expected_output;
        std::size_t expected_events;
    };
    // Tree errors need both epoch and tree id, epoch errors and combination choices need an epoch,
    // and grids and scalings carry their own epoch. A missing epoch therefore drops three events
    // (three warnings, two delivered), while a missing tree id drops one. At Error or Off the
    // drops print nothing.
    const Case cases[] = {
        {std::nullopt, 5, Level::Warn, epoch_warn + epoch_warn + epoch_warn, 2},
        {9, std::nullopt, Level::Warn, tree_warn, 4},
        {9, 5, Level::Warn, "", 5},
        {std::nullopt, std::nullopt, Level::Error, "", 2},
        {std::nullopt, std::nullopt, Level::Off, "", 2},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_event_channel();
        LoggingManager::install(std::move(tx), false);
        set_max_level(c.level);
        StdoutCapture capture;
        std::thread([&] {  // a fresh thread, so only the case's context is set
            // These setters act directly rather than through a scope; the values disappear when
            // the thread ends.
            if (c.epoch) detail::set_epoch_context(c.epoch);
            if (c.tree) detail::set_tree_context(c.tree);
            send_tree_training_error(0.25, false);
            send_epoch_training_error(0.5, false);
            send_combination_choice("BaggedTwoTensor", 3, {{1, 0.1}, {3, 0.0}});
            send_combined_grid(CombinedGridRecord{});
            send_epoch_scaling({2, 1.5, 3});
        }).join();
        EXPECT_EQ(capture.finish(), c.expected_output);
        const auto events = drain(rx);
        EXPECT_EQ(events.size(), c.expected_events);
        for (const auto& e : events) {
            if (auto* t = std::get_if<TreeTrainingError>(&e)) {
                EXPECT_EQ(t->epoch, 9u);
                EXPECT_EQ(t->tree_id, 5u);
                EXPECT_EQ(t->err, 0.25);
            }
            if (auto* ch = std::get_if<CombinationChoice>(&e)) {
                EXPECT_EQ(ch->epoch, 9u);
                EXPECT_EQ(ch->method, "BaggedTwoTensor");
                EXPECT_EQ(ch->best_index, 3u);
                EXPECT_EQ(ch->candidates, (std::vector<Candidate>{{1, 0.1}, {3, 0.0}}));
            }
        }
        LoggingManager::clear();
    }
}

TEST_F(Channel, WithoutSessionSendersAreSilent) {
    set_max_level(Level::Trace);
    // With no end installed, the helpers print nothing even at Trace, although no context is set
    // either.
    StdoutCapture capture;
    send_tree_training_error(1.0, false);
    send_epoch_training_error(1.0, false);
    send_combination_choice("m", std::nullopt, {});
    send_combined_grid(CombinedGridRecord{});
    send_epoch_scaling({});
    EXPECT_EQ(capture.finish(), "");
}

TEST_F(Channel, ManyThreadsLoseNothingAndKeepTheirOrder) {
    auto [tx, rx] = make_event_channel();
    LoggingManager::install(std::move(tx), false);
    constexpr std::uint64_t kThreads = 8, kPerThread = 20000;
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            with_tree_id(t, [&] {
                for (std::uint64_t i = 0; i < kPerThread; ++i) with_epoch(i, [] { send_tree_training_error(0.0, false); });
            });
        });
    for (auto& th : threads) th.join();
    // Events already queued can still be received after the sending end is cleared.
    LoggingManager::clear();
    std::vector<std::uint64_t> next(kThreads, 0);
    std::uint64_t total = 0;
    while (auto e = rx.try_recv()) {
        const auto& ev = std::get<TreeTrainingError>(*e);
        // The tree id is the thread index, so next[t] is the epoch expected from thread t. This
        // requires each thread's events to arrive in the order that thread sent them.
        ASSERT_EQ(ev.epoch, next[ev.tree_id]++);
        ++total;
    }
    EXPECT_EQ(total, kThreads * kPerThread);
}

}  // namespace
}  // namespace vrn::logging
