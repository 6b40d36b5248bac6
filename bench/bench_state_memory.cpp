// Memory held by a fitting state per sample and column, and the cost of its set-up and of one
// incremental refresh after a split.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "grid_tensor/refinement.hpp"
#include "grid_tensor/splitting.hpp"

namespace {

// Live heap bytes, counted by a size header in front of every allocation of this program.
std::atomic<long long> g_live{0};
// Size of the header in front of each block. An offset of 16 keeps the returned pointer on the
// same 16-byte boundary that malloc's block starts on.
constexpr std::size_t kHeader = 16;

// Stores the requested n in the header and counts n rather than the block's real size, so g_live
// tracks what the program asked for. A failed malloc throws bad_alloc, as the standard operator
// new does.
void* counted_alloc(std::size_t n) {
    void* raw = std::malloc(n + kHeader);
    if (raw == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = n;
    g_live += static_cast<long long>(n);
    return static_cast<char*>(raw) + kHeader;
}

// Reads the size back from the header to subtract exactly what counted_alloc added. This only
// works for pointers that came from counted_alloc, so every new and delete form below is replaced
// together.
void counted_free(void* p) {
    if (p == nullptr) return;
    void* raw = static_cast<char*>(p) - kHeader;
    g_live -= static_cast<long long>(*static_cast<std::size_t*>(raw));
    std::free(raw);
}

}  // namespace

// All six forms go through the header scheme. The sized deletes ignore their size argument and use
// the stored one.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace vrn;
using namespace vrn::grid_tensor;

struct Data {
    std::vector<double> xs, ys;
    std::size_t n, p;
    Data(std::size_t rows, std::size_t cols) : n(rows), p(cols) {
        std::mt19937_64 gen(7);
        std::normal_distribution<double> normal(0.0, 1.0);
        xs.resize(n * p);
        ys.resize(n);
        for (auto& v : xs) v = normal(gen);
        for (auto& v : ys) v = normal(gen);
    }
    // Each call builds a fresh state over views of xs and ys, so this Data must outlive the state
    // it returns.
    GridTensorState state() const {
        return GridTensorState(MatrixView::row_major(xs.data(), n, p), VectorView::of(ys));
    }
};

// created is the heap taken by constructing the state; initialised also includes init_statistics
// and candidate_ranges. Both come from the last iteration and are divided by n * p, e.g. 100000 x
// 10 gives 1e6 cells.
void BM_InitStatistics(benchmark::State& bm) {
    const Data d(static_cast<std::size_t>(bm.range(0)), static_cast<std::size_t>(bm.range(1)));
    const RefinementStrategy loss = refinement_strategy({});
    long long created = 0, initialised = 0;
    for (auto _ : bm) {
        const long long before = g_live.load();
        GridTensorState s = d.state();
        created = g_live.load() - before;
        s = init_statistics(loss, std::move(s));
        s = candidate_ranges(std::move(s), BestSplit{});
        initialised = g_live.load() - before;
        benchmark::DoNotOptimize(s.stats.gains.data());
    }
    const double cells = static_cast<double>(d.n * d.p);
    bm.counters["bytes_per_sample_column_created"] = static_cast<double>(created) / cells;
    bm.counters["bytes_per_sample_column_initialised"] = static_cast<double>(initialised) / cells;
}
BENCHMARK(BM_InitStatistics)->Args({100000, 10})->Args({10000, 1})->Unit(benchmark::kMillisecond);

// One split in the middle of column 0: rescale the right half and refresh the statistics.
void BM_RefineAfterSplit(benchmark::State& bm) {
    const Data d(static_cast<std::size_t>(bm.range(0)), static_cast<std::size_t>(bm.range(1)));
    const RefinementStrategy loss = refinement_strategy({});
    // Statistics are built once, outside the timed loop, and every iteration refines this same
    // state.
    GridTensorState s = init_statistics(loss, d.state());
    const std::uint64_t n = d.n;
    const std::uint64_t cut = n / 2;
    // Registers one split at the middle sorted position of column 0. One empty entry is appended
    // to each per-split statistics list of column 0 alongside it.
    s.split_positions[0].push_back(cut);
    s.stats.resplit_gains[0].push_back(0.0);
    s.stats.resplit_left_pairs[0].push_back({});
    s.stats.resplit_right_pairs[0].push_back({});
    s.stats.merge_pairs[0].push_back({});
    s.stats.interval_totals[0].push_back({});
    double factor = 1.01;
    for (auto _ : bm) {
        // Affected regions are scanned before any value changes, then handed to refine_after_event
        // together with the same cut and n.
        const auto regions = scan_affected_regions(s, 0, cut, n);
        // Rescales f+ for the rows at sorted positions cut..n-1 of column 0 (the right half). It
        // then rewrites the prediction, residual and statistics residual that derive from f+.
        for (std::uint64_t l = cut; l < n; ++l) {
            const std::uint64_t i = s.stats.sorted->order[0][l];
            s.f_plus[i] *= factor;
            s.prediction[i] = s.f_plus[i] - s.f_minus[i];
            s.scaled_prediction[i] = s.prediction[i];
            s.residual[i] = s.y[i] - s.prediction[i];
            s.stats_residual[i] = s.residual[i];
        }
        s = refine_after_event(std::move(s), 0, cut, n, regions, loss);
        // Alternates the factor between 1.01 and 0.99 (2 - 1.01). Two iterations multiply by
        // 0.9999, so values drift slowly instead of growing as 1.01^k.
        factor = 2.0 - factor;
    }
}
BENCHMARK(BM_RefineAfterSplit)->Args({100000, 10})->Args({1000000, 10})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
