/*
 * Tests combine_grids. For each feature it puts every tensor onto the union of all tensors' split
 * points. Each union interval copies its backbone and tilt values from the tensor's interval that
 * encloses it. The union points are sorted, with near duplicates dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/internal_error.hpp"
#include "stage_predictor/combine_grids.hpp"
#include "support.hpp"

namespace sp = vrn::stage_predictor;
using vrn::grid_tensor::GridTensor;
using vrn::testing::make_tensor;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
using Intervals = std::vector<std::pair<double, double>>;
}  // namespace

class CombineGrids : public vrn::testing::StageTest {};

TEST_F(CombineGrids, EmptyListGivesEmptyList) { EXPECT_TRUE(sp::combine_grids({}).empty()); }

// A lone tensor keeps its splits, values and lambdas, but its counts become zeros and its scaling
// of 7 becomes 1.
TEST_F(CombineGrids, SingleTensorKeepsItsGrid) {
    GridTensor t = make_tensor({{1.0, 2.0}}, {{0.5, 1.5, 2.5}}, {{0.1, 0.2, 0.3}}, 3.0, 0.25);
    t.scaling = 7.0;
    const auto out = sp::combine_grids({t});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].splits, t.splits);
    EXPECT_EQ(out[0].intervals, t.intervals);
    EXPECT_EQ(out[0].backbone_values, t.backbone_values);
    EXPECT_EQ(out[0].tilt_values, t.tilt_values);
    EXPECT_EQ(out[0].observation_counts, (std::vector<std::vector<std::uint64_t>>{{0, 0, 0}}));
    EXPECT_EQ(out[0].scaling, 1.0);
    EXPECT_EQ(out[0].lambda_plus, 3.0);
    EXPECT_EQ(out[0].lambda_minus, 0.25);
    EXPECT_TRUE(lines().empty());
}

TEST_F(CombineGrids, ValuesCopiedFromEnclosingInterval) {
    // Feature 0: splits {1} and {2}; feature 1: the second tensor has no split point.
    const GridTensor a = make_tensor({{1.0}, {0.0}}, {{10, 11}, {20, 21}}, {{0.1, 0.2}, {0.3, 0.4}});
    const GridTensor b = make_tensor({{2.0}, {}}, {{30, 31}, {40}}, {{0.5, 0.6}, {0.7}});
    const auto out = sp::combine_grids({a, b});
    ASSERT_EQ(out.size(), 2u);
    for (const auto& u : out) {
        EXPECT_EQ(u.splits[0], (std::vector<double>{1.0, 2.0}));
        EXPECT_EQ(u.intervals[0], (Intervals{{-kInf, 1.0}, {1.0, 2.0}, {2.0, kInf}}));
        EXPECT_EQ(u.splits[1], (std::vector<double>{0.0}));
    }
    EXPECT_EQ(out[0].backbone_values[0], (std::vector<double>{10, 11, 11}));
    EXPECT_EQ(out[1].backbone_values[0], (std::vector<double>{30, 30, 31}));
    EXPECT_EQ(out[1].tilt_values[0], (std::vector<double>{0.5, 0.5, 0.6}));
    EXPECT_EQ(out[1].backbone_values[1], (std::vector<double>{40, 40}));
    EXPECT_EQ(out[1].tilt_values[1], (std::vector<double>{0.7, 0.7}));
}

TEST_F(CombineGrids, SplitAtInfinityKeepsItsValuesOnTheRight) {
    // A feature coded -inf / +inf is cut at +inf: the union interval (inf, inf) holds the +inf
    // values, which each tensor looks up in its last interval, as a split at 1 would for -1 / 1.
    const GridTensor cut = make_tensor({{3.0, kInf}}, {{10, 11, 12}}, {{0.1, 0.2, 0.3}});
    const GridTensor short_of_it = make_tensor({{3.0}}, {{20, 21}}, {{0.4, 0.5}});
    const GridTensor uncut = make_tensor({{}}, {{30}}, {{0.6}});
    const auto out = sp::combine_grids({cut, short_of_it, uncut});
    EXPECT_EQ(out[0].intervals[0], (Intervals{{-kInf, 3.0}, {3.0, kInf}, {kInf, kInf}}));
    EXPECT_EQ(out[0].backbone_values[0], (std::vector<double>{10, 11, 12}));
    EXPECT_EQ(out[0].tilt_values[0], (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(out[1].backbone_values[0], (std::vector<double>{20, 21, 21}));
    EXPECT_EQ(out[2].backbone_values[0], (std::vector<double>{30, 30, 30}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(CombineGrids, NearDuplicateSplitsAndMissingParent) {
    // near lies within the merge tolerance of 1, so the union keeps only 1, and b is looked up on
    // a grid it was not built with.
    const double near = 1.0 + 0.5e-12;
    const GridTensor a = make_tensor({{1.0}}, {{2.0, 3.0}}, {{0.1, 0.2}});
    const GridTensor b = make_tensor({{near}}, {{4.0, 5.0}}, {{0.3, 0.4}});
    const auto out = sp::combine_grids({a, b});
    EXPECT_EQ(out[1].splits[0], (std::vector<double>{1.0}));
    // (-inf, 1) lies in b's first interval; (1, inf) straddles b's own split point.
    EXPECT_EQ(out[1].backbone_values[0], (std::vector<double>{4.0, 1.0}));
    // Without a parent interval the values fall back to backbone 1 and tilt 0, and one warning
    // names the interval.
    EXPECT_EQ(out[1].tilt_values[0], (std::vector<double>{0.3, 0.0}));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, vrn::logging::Level::Warn);
    EXPECT_EQ(logged[0].target, "vrn::stage_predictor::combine_grids");
    EXPECT_EQ(logged[0].message, "Could not find parent interval for union interval [1, inf)");
}

// Distances are measured from the last kept point: 0.6e-12 is dropped next to 0, yet 1.2e-12
// survives although it is only 0.6e-12 above the dropped point.
TEST(UnionSplitPoints, DropsAgainstLastRetainedPoint) {
    struct Case {
        std::vector<double> gathered;
        std::vector<double> kept;
    };
    // The input is sorted first and exact repeats collapse, so 2, 1, 2, 1 gives 1, 2.
    const Case cases[] = {
        {{0.0, 0.6e-12, 1.2e-12}, {0.0, 1.2e-12}},
        {{2.0, 1.0, 2.0, 1.0}, {1.0, 2.0}},
        {{3.0, 1.0, 1.0 + 1e-12}, {1.0, 1.0 + 1e-12, 3.0}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(sp::union_split_points(c.gathered), c.kept);
    // A NaN among the points stops with an internal error.
    EXPECT_THROW(sp::union_split_points({1.0, std::nan("")}), vrn::InternalError);
}

// A later tensor with fewer features than the first one stops with an internal error.
TEST_F(CombineGrids, LaterTensorWithFewerFeaturesStops) {
    const GridTensor a = make_tensor({{1.0}, {2.0}}, {{1, 1}, {1, 1}}, {{0, 0}, {0, 0}});
    const GridTensor b = make_tensor({{1.0}}, {{1, 1}}, {{0, 0}});
    EXPECT_THROW(sp::combine_grids({a, b}), vrn::InternalError);
}
