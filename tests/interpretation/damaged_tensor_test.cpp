#include <gtest/gtest.h>

#include <functional>

#include "interpretation/feature_importance.hpp"
#include "interpretation/fixtures.hpp"
#include "interpretation/ice_curves.hpp"
#include "interpretation/partial_dependence.hpp"
#include "platform/internal_error.hpp"

namespace vrn::interpretation {
namespace {

using namespace fixtures;

// A tensor as only a damaged model file can hold it: feature 1's tilt list is shorter than its
// backbone list, so a value in its last interval has no tilt.
Model damaged_model() {
    Model model = reference_model();
    model[0].primary_grid_tensor.tilt_values[1].pop_back();
    return model;
}

TEST(DamagedTensor, EveryMethodStopsWithAnInternalError) {
    const Model model = damaged_model();
    const Matrix data = matrix(2, 3, {0.0, 5.0, 0.0, 1.0, 5.0, 1.0});  // feature 1 in its last interval
    const std::vector<double> range = {5.0};
    const std::vector<std::function<void()>> calls = {
        [&] { (void)compute_partial_dependence_function(model, {1}, matrix(1, 1, {5.0}).view(), data.view()); },
        [&] { (void)compute_partial_dependence_function(model, {0}, matrix(1, 1, {0.0}).view(), data.view()); },
        [&] { (void)compute_first_order_partial_dependence_functions(model, data.view(), data.view()); },
        [&] { (void)ice_curves(model, data.view(), 1, VectorView::of(range), data.view()); },
        [&] { (void)ice_curves(model, data.view(), 0, VectorView::of(range), data.view()); },
        [&] { (void)per_stage_importance(model, data.view()); },
        // The importance checks the lists of every feature even when there is no row to place.
        [&] { (void)per_stage_importance(model, matrix(0, 3, {}).view()); },
    };
    for (std::size_t c = 0; c < calls.size(); ++c) EXPECT_THROW(calls[c](), InternalError) << "call " << c;
}

}  // namespace
}  // namespace vrn::interpretation
