// The default boosted fit (epochs 5, n_trees 10, n_iter 10, split_try 10, colsample 0.8) on
// Friedman-1 data, n = 100k rows, p = 10 features, with 1 and 8 pool threads. Reports wall time,
// the process's peak resident memory and the speedup over the one-thread run. For a clean
// peak-memory figure per pool size run one size per process: --benchmark_filter='BoostedFit/threads:8'.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "forest/fitter.hpp"
#include "platform/rng.hpp"
#include "stage_predictor/worker_pool.hpp"

namespace {

struct Problem {
    std::size_t rows = 100000, cols = 10;
    std::vector<double> x, y;
    Problem() {
        vrn::Rng rng = vrn::Rng::seed_from_u64(2024);
        x.resize(rows * cols);
        y.resize(rows);
        auto uniform = [&] { return static_cast<double>(rng.next_u32()) / 4294967296.0; };
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) x[i * cols + j] = uniform();
            const double* r = &x[i * cols];
            // Friedman 1: five informative features, five of noise, and noise on the target.
            y[i] = 10.0 * std::sin(3.141592653589793 * r[0] * r[1]) + 20.0 * (r[2] - 0.5) * (r[2] - 0.5) +
                   10.0 * r[3] + 5.0 * r[4] + (uniform() - 0.5);
        }
    }
};

const Problem& problem() {
    static const Problem p;
    return p;
}

vrn::grid_tensor::VRNBoostedParams params() {
    vrn::grid_tensor::VRNBoostedParams p;
    p.epochs = 5;
    p.sp_params.n_trees = 10;
    p.sp_params.tg_params.n_iter = 10;
    p.sp_params.tg_params.split_strategy_params = vrn::grid_tensor::RandomSplit{10, 0.8, 1, 0.0, 0.0};
    p.log_level = "off";
    return p;
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::map<std::int64_t, double>& seconds_by_threads() {
    static std::map<std::int64_t, double> m;
    return m;
}

void BoostedFit(benchmark::State& state) {
    const Problem& p = problem();
    const auto x = vrn::MatrixView::row_major(p.x.data(), p.rows, p.cols);
    const auto y = vrn::VectorView::of(p.y);
    const auto prm = params();
    vrn::stage_predictor::resize_worker_pool(static_cast<std::size_t>(state.range(0)));
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = vrn::forest::fit_boosted(x, y, prm);
        benchmark::DoNotOptimize(result);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double per_fit = total / static_cast<double>(state.iterations());
    seconds_by_threads()[state.range(0)] = per_fit;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["fit_s"] = per_fit;
    const auto one = seconds_by_threads().find(1);
    if (one != seconds_by_threads().end()) state.counters["speedup"] = one->second / per_fit;
}

BENCHMARK(BoostedFit)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
