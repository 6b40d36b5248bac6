/*
 * Tests median-bag selection: bags' clamped log components are compared by weighted per-interval
 * distances, the medoid is the bag with the least total distance, and the bags nearest it are
 * kept, ties by lower position, up to keep_count. The Medoid fixture records each log line and
 * event, so tests check the messages and the CombinationChoice sent. Tests that resize the pool
 * call resize_worker_pool(0) afterwards to return to the configured count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "logging/context.hpp"
#include "platform/internal_error.hpp"
#include "platform/format.hpp"
#include "stage_predictor/log_space.hpp"
#include "stage_predictor/medoid.hpp"
#include "stage_predictor/worker_pool.hpp"
#include "support.hpp"

namespace sp = vrn::stage_predictor;
using vrn::grid_tensor::GridTensor;
using vrn::logging::CombinationChoice;
using vrn::testing::make_tensor;
using vrn::testing::messages;

namespace {
// One feature, one interval: the bag's only factor is b e^{+-t}.
GridTensor flat(double b, double t) { return make_tensor({{}}, {{b}}, {{t}}); }
}  // namespace

class Medoid : public vrn::testing::StageTest {};

// keep_count is the ceiling of trim times n, capped at n: 0.25 of 10 is 2.5, kept 3; 0.01 of 3 is
// 0.03, kept 1; 0.999 of 4 gives 4. Zero, negative and NaN trims keep nothing; 1, infinity and
// 1e30 keep all n.
TEST(KeepCount, CeilingSaturatedAndCapped) {
    struct Case {
        double trim;
        std::size_t n;
        std::uint64_t keep;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{0.5, 2, 1}, {0.25, 10, 3}, {0.999, 4, 4}, {0.0, 5, 0},  {-1.0, 5, 0},
                          {nan, 5, 0}, {1.0, 3, 3},   {inf, 3, 3},   {1e30, 3, 3}, {0.01, 3, 1}};
    for (const Case& c : cases) EXPECT_EQ(sp::keep_count(c.trim, c.n), c.keep) << c.trim << " " << c.n;
}

// Bag 0 has log components 0 and 0; bag 1 has 1 plus or minus 0.5, so 1.5 and 0.5. With weight 4
// both bags have the same total distance, the tie goes to bag 0, and ceil(0.5 * 2) keeps one bag.
TEST_F(Medoid, TwoBagsKeepBagZero) {
    const std::vector<GridTensor> bags{flat(1.0, 0.0), flat(std::exp(1.0), 0.5)};
    const auto chosen = vrn::logging::with_epoch(2, [&] { return sp::select_bags_near_medoid(bags, {{4}}, 0.5); });
    EXPECT_EQ(chosen, (std::vector<std::size_t>{0}));
    // lp differs by 1.5, lm by 0.5: d = sqrt(4 * (0.25 + 2.25)).
    const double d = std::sqrt(4.0 * ((0.5 * 0.5) + (1.5 * 1.5)));
    EXPECT_EQ(messages(lines()),
              (std::vector<std::string>{
                  "Computing pairwise component-shape distances for 2 bags (parallel)",
                  "Finding median bag (medoid) from distance matrix",
                  "Selected grid 0 as median (medoid) with total distance " + vrn::fmt::fixed(d, 6),
                  "Using pre-computed distances to median bag 0",
                  "Selected 1 out of 2 grids (trim_percentage=0.50, keep_count=1)"}));
    // Exactly one event is sent; its candidates pair each kept bag's index with its distance to
    // the medoid.
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const auto& choice = std::get<CombinationChoice>(ev[0]);
    EXPECT_EQ(choice.epoch, 2u);
    EXPECT_EQ(choice.method, "BaggedTwoTensor");
    EXPECT_EQ(choice.best_index, std::optional<std::uint64_t>(0));
    EXPECT_EQ(choice.candidates, (std::vector<vrn::logging::Candidate>{{0, 0.0}}));
}

// Total distances in units of log: bag 0 has 3+2+3+2=10, bag 1 has 9, bag 2 has 2+1+1+4=8, bag 3
// has 9, bag 4 has 16; ceil(0.8 * 5) keeps four.
TEST_F(Medoid, NearestToMedoidFirstWithStableTies) {
    // Positions 0..4 at log-backbone 3, 0, 1, 0, 5 (tilt 0): the medoid is bag 2 (total 1+... smallest).
    const std::vector<double> at{3.0, 0.0, 1.0, 0.0, 5.0};
    std::vector<GridTensor> bags;
    for (double a : at) bags.push_back(flat(std::exp(a), 0.0));
    const auto chosen = vrn::logging::with_epoch(0, [&] { return sp::select_bags_near_medoid(bags, {{1}}, 0.8); });
    // Distances to bag 2 (sqrt(2) per unit of log): 2, 1, 0, 1, 4 -> order 2, 1, 3, 0.
    EXPECT_EQ(chosen, (std::vector<std::size_t>{2, 1, 3, 0}));
    const auto ev = events();
    const auto& choice = std::get<CombinationChoice>(ev.at(0));
    EXPECT_EQ(choice.best_index, std::optional<std::uint64_t>(2));
    ASSERT_EQ(choice.candidates.size(), 4u);
    EXPECT_EQ(choice.candidates[0], (vrn::logging::Candidate{2, 0.0}));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_LE(choice.candidates[i - 1].second, choice.candidates[i].second);
}

// All distances are zero, so bag 0 is the medoid and ties keep positions in order; ceil(0.5 * 4)
// is 2.
TEST_F(Medoid, IdenticalBagsKeepLowestPositions) {
    const std::vector<GridTensor> bags(4, flat(2.0, 0.3));
    const auto chosen = vrn::logging::with_epoch(0, [&] { return sp::select_bags_near_medoid(bags, {{3}}, 0.5); });
    EXPECT_EQ(chosen, (std::vector<std::size_t>{0, 1}));
}

// An interval with no observations weighs 1e-12, other counts pass through, and an empty feature
// stays empty. The tensors differ only in the second interval, by 2 in both log components, so its
// count of 0 scales 4 + 4 by 1e-12.
TEST(MedoidDistances, EmptyIntervalWeighsOneInATrillion) {
    EXPECT_EQ(sp::distance_weights({{0, 3}, {}}), (sp::Table{{1e-12, 3.0}, {}}));
    const GridTensor a = make_tensor({{0.0}}, {{1.0, 1.0}}, {{0.0, 0.0}});
    const GridTensor b = make_tensor({{0.0}}, {{1.0, std::exp(2.0)}}, {{0.0, 0.0}});
    const double d = sp::component_distance(sp::log_components(a), sp::log_components(b),
                                            sp::distance_weights({{5, 0}}));
    EXPECT_DOUBLE_EQ(d, std::sqrt(1e-12 * (4.0 + 4.0)));
}

TEST(MedoidDistances, LogComponentsClamped) {
    // b <= 0 counts as 1e-10; t beyond 50 is cut at 50; both ends clamp to ln(1e-10), ln(1e10).
    const auto lc = sp::log_components(make_tensor({{0.0, 1.0}}, {{0.0, 1.0, 1.0}}, {{0.0, 60.0, std::nan("")}}));
    // Interval 0 has backbone 0, so both sides sit at the low end; interval 1's tilt 60 is cut to
    // 50, pushing lp past the high clamp and lm past the low one; a NaN tilt sends both to the
    // high end.
    EXPECT_EQ(lc.lp[0], (std::vector<double>{sp::kLogLow, sp::kLogHigh, sp::kLogHigh}));
    EXPECT_EQ(lc.lm[0], (std::vector<double>{sp::kLogLow, sp::kLogLow, sp::kLogHigh}));
}

// The matrix must not depend on how many workers share the pairs: one and eight workers give equal
// matrices, symmetric with a zero diagonal, each entry equal to component_distance on that pair.
TEST(MedoidDistances, SameMatrixForAnyPoolSize) {
    std::vector<sp::LogComponents> logs;
    for (int i = 0; i < 23; ++i) {
        logs.push_back(sp::log_components(
            make_tensor({{0.0}, {1.0}}, {{1.0 + i * 0.1, 2.0 / (i + 1)}, {0.5 + i, 1.5}}, {{0.01 * i, -0.2}, {0.3, 0.02 * i}})));
    }
    const sp::Table w{{3, 4}, {0, 7}};
    sp::resize_worker_pool(1);
    const sp::Table one = sp::pairwise_distances(logs, w);
    sp::resize_worker_pool(8);
    const sp::Table eight = sp::pairwise_distances(logs, w);
    sp::resize_worker_pool(0);
    EXPECT_EQ(one, eight);
    for (std::size_t i = 0; i < logs.size(); ++i) {
        EXPECT_EQ(one[i][i], 0.0);
        for (std::size_t j = 0; j < logs.size(); ++j) EXPECT_EQ(one[i][j], one[j][i]);
    }
    EXPECT_EQ(one[3][17], sp::component_distance(logs[3], logs[17], w));
}

TEST_F(Medoid, MissingEntryInsideTheParallelSectionReachesTheCaller) {
    // Bag 1 lacks the second interval that bag 0 has: the distance task stops.
    std::vector<GridTensor> bags{make_tensor({{0.0}}, {{1.0, 2.0}}, {{0.0, 0.0}}), flat(1.0, 0.0)};
    // Six more copies of bag 0 make eight bags, so bag 1 is paired with seven others, and the
    // InternalError raised inside the distance work must still reach the caller.
    for (int i = 0; i < 6; ++i) bags.push_back(bags.front());
    EXPECT_THROW(vrn::logging::with_epoch(0, [&] { sp::select_bags_near_medoid(bags, {{1, 1}}, 0.5); }),
                 vrn::InternalError);
}

TEST_F(Medoid, EmptyBagListStops) {
    try {
        sp::select_bags_near_medoid({}, {}, 0.5);
        FAIL();
    } catch (const vrn::InternalError& e) {
        EXPECT_STREQ(e.what(), "Cannot select median from empty grid list");
    }
    EXPECT_THROW(sp::find_medoid({}), vrn::InternalError);
}

