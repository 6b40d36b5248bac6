/*
 * Tests the stage fit that trains one grid tensor per tree on a worker pool and then aggregates
 * the bags. It covers seeds drawn in tree order and events tagged with the caller's epoch whatever
 * the pool size. It also covers a one-tree stage that copies its bag, identical results across
 * pool sizes, stops forwarded unchanged, and a workspace tied to the first x it sees. Tests that
 * resize the pool set it back to 0 at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "grid_tensor/fit.hpp"
#include "logging/context.hpp"
#include "platform/internal_error.hpp"
#include "platform/rng.hpp"
#include "stage_predictor/fitter.hpp"
#include "stage_predictor/worker_pool.hpp"
#include "support.hpp"

namespace sp = vrn::stage_predictor;
using vrn::MatrixView;
using vrn::Rng;
using vrn::VectorView;
using vrn::logging::CombinationChoice;
using vrn::logging::EpochTrainingError;
using vrn::logging::TreeTrainingError;

namespace {

// Holds x as n rows of two features in row-major order beside y; view() takes the row count from
// y.
struct Data {
    std::vector<double> x, y;
    MatrixView view() const { return MatrixView::row_major(x.data(), y.size(), 2); }
};

// Builds n deterministic rows with a = sin(0.7i), b = cos(1.3i) and target a + 0.5b², so every run
// sees the same data.
Data data(std::size_t n) {
    Data d;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::sin(0.7 * static_cast<double>(i)), b = std::cos(1.3 * static_cast<double>(i));
        d.x.push_back(a);
        d.x.push_back(b);
        d.y.push_back(a + 0.5 * b * b);
    }
    return d;
}

// Five iterations per tree keep each fit short.
vrn::grid_tensor::StagePredictorParams params(std::uint64_t n_trees) {
    vrn::grid_tensor::StagePredictorParams p;
    p.n_trees = n_trees;
    p.tg_params.n_iter = 5;
    return p;
}

}  // namespace

class StageFit : public vrn::testing::StageTest {};

TEST_F(StageFit, SeedsAreRawDrawsInTreeOrder) {
    Rng a = Rng::seed_from_u64(9), b = Rng::seed_from_u64(9);
    const auto seeds = sp::draw_tree_seeds(a, 3);
    ASSERT_EQ(seeds.size(), 3u);
    // Seed t pairs the tree index t with the t-th raw next_u64 of the same generator, so seeds
    // follow tree order rather than thread order.
    for (std::uint64_t t = 0; t < 3; ++t) EXPECT_EQ(seeds[t], (std::pair<std::uint64_t, std::uint64_t>{t, b.next_u64()}));
}

TEST_F(StageFit, EventsKeepTheirEpochWhenTheWaitingThreadRunsBags) {
    // With one pool thread every bag runs on the calling thread, inside its epoch scope.
    for (std::size_t threads : {1, 4}) {
        sp::resize_worker_pool(threads);
        const Data d = data(80);
        Rng rng = Rng::seed_from_u64(3);
        vrn::logging::with_epoch(7, [&] {
            sp::fit_stage_predictor(d.view(), VectorView::of(d.y), params(3), rng);
            // The caller's epoch scope still reads 7 after the fit returns.
            EXPECT_EQ(vrn::logging::current_epoch(), std::optional<std::uint64_t>(7));
        });
        std::vector<std::uint64_t> trees;
        int epoch_errors = 0, choices = 0;
        for (const auto& e : events()) {
            if (const auto* t = std::get_if<TreeTrainingError>(&e)) {
                EXPECT_EQ(t->epoch, 7u);
                EXPECT_FALSE(t->is_test);
                trees.push_back(t->tree_id);
            } else if (const auto* ee = std::get_if<EpochTrainingError>(&e)) {
                EXPECT_EQ(ee->epoch, 7u);
                ++epoch_errors;
            } else if (const auto* c = std::get_if<CombinationChoice>(&e)) {
                EXPECT_EQ(c->epoch, 7u);
                ++choices;
            }
        }
        // Bags may finish in any order, so the tree ids are sorted before comparing.
        std::sort(trees.begin(), trees.end());
        EXPECT_EQ(trees, (std::vector<std::uint64_t>{0, 1, 2})) << threads;
        // Each fit sends one epoch error and one combination choice besides its three tree errors.
        EXPECT_EQ(epoch_errors, 1) << threads;
        EXPECT_EQ(choices, 1) << threads;
        for (const auto& l : lines()) EXPECT_NE(l.level, vrn::logging::Level::Warn) << l.message;
    }
    // Sets the shared pool size back to 0 for later tests.
    sp::resize_worker_pool(0);
}

TEST_F(StageFit, OneTreeStageCopiesItsBag) {
    const Data d = data(50);
    Rng rng = Rng::seed_from_u64(1);
    const auto [out, stage] = sp::fit_stage_predictor(d.view(), VectorView::of(d.y), params(1), rng);
    ASSERT_EQ(stage.grid_tensors.size(), 1u);
    EXPECT_EQ(stage.primary_grid_tensor.splits, stage.grid_tensors[0].splits);
    EXPECT_EQ(stage.primary_grid_tensor.backbone_values, stage.grid_tensors[0].backbone_values);
    EXPECT_EQ(stage.primary_grid_tensor.observation_counts, stage.grid_tensors[0].observation_counts);
    // A single tree makes candidate 0 the only candidate, leaves the scalings at the bag's
    // lambdas, and leaves energy empty.
    EXPECT_EQ(stage.candidate_indices, (std::optional<std::vector<std::uint64_t>>{{0}}));
    EXPECT_EQ(stage.scaling_plus, stage.primary_grid_tensor.lambda_plus);
    EXPECT_EQ(stage.scaling_minus, stage.primary_grid_tensor.lambda_minus);
    EXPECT_FALSE(stage.energy.has_value());
    const std::vector<double> preds = stage.predict(d.view());
    EXPECT_EQ(out.y_hat, preds);
    // The residuals are exactly y minus the stage's own predictions, with no rounding slack.
    for (std::size_t i = 0; i < d.y.size(); ++i) EXPECT_EQ(out.residuals[i], d.y[i] - preds[i]);
}

TEST_F(StageFit, SameSeedSameStageAnyPoolSize) {
    const Data d = data(120);
    auto p = params(6);
    // A similarity threshold selects the bagged two-tensor aggregation, whose log line is checked
    // below.
    p.similarity_threshold = 0.25;
    auto fit_with = [&](std::size_t threads) {
        sp::resize_worker_pool(threads);
        Rng rng = Rng::seed_from_u64(11);
        return vrn::logging::with_epoch(0, [&] { return sp::fit_stage_predictor(d.view(), VectorView::of(d.y), p, rng); });
    };
    const auto a = fit_with(1);
    const auto b = fit_with(8);
    sp::resize_worker_pool(0);
    // The same seed under 1 and under 8 threads must give bit-identical residuals and tensors.
    EXPECT_EQ(a.first.residuals, b.first.residuals);
    EXPECT_EQ(a.second.primary_grid_tensor.backbone_values, b.second.primary_grid_tensor.backbone_values);
    EXPECT_EQ(a.second.primary_grid_tensor.tilt_values, b.second.primary_grid_tensor.tilt_values);
    EXPECT_EQ(a.second.scaling_plus, b.second.scaling_plus);
    const auto logged = vrn::testing::messages(lines());
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "Using bagged two-tensor aggregation with similarity_threshold=0.25, trim_percentage=0.75"),
              logged.end());
}

TEST_F(StageFit, InternalStopInsideABagReachesTheCallerUnchanged) {
    const Data d = data(12);
    // Five targets against twelve rows of x make the direct fit stop, as the assertion below
    // checks.
    const std::vector<double> short_y(5, 1.0);
    Rng direct_rng = Rng::seed_from_u64(0);
    const std::string direct = vrn::testing::stop_message([&] {
        vrn::grid_tensor::fit_grid_tensor(d.view(), VectorView::of(short_y), params(1).tg_params, direct_rng);
    });
    ASSERT_NE(direct, "(no stop)");
    Rng rng = Rng::seed_from_u64(0);
    // The four-tree fit must stop with the same message, so the pool hands an internal stop back
    // to the caller as it was.
    EXPECT_EQ(vrn::testing::stop_message([&] { sp::fit_stage_predictor(d.view(), VectorView::of(short_y), params(4), rng); }), direct);
}

// A workspace keeps x's sorted columns from stage to stage: the same x fits as with a fresh
// workspace, and another x of the same shape stops rather than be fitted on the old orders.
TEST_F(StageFit, AWorkspaceServesOnlyTheXItWasFirstUsedWith) {
    const Data d = data(60);
    const auto p = params(2);
    sp::StageWorkspace workspace;
    Rng first = Rng::seed_from_u64(4);
    sp::fit_stage_predictor(d.view(), VectorView::of(d.y), p, first, workspace);
    Rng again = Rng::seed_from_u64(4), fresh = Rng::seed_from_u64(4);
    const auto reused = sp::fit_stage_predictor(d.view(), VectorView::of(d.y), p, again, workspace);
    const auto alone = sp::fit_stage_predictor(d.view(), VectorView::of(d.y), p, fresh);
    EXPECT_EQ(reused.first.residuals, alone.first.residuals);
    EXPECT_EQ(reused.second.primary_grid_tensor.splits, alone.second.primary_grid_tensor.splits);

    Data other = data(60);
    // Reversing keeps the shape but gives other values, with the columns swapped.
    std::reverse(other.x.begin(), other.x.end());
    struct Case {
        const char* name;
        MatrixView x;
    };
    const Case cases[] = {{"other values", other.view()},
                          {"same buffer, other strides", MatrixView{d.x.data(), 60, 2, 1, 60}}};
    for (const Case& c : cases) {
        Rng rng = Rng::seed_from_u64(4);
        // Both views stop with the same message instead of being fitted on the sorted columns kept
        // from d.
        EXPECT_EQ(vrn::testing::stop_message(
                      [&] { sp::fit_stage_predictor(c.x, VectorView::of(d.y), p, rng, workspace); }),
                  "prepare_fit: the sorted columns were made for another x")
            << c.name;
    }
}
