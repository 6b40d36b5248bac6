// First-order partial dependence of a 5-stage model with 10 features: 10k data rows averaged,
// 100 evaluation points. The data are scanned once per stage, so time grows with rows * stages
// and barely with the number of points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "interpretation/partial_dependence.hpp"
#include "platform/rng.hpp"

namespace {

using vrn::grid_tensor::GridTensor;
using vrn::stage_predictor::Model;
using vrn::stage_predictor::StagePredictor;

double uniform(vrn::Rng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

// Every feature cut at `splits` sorted points of [0, 1), with backbones near 1 and small tilts,
// as a fitted and aggregated stage would hold them.
GridTensor random_tensor(vrn::Rng& rng, std::size_t features, std::size_t splits) {
    GridTensor g;
    for (std::size_t j = 0; j < features; ++j) {
        std::vector<double> points, backbone, tilt;
        for (std::size_t i = 0; i < splits; ++i) points.push_back((static_cast<double>(i) + uniform(rng)) / splits);
        for (std::size_t i = 0; i <= splits; ++i) {
            backbone.push_back(0.8 + 0.4 * uniform(rng));
            tilt.push_back(0.2 * uniform(rng) - 0.1);
        }
        g.splits.push_back(points);
        g.backbone_values.push_back(backbone);
        g.tilt_values.push_back(tilt);
        g.observation_counts.emplace_back(splits + 1, 0);
        g.intervals.emplace_back(splits + 1);
    }
    g.lambda_plus = 1.0 + uniform(rng);
    g.lambda_minus = 0.5 + uniform(rng);
    return g;
}

std::vector<double> random_matrix(vrn::Rng& rng, std::size_t rows, std::size_t cols) {
    std::vector<double> v(rows * cols);
    for (double& x : v) x = uniform(rng);
    return v;
}

void BM_FirstOrderPartialDependence(benchmark::State& state) {
    const std::size_t stages = 5, p = 10, rows = static_cast<std::size_t>(state.range(0));
    const std::size_t points = static_cast<std::size_t>(state.range(1));
    vrn::Rng rng = vrn::Rng::seed_from_u64(11);
    Model model;
    for (std::size_t s = 0; s < stages; ++s) {
        StagePredictor stage;
        stage.primary_grid_tensor = random_tensor(rng, p, 16);
        stage.scaling_plus = 0.9;
        stage.scaling_minus = 0.7;
        model.push_back(std::move(stage));
    }
    const std::vector<double> data = random_matrix(rng, rows, p);
    const std::vector<double> values = random_matrix(rng, points, p);
    const auto data_x = vrn::MatrixView::row_major(data.data(), rows, p);
    const auto values_x = vrn::MatrixView::row_major(values.data(), points, p);
    for (auto _ : state) {
        auto result = vrn::interpretation::compute_first_order_partial_dependence_functions(model, values_x, data_x);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows * stages));
}

BENCHMARK(BM_FirstOrderPartialDependence)->Args({10000, 100})->Args({10000, 1000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
