#include "grid_tensor/order_statistics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

// Moves the values of work[lo, hi) that `take` accepts to its front and returns where they end.
// Every step swaps and counts without a branch on the data: the comparisons of random values
// mispredict too often for a branching partition.
template <typename Take>
std::uint64_t move_to_front(double* work, std::uint64_t lo, std::uint64_t hi, Take take) {
    std::uint64_t end = lo;
    for (std::uint64_t i = lo; i < hi; ++i) {
        const double v = work[i];
        work[i] = work[end];
        work[end] = v;
        end += take(v) ? 1 : 0;
    }
    return end;
}

// Rearranges work[lo, hi) so that work[k] holds the value a sort would put there, smaller or
// equal values before it and greater or equal ones after it (NaN-free ranges only): a quickselect
// on move_to_front.
void select_nth(double* work, std::uint64_t lo, std::uint64_t hi, std::uint64_t k) {
    for (int round = 0; hi - lo > 16; ++round) {
        if (round == 64) {  // pivots that keep failing: leave it to the library's bounded one
            std::nth_element(work + lo, work + k, work + hi);
            return;
        }
        const double a = work[lo], b = work[lo + (hi - lo) / 2], c = work[hi - 1];
        const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        const std::uint64_t less = move_to_front(work, lo, hi, [pivot](double v) { return v < pivot; });
        if (k < less) {
            hi = less;
        } else if (less > lo) {
            lo = less;
        } else {
            // the pivot is the least value: gather its copies at the front, so every round shrinks
            const std::uint64_t equal = move_to_front(work, lo, hi, [pivot](double v) { return v == pivot; });
            if (k < equal) return;
            lo = equal;
        }
    }
    std::sort(work + lo, work + hi);
}

struct Selection {
    double* work;
    std::span<const std::uint64_t> positions;
    std::vector<double>& out;

    // Puts the order statistics of positions[pb, pe) in place within work[lo, hi); each split
    // leaves smaller values left of the chosen position and larger ones right of it.
    void run(std::uint64_t lo, std::uint64_t hi, std::uint64_t pb, std::uint64_t pe) {
        while (pb < pe) {
            const std::uint64_t mid = pb + (pe - pb) / 2;
            const std::uint64_t k = positions[mid];
            if (k == lo) {
                std::iter_swap(work + lo, std::min_element(work + lo, work + hi));
            } else if (k + 1 == hi) {
                std::iter_swap(work + k, std::max_element(work + lo, work + hi));
            } else {
                select_nth(work, lo, hi, k);
            }
            out[mid] = work[k];
            run(lo, k, pb, mid);
            lo = k + 1;
            pb = mid + 1;
        }
    }
};

// The `rank`-th value (from 0) of `values`, in list order, that `same` accepts.
template <typename Same>
double nth_in_list_order(std::span<const double> values, std::uint64_t rank, Same same) {
    for (double v : values) {
        if (same(v) && rank-- == 0) return v;
    }
    internal_stop("internal error: entered unreachable code");
}

}  // namespace

std::vector<double> sorted_values_at(std::span<const double> values, std::span<const std::uint64_t> positions) {
    std::vector<double> work(values.begin(), values.end());
    const auto numbers_end = std::partition(work.begin(), work.end(), [](double v) { return !std::isnan(v); });
    const auto numbers = static_cast<std::uint64_t>(numbers_end - work.begin());

    std::vector<double> out(positions.size());
    const auto first_nan =
        static_cast<std::uint64_t>(std::lower_bound(positions.begin(), positions.end(), numbers) - positions.begin());
    Selection{work.data(), positions, out}.run(0, numbers, 0, first_nan);
    for (std::uint64_t i = first_nan; i < positions.size(); ++i) {
        out[i] = nth_in_list_order(values, positions[i] - numbers, [](double v) { return std::isnan(v); });
    }

    // Only zeros of both signs are equal values with different bits; the sort keeps their order.
    bool negative_zero = false, positive_zero = false;
    for (double v : values) {
        if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
    }
    if (negative_zero && positive_zero) {
        const auto below_zero = static_cast<std::uint64_t>(std::count_if(values.begin(), values.end(), [](double v) { return v < 0.0; }));
        for (std::uint64_t i = 0; i < first_nan; ++i) {
            if (out[i] == 0.0) out[i] = nth_in_list_order(values, positions[i] - below_zero, [](double v) { return v == 0.0; });
        }
    }
    return out;
}

}  // namespace vrn::grid_tensor
