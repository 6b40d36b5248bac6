// Time to flush 1,000,000 buffered split events into a real SQLite file: one transaction, one
// cached prepared statement executed per row.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "logging/sqlite_logger.hpp"

namespace {

using vrn::logging::SplitAction;
using vrn::logging::SplitEventRecord;
using vrn::logging::SqliteLogger;

// Builds an event from its index alone, so every run writes the same rows. The moduli vary the
// fields: i = 14 gives Resplit (14 % 7 == 0), col 1, left_interval_idx 4, left_count 14 and
// right_count 86.
SplitEventRecord event(std::uint64_t i) {
    SplitEventRecord r;
    r.iter_no = i % 1000;
    r.action = i % 7 == 0 ? SplitAction::Resplit : SplitAction::Split;
    r.col = i % 13;
    r.left_interval_idx = i % 5;
    r.split_value = 0.001 * static_cast<double>(i);
    r.update_a = 1.0 + 1e-6 * static_cast<double>(i);
    r.update_b = 1.0 - 1e-6 * static_cast<double>(i);
    r.left_count = i % 100;
    r.right_count = 100 - i % 100;
    r.gain = 1e-3;
    r.err_before = 0.5;
    r.err_after = 0.499;
    r.n_cells_after = 6;
    return r;
}

void BM_FlushSplitEvents(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    // A random suffix keeps repeated or parallel runs out of each other's directory. Each
    // iteration then writes its own file (run0.db, run1.db, ...), so no flush lands on an earlier
    // iteration's rows.
    const auto dir = std::filesystem::temp_directory_path() / ("vrn_bench_flush_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    int round = 0;
    for (auto _ : state) {
        auto writer = std::make_unique<SqliteLogger>((dir / ("run" + std::to_string(round++) + ".db")).string(), std::nullopt,
                                                     false, false);
        writer->start_run("{}", 1000, 13);
        // All events are buffered before the clock starts, so only the flush is timed. i / 1000
        // and i % 8 spread the 1,000,000 events over 1000 values of the first argument and 8 of
        // the second.
        for (std::uint64_t i = 0; i < n; ++i) writer->push_event(i / 1000, i % 8, event(i));
        const auto start = std::chrono::steady_clock::now();
        const auto error = writer->flush();
        // With UseManualTime this becomes the reported iteration time, which leaves out logger
        // construction, buffering and the close below.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (error) state.SkipWithError(error->message.c_str());
        writer.reset();  // closing checkpoints the write-ahead log: not part of the flush
    }
    // Items are events, so the reported rate is events flushed per second of flush time.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_FlushSplitEvents)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
