// Wall time and peak heap of one grid-tensor fit (n_iter 25, p = 10) for BestSplit and the
// default RandomSplit at growing n. Time per event should grow about linearly in n.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "grid_tensor/fit.hpp"
#include "logging/log.hpp"
#include "platform/rng.hpp"

// The replaced operators below pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Heap accounting of the whole process: bytes live now and the most seen since the last reset.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
    if (p == nullptr) return;
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void note_free(void* p) {
    if (p != nullptr) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    note_free(p);
    std::free(p);
}

namespace {

using namespace vrn;
using namespace vrn::grid_tensor;

constexpr std::size_t kCols = 10;

struct Problem {
    std::vector<double> x;
    std::vector<double> y;
};

// Uniform features on a grid of 10^4 values (ties occur, as in real data) and a mixed-sign target.
const Problem& problem(std::size_t n) {
    static std::map<std::size_t, Problem> cache;
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    Problem p;
    Rng rng = Rng::seed_from_u64(n);
    p.x.resize(n * kCols);
    p.y.resize(n);
    for (double& v : p.x) v = static_cast<double>(rng.gen_range(10000)) / 10000.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double* r = &p.x[i * kCols];
        p.y[i] = std::sin(6.0 * r[0]) + (r[1] > 0.5 ? 1.0 : -0.5) * r[2] + 0.3 * r[3] - 0.2 +
                 static_cast<double>(rng.gen_range(1000)) / 5000.0;
    }
    return cache.emplace(n, std::move(p)).first->second;
}

// Reads the fit's closing counts line to know how many events it applied.
class CountsLogger final : public logging::Logger {
public:
    bool enabled(logging::Level, std::string_view target) const override { return target == "vrn::grid_tensor::fit"; }
    void log(logging::Level, std::string_view, std::string_view message) override {
        unsigned long s = 0, r = 0, m = 0;
        const std::string text(message);
        if (std::sscanf(text.c_str(), "Split/Resplit/Merge counts: %lu/%lu/%lu", &s, &r, &m) == 3) {
            events.store(static_cast<long long>(s + r + m));
        }
    }
    void flush() override {}
    std::atomic<long long> events{0};
};

CountsLogger& counts_logger() {
    static CountsLogger logger;
    static const bool installed = [] {
        logging::set_logger(logger);
        logging::set_max_level(logging::Level::Debug);
        return true;
    }();
    (void)installed;
    return logger;
}

void run_fit(benchmark::State& state, const SplitStrategyParams& strategy, std::uint64_t n_iter = 25) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Problem& p = problem(n);
    auto& logger = counts_logger();
    GridTensorParams params;
    params.n_iter = n_iter;
    params.split_strategy_params = strategy;
    long long events = 0;
    long long peak = 0;
    for (auto _ : state) {
        g_peak.store(g_live.load());
        const long long base = g_live.load();
        Rng rng = Rng::seed_from_u64(42);
        auto result = fit_grid_tensor(MatrixView::row_major(p.x.data(), n, kCols), VectorView::of(p.y), params, rng);
        benchmark::DoNotOptimize(result);
        events = logger.events.load();
        peak = g_peak.load() - base;
    }
    state.counters["events"] = static_cast<double>(events);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["bytes_per_sample"] = static_cast<double>(peak) / static_cast<double>(n);
    if (events > 0) {
        state.counters["s_per_event"] = benchmark::Counter(static_cast<double>(events),
                                                           benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
    }
}

void BM_FitBestSplit(benchmark::State& state) { run_fit(state, BestSplit{}); }
void BM_FitRandomSplit(benchmark::State& state) { run_fit(state, RandomSplit{}); }
// Statistics setup and finalisation alone (n_iter 0): subtracted from the fits above it leaves
// the cost of the events.
void BM_FitSetupOnly(benchmark::State& state) { run_fit(state, BestSplit{}, 0); }

BENCHMARK(BM_FitBestSplit)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FitRandomSplit)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FitSetupOnly)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
