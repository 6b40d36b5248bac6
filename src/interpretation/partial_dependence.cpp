/*
 * Computes partial dependence for a chosen set of fixed features, and for every single feature at
 * once. Each stage is lambda times a product of per-feature factors. So the average over data_x of
 * the free features' product gives one constant per stage and sign, and each evaluation point only
 * multiplies that constant by its fixed features' factors. The negated f- scaling is folded into
 * the constants, so the minus column comes out already negated. Stages fill columns 2s and 2s+1 of
 * every row.
 */
#include "interpretation/partial_dependence.hpp"

#include <algorithm>
#include <unordered_set>

#include "interpretation/interval_values.hpp"
#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn::interpretation {

using grid_tensor::GridTensor;
using stage_predictor::Model;

Result<PartialDependence> compute_partial_dependence_function(const Model& model,
                                                              const std::vector<std::uint64_t>& fixed_indices,
                                                              const MatrixView& fixed_values,
                                                              const MatrixView& data_x) {
    const std::size_t k = fixed_indices.size();
    if (fixed_values.cols != k) {
        return ValueError{fmt::format("fixed_values must have {} columns (one per fixed_indices), got {}",
                                      fmt::plain(std::uint64_t{k}), fmt::plain(std::uint64_t{fixed_values.cols}))};
    }
    // A repeated index would be skipped once among the free features but multiplied in twice from
    // fixed_values, so duplicates are refused.
    const std::unordered_set<std::uint64_t> distinct(fixed_indices.begin(), fixed_indices.end());
    if (distinct.size() != k) return ValueError{"fixed_indices must contain unique values"};

    const std::size_t stages = model.size();
    const std::size_t width = 2 * stages;
    const double n = static_cast<double>(data_x.rows);
    PartialDependence out{{}, DenseArray::zeros({fixed_values.rows, width})};

    for (std::size_t s = 0; s < stages; ++s) {
        const auto& stage = model[s];
        const GridTensor& g = stage.primary_grid_tensor;
        const std::size_t features = feature_count(g);
        for (std::uint64_t index : fixed_indices) {
            // Indices are checked against this stage's own feature count before the flags are set,
            // so no write to fixed goes past its end.
            if (index >= features) {
                return ValueError{fmt::format("Feature index {} out of bounds (n_features={})", fmt::plain(index),
                                              fmt::plain(std::uint64_t{features}))};
            }
        }
        std::vector<bool> fixed(features, false);
        for (std::uint64_t index : fixed_indices) fixed[index] = true;
        const double s_plus = stage.effective_scaling_plus();
        const double s_minus = stage.effective_scaling_minus();
        const FactorTable factors(g);

        double sum_plus = 0.0;
        double sum_minus = 0.0;
        // With three features and fixed {1}, row r adds lambda+ * s+ * f0 * f2 to the plus sum.
        for (std::size_t r = 0; r < data_x.rows; ++r) {
            double p_plus = g.lambda_plus * s_plus;
            double p_minus = g.lambda_minus * (-s_minus);
            for (std::size_t i = 0; i < features; ++i) {
                if (fixed[i]) continue;
                if (i >= data_x.cols) internal_stop("index out of range");
                const IntervalFactors a = factors(i, data_x(r, i));
                p_plus = p_plus * a.plus;
                p_minus = p_minus * a.minus;
            }
            sum_plus += p_plus;
            sum_minus += p_minus;
        }
        out.constants.emplace_back(sum_plus / n, sum_minus / n);

        // With no fixed features q stays 1, and every row receives the stage constants themselves.
        for (std::size_t o = 0; o < fixed_values.rows; ++o) {
            double q_plus = 1.0;
            double q_minus = 1.0;
            for (std::size_t m = 0; m < k; ++m) {
                const IntervalFactors a = factors(fixed_indices[m], fixed_values(o, m));
                q_minus = q_minus * a.minus;
                q_plus = q_plus * a.plus;
            }
            out.values.values[o * width + 2 * s] = (sum_plus / n) * q_plus;
            out.values.values[o * width + 2 * s + 1] = (sum_minus / n) * q_minus;
        }
    }
    return out;
}

std::vector<PartialDependence> first_order_pd_buffers(std::size_t p, std::size_t n_obs, std::size_t stages) {
    std::vector<PartialDependence> buffers;
    buffers.reserve(p);
    // One buffer per feature; its constants are appended later, one pair per stage.
    for (std::size_t j = 0; j < p; ++j) buffers.push_back({{}, DenseArray::zeros({n_obs, 2 * stages})});
    return buffers;
}

