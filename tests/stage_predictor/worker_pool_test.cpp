#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include "stage_predictor/worker_pool.hpp"

namespace sp = vrn::stage_predictor;

namespace {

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
