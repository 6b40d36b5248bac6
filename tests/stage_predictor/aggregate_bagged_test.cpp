/*
 * Tests aggregation of bagged grid tensors and its helpers. A single bag passes through untouched,
 * a trim of 1 combines every bag without distances, and a trim that keeps nothing stops after the
 * choice event. Identical bags give the combined, counted, normalised and identified bag. Helper
 * tests cover per-interval sample counts and the centring done by normalise_bag, and the fixture's
 * lines() and events() return the log lines and events of each run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "grid_tensor/identification.hpp"
#include "logging/context.hpp"
#include "platform/internal_error.hpp"
#include "stage_predictor/aggregate_bagged.hpp"
#include "stage_predictor/combine_grids.hpp"
#include "support.hpp"

namespace sp = vrn::stage_predictor;
using vrn::MatrixView;
using vrn::grid_tensor::GridTensor;
using vrn::logging::CombinationChoice;
using vrn::testing::make_tensor;
using vrn::testing::messages;
using vrn::testing::stop_message;

namespace {

// Wraps v as an n×1 row-major view pointing into v's storage, so v must outlive the view.
MatrixView column(const std::vector<double>& v) { return MatrixView::row_major(v.data(), v.size(), 1); }

}  // namespace

class AggregateBagged : public vrn::testing::StageTest {};

TEST_F(AggregateBagged, OneBagIsReturnedUnchanged) {
    GridTensor bag = make_tensor({{0.5}}, {{3.0, 0.2}}, {{0.7, -0.1}}, 2.5, 0.4);
    bag.observation_counts = {{7, 9}};
    bag.scaling = 3.0;
    const std::vector<double> x{std::nan(""), 1.0};  // not looked at
    // NaN in x and in the trim would upset any computation, so equal output shows that a single
    // bag skips all of it and logs nothing.
    const GridTensor out = sp::aggregate_bagged({bag}, column(x), std::nan(""));
    EXPECT_EQ(out.splits, bag.splits);
    EXPECT_EQ(out.observation_counts, bag.observation_counts);
    EXPECT_EQ(out.intervals, bag.intervals);
    // Scaling stays 3.0 here, whereas combine_grids resets it to 1.
    EXPECT_EQ(out.scaling, 3.0);
    EXPECT_EQ(out.backbone_values, bag.backbone_values);
    EXPECT_EQ(out.tilt_values, bag.tilt_values);
    EXPECT_EQ(out.lambda_plus, 2.5);
    EXPECT_EQ(out.lambda_minus, 0.4);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(AggregateBagged, NoBagsStops) {
    const std::vector<double> x{1.0};
    EXPECT_EQ(stop_message([&] { sp::aggregate_bagged({}, column(x), 1.0); }), "Cannot aggregate empty grid list");
}

TEST_F(AggregateBagged, AllBagsCombinedWithoutDistances) {
    const std::vector<GridTensor> bags{make_tensor({{0.0}}, {{1.0, 2.0}}, {{0.1, 0.2}}),
                                       make_tensor({{1.0}}, {{1.5, 2.5}}, {{0.0, 0.3}}),
                                       make_tensor({{}}, {{1.2}}, {{0.05}})};
    const std::vector<double> x{-1.0, 0.5, 2.0, 3.0};
    // with_epoch gives the choice event its epoch, 4.
    vrn::logging::with_epoch(4, [&] { sp::aggregate_bagged(bags, column(x), 1.0); });
    EXPECT_EQ(messages(lines()),
              (std::vector<std::string>{"trim_percentage is 1.00, combining all 3 grids without distance computation"}));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const auto& choice = std::get<CombinationChoice>(ev[0]);
    EXPECT_EQ(choice.epoch, 4u);
    EXPECT_EQ(choice.method, "BaggedTwoTensor");
    EXPECT_FALSE(choice.best_index.has_value());
    // Every bag becomes a candidate with score 0, and no best index is chosen.
    EXPECT_EQ(choice.candidates, (std::vector<vrn::logging::Candidate>{{0, 0.0}, {1, 0.0}, {2, 0.0}}));
}

TEST_F(AggregateBagged, NoBagKeptStopsAfterTheChoiceIsSent) {
    const std::vector<GridTensor> bags{make_tensor({{0.0}}, {{1.0, 2.0}}, {{0.1, 0.2}}),
                                       make_tensor({{0.0}}, {{1.5, 2.5}}, {{0.0, 0.3}})};
    const std::vector<double> x{-1.0, 1.0};
    // A trim of 0, a negative trim and NaN all keep no bag; the choice event and the Selected log
    // line are sent before the stop.
    for (double trim : {0.0, -0.5, std::nan("")}) {
        const std::string msg = stop_message(
            [&] { vrn::logging::with_epoch(1, [&] { sp::aggregate_bagged(bags, column(x), trim); }); });
        EXPECT_EQ(msg, "Cannot combine empty candidate grids") << trim;
        const auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        const auto& choice = std::get<CombinationChoice>(ev[0]);
        EXPECT_EQ(choice.best_index, std::optional<std::uint64_t>(0));
        EXPECT_TRUE(choice.candidates.empty());
        const auto logged = messages(lines());
        ASSERT_FALSE(logged.empty());
        // rfind with position 0 only matches at the start, so this is a prefix test.
        EXPECT_EQ(logged.back().rfind("Selected 0 out of 2 grids (trim_percentage=", 0), 0u) << logged.back();
    }
}

TEST_F(AggregateBagged, IdenticalBagsGiveTheNormalisedIdentifiedBag) {
    const GridTensor bag = make_tensor({{0.0}, {1.0, 2.0}}, {{0.8, 2.0}, {1.5, 0.5, 3.0}},
                                       {{0.3, -0.2}, {0.1, 0.4, -0.6}}, 1.7, 0.6);
    // The rows are (-1, 0.5), (1, 1.5), (2, 2.5) and (-0.5, 3).
    const std::vector<double> data{-1.0, 0.5, 1.0, 1.5, 2.0, 2.5, -0.5, 3.0};  // 4 rows, 2 columns
    const MatrixView x = MatrixView::row_major(data.data(), 4, 2);
    const GridTensor out = sp::aggregate_bagged({bag, bag, bag}, x, 1.0);

    // The expected result repeats the pipeline on one copy: combine, count samples per interval,
    // normalise, then identify.
    GridTensor expected = sp::combine_grids({bag}).front();
    const auto counts = sp::count_interval_samples(expected, x);
    sp::normalise_bag(expected, counts);
    double lp = 1.0, lm = 1.0;
    vrn::grid_tensor::identify(expected.backbone_values, expected.tilt_values, counts, lp, lm);
    EXPECT_EQ(out.observation_counts, counts);
    EXPECT_EQ(out.splits, bag.splits);
    for (std::size_t f = 0; f < 2; ++f) {
        for (std::size_t k = 0; k < out.backbone_values[f].size(); ++k) {
            EXPECT_NEAR(out.backbone_values[f][k], expected.backbone_values[f][k], 1e-12);
            EXPECT_NEAR(out.tilt_values[f][k], expected.tilt_values[f][k], 1e-12);
        }
    }
    // The lambdas end at the bag's own 1.7 and 0.6, within rounding.
    EXPECT_NEAR(out.lambda_plus, 1.7, 1e-14);
    EXPECT_NEAR(out.lambda_minus, 0.6, 1e-14);
    EXPECT_EQ(out.scaling, 1.0);
}

TEST(CountIntervalSamples, MergeAgainstUnionSplits) {
    const GridTensor u = make_tensor({{1.0, 2.0}}, {{1, 1, 1}}, {{0, 0, 0}});
    struct Case {
        std::vector<double> x;
        std::vector<std::uint64_t> counts;
    };
    // With splits 1 and 2, 0.5 falls in interval 0, both 1.0 values in interval 1, and 2.0 and 3.0
    // in interval 2, giving 1, 2, 2.
    const Case cases[] = {
        {{2.0, 0.5, 1.0, 1.0, 3.0}, {1, 2, 2}},  // on a split point: the interval to its right
        {{}, {0, 0, 0}},
        {{std::nan("")}, {1, 0, 0}},  // a single value is not sorted and counts to interval 0
        {{-std::numeric_limits<double>::infinity(), 1.5}, {1, 1, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(sp::count_interval_samples(u, column(c.x)).front(), c.counts);
    // Splits out of order (no union grid has them) keep the walk along the sorted column.
    const GridTensor unordered = make_tensor({{2.0, 1.0}}, {{1, 1, 1}}, {{0, 0, 0}});
    // 0.5 and 1.5 lie below the first split, 2; 2.5 passes 2 and then 1, so the middle interval
    // stays empty.
    EXPECT_EQ(sp::count_interval_samples(unordered, column({0.5, 1.5, 2.5, 3.0})).front(),
              (std::vector<std::uint64_t>{2, 0, 2}));
    const std::vector<double> with_nan{1.0, std::nan("")};
    // A NaN among other values stops, unlike a lone NaN.
    EXPECT_THROW(sp::count_interval_samples(u, column(with_nan)), vrn::InternalError);
    const GridTensor two = make_tensor({{}, {}}, {{1}, {1}}, {{0}, {0}});
    // A tensor with two features paired with a one-column x stops.
    EXPECT_THROW(sp::count_interval_samples(two, column({1.0})), vrn::InternalError);
}

TEST(NormaliseBag, CentresLogBackboneAndTilt) {
    GridTensor bag = make_tensor({{0.0}, {0.0}}, {{std::exp(1.0), std::exp(2.0)}, {5.0, 6.0}},
                                 {{1.0, 2.0}, {0.5, 0.7}}, 2.0, 3.0);
    // With counts 1 and 3, the weighted mean of the log backbones 1 and 2 is 1.75, so the logs
    // become -0.75 and 0.25; the tilts lose their own weighted mean, also 1.75.
    sp::normalise_bag(bag, {{1, 3}, {0, 0}});
    EXPECT_NEAR(bag.backbone_values[0][0], std::exp(-0.75), 1e-15);
    EXPECT_NEAR(bag.backbone_values[0][1], std::exp(0.25), 1e-15);
    EXPECT_EQ(bag.tilt_values[0], (std::vector<double>{1.0 - 1.75, 2.0 - 1.75}));
    // A feature without samples is left alone; the lambdas never move.
    EXPECT_EQ(bag.backbone_values[1], (std::vector<double>{5.0, 6.0}));
    EXPECT_EQ(bag.tilt_values[1], (std::vector<double>{0.5, 0.7}));
    EXPECT_EQ(bag.lambda_plus, 2.0);
    EXPECT_EQ(bag.lambda_minus, 3.0);
    // Backbone values are clamped to [1e-10, 1e10] in log space.
    GridTensor wide = make_tensor({{}}, {{0.0}}, {{0.0}});
    // Log 0 is clamped to the lower bound, and centring against its own mean leaves 0, so exp
    // gives 1.
    sp::normalise_bag(wide, {{2}});
    EXPECT_EQ(wide.backbone_values[0][0], 1.0);
}