namespace {

// Factors of every feature for one data row and their products from the left and the right:
// left[j] * right[j + 1] is the product over all features but j, without any division.
struct LeaveOneOut {
    std::vector<double> factor, left, right;

    explicit LeaveOneOut(std::size_t p) : factor(p), left(p + 1), right(p + 1) {}

    // Call only after every factor of the row is filled: factors 2, 3, 5 give left 1, 2, 6, 30 and
    // right 30, 15, 5, 1, so j = 1 gets 2 * 5 = 10.
    void form_products() {
        const std::size_t p = factor.size();
        left[0] = 1.0;
        for (std::size_t i = 0; i < p; ++i) left[i + 1] = left[i] * factor[i];
        right[p] = 1.0;
        for (std::size_t i = p; i-- > 0;) right[i] = right[i + 1] * factor[i];
    }
};

}  // namespace

Result<std::vector<PartialDependence>> compute_first_order_partial_dependence_functions(
    const Model& model, const MatrixView& values_x, const MatrixView& data_x) {
    // At least one data row is required, so the averages below never divide by zero.
    if (data_x.rows == 0) return ValueError{"data_x must contain at least one sample"};
    if (values_x.cols != data_x.cols) {
        return ValueError{fmt::format("values_x and data_x must have the same number of columns, got {} and {}",
                                      fmt::plain(std::uint64_t{values_x.cols}),
                                      fmt::plain(std::uint64_t{data_x.cols}))};
    }
    const std::size_t p = values_x.cols;
    const std::size_t stages = model.size();
    const std::size_t width = 2 * stages;
    const double n = static_cast<double>(data_x.rows);
    std::vector<PartialDependence> out = first_order_pd_buffers(p, values_x.rows, stages);

    // The product buffers and per-feature sums are allocated once and reused for every stage; the
    // sums are reset at the start of each stage.
    LeaveOneOut plus(p), minus(p);
    std::vector<double> sum_plus(p), sum_minus(p);
    for (std::size_t s = 0; s < stages; ++s) {
        const auto& stage = model[s];
        const GridTensor& g = stage.primary_grid_tensor;
        const std::size_t features = feature_count(g);
        if (features != p) {
            return ValueError{fmt::format("Feature count mismatch: values_x has {} columns but grid has {}",
                                          fmt::plain(std::uint64_t{p}), fmt::plain(std::uint64_t{features}))};
        }
        // Lambda and the effective scaling are folded into one base per sign, with the minus base
        // negated.
        const double base_plus = stage.effective_scaling_plus() * g.lambda_plus;
        const double base_minus = (-stage.effective_scaling_minus()) * g.lambda_minus;
        const FactorTable factors(g);

        std::fill(sum_plus.begin(), sum_plus.end(), 0.0);
        std::fill(sum_minus.begin(), sum_minus.end(), 0.0);
        for (std::size_t r = 0; r < data_x.rows; ++r) {
            for (std::size_t i = 0; i < p; ++i) {
                const IntervalFactors a = factors(i, data_x(r, i));
                plus.factor[i] = a.plus;
                minus.factor[i] = a.minus;
            }
            plus.form_products();
            minus.form_products();
            for (std::size_t j = 0; j < p; ++j) {
                // This is the leave-one-out product for feature j: the base times every other
                // feature's factor for this row.
                sum_plus[j] += (base_plus * plus.left[j]) * plus.right[j + 1];
                sum_minus[j] += (base_minus * minus.left[j]) * minus.right[j + 1];
            }
        }

        for (std::size_t j = 0; j < p; ++j) {
            const double c_plus = sum_plus[j] / n;
            const double c_minus = sum_minus[j] / n;
            // Constants are appended in stage order, so out[j].constants ends with one pair per
            // stage.
            out[j].constants.emplace_back(c_plus, c_minus);
            std::vector<double>& values = out[j].values.values;
            for (std::size_t o = 0; o < values_x.rows; ++o) {
                // Only column j of values_x is read for feature j's curve.
                const IntervalFactors a = factors(j, values_x(o, j));
                values[o * width + 2 * s] = a.plus * c_plus;
                values[o * width + 2 * s + 1] = a.minus * c_minus;
            }
        }
    }
    return out;
}

}  // namespace vrn::interpretation
