#pragma once
// The process-wide worker pool: one task arena, created on first use and sized by the
// environment setting VRN_NUM_THREADS (a positive integer, at most the ceiling below), else by
// the logical processors.
// Work submitted here runs inside that arena, nested parallel loops included; an exception
// thrown by a task reaches the submitting thread unchanged.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vrn::stage_predictor {

tbb::task_arena& worker_arena();
// Threads of the pool (the arena's concurrency).
std::size_t worker_count();
// Replaces the pool by one of `threads` threads; 0 re-applies the sizing rule. For tests and
// benchmarks that compare pool sizes within one process; never call it while work runs.
void resize_worker_pool(std::size_t threads);

inline constexpr const char* kWorkerPoolTarget = "vrn::stage_predictor::worker_pool";

// The most threads a setting may ask for: far above the oversubscription in use (tests and
// determinism checks run twice the processors), far below what a default Linux account may start.
inline constexpr std::size_t kWorkerCeiling = 256;
// The ceiling on a machine with `logical` processors: all of them may always be asked for.
std::size_t worker_ceiling(std::size_t logical);

// What a VRN_NUM_THREADS text (null when unset) gives on a machine with `logical` processors:
// the count it names, capped at the ceiling, or `logical` when it is not a positive integer of
// at most 9 digits. `warning` is the line that tells the user when the text was not used as
// given, else empty.
struct WorkerSetting {
    std::size_t count;
    std::string warning;
};
WorkerSetting read_worker_setting(const char* text, std::size_t logical);

// The size the environment asks for, by read_worker_setting. A warning it brings is logged once
// per process: now if the log lets warnings through, else at the next report_worker_setting.
std::size_t configured_worker_count();
// Logs the setting's pending warning if there is one and the log now lets warnings through; the
// boosted fit calls it once it has set the level.
void report_worker_setting();

template <class F>
decltype(auto) run_in_pool(F&& work) {
    return worker_arena().execute(std::forward<F>(work));
}

namespace detail {
template <class F>
void parallel_indices(std::size_t count, F& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
}
}  // namespace detail

// body(i) for every i < count on the pool, each index its own task at the finest (the work per
// index is large: a bag fit, a column's set-up, a row of bag distances); returns when all are done.
template <class F>
void for_each_index_in_pool(std::size_t count, F&& body) {
    run_in_pool([&] { detail::parallel_indices(count, body); });
}

// body(i, t) for every i < count with at most `at_once` indices running at any time: that many
// takers t < at_once each take the next index not yet started until none is left, so a taker
// runs one index at a time. Threads beyond them are free for the loops nested in the bodies.
template <class F>
void for_each_index_in_pool_at_most(std::size_t count, std::size_t at_once, F&& body) {
    run_in_pool([&] {
        std::atomic<std::size_t> next{0};
        const std::size_t takers = std::max<std::size_t>(1, std::min(count, at_once));
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, takers, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t t = r.begin(); t != r.end(); ++t) {
                // After a stop the loop is cancelled: no further index starts.
                for (std::size_t i = next++; i < count && !tbb::is_current_task_group_canceling(); i = next++) {
                    body(i, t);
                }
            }
        });
    });
}

// The same from inside a pool task that holds per-thread state (a bag's fitting state): while
// its thread waits for the indices it runs only these, never another task that would take the
// same per-thread state. Idle threads still take any index.
// A stop elsewhere in the enclosing loop cancels this one, which then returns with indices
// skipped; the task stops too (with LoopCancelled, which the pool drops: the first stop is the
// one reported) rather than carry on from half-done work.
struct LoopCancelled : std::exception {
    const char* what() const noexcept override { return "loop cancelled by a stop elsewhere"; }
};

template <class F>
void for_each_index_in_pool_isolated(std::size_t count, F&& body) {
    run_in_pool([&] { tbb::this_task_arena::isolate([&] { detail::parallel_indices(count, body); }); });
    if (tbb::is_current_task_group_canceling()) throw LoopCancelled{};
}

}  // namespace vrn::stage_predictor
