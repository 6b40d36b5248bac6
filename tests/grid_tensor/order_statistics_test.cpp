#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "grid_tensor/logging_helpers.hpp"
#include "grid_tensor/order_statistics.hpp"

namespace vrn::grid_tensor {
namespace {

// The reference: a stable sort of a copy, NaN last.
std::vector<double> stably_sorted(std::vector<double> v) {
    std::stable_sort(v.begin(), v.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    return v;
}

double reference_quantile(const std::vector<double>& values, double q) {
    const std::uint64_t n = values.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n == 1) return values[0];
    const auto s = stably_sorted(values);
    const double x = q * static_cast<double>(n - 1);
    const auto lo = static_cast<std::uint64_t>(std::floor(x));
    const auto hi = static_cast<std::uint64_t>(std::ceil(x));
    if (lo == hi) return s[lo];
    const double f = x - static_cast<double>(lo);
    return f * s[hi] + (1.0 - f) * s[lo];
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Bits, except that every NaN counts as one: which payload a sum of two NaNs keeps is the
// compiler's choice of operand order, and the database stores any NaN as NULL.
std::uint64_t stored_bits(double v) { return std::isnan(v) ? 0x7ff8000000000000ULL : bits(v); }

// Lists drawn from a small pool, so that runs of equal values, zeros of both signs and NaNs of
// different bits are common.
std::vector<double> draw(std::mt19937_64& gen, std::size_t n) {
    const double nan_a = std::bit_cast<double>(0x7ff8000000000001ULL);
    const double nan_b = std::bit_cast<double>(0xfff8000000000002ULL);
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> pool = {0.0, -0.0, 1.5, -2.0, 3.25, 1.5, nan_a, nan_b, inf, -inf, 1e-300, 7.0};
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_real_distribution<double> real(-5.0, 5.0);
    std::vector<double> v(n);
    const bool pooled = gen() % 4 != 0;
    for (auto& x : v) x = pooled ? pool[pick(gen)] : real(gen);
    return v;
}

TEST(OrderStatistics, SelectionGivesTheStableSortsBitsAtEveryPosition) {
    std::mt19937_64 gen(3);
    for (int round = 0; round < 400; ++round) {
        // short lists and ones long enough for several partition rounds
        const std::size_t n = 1 + static_cast<std::size_t>(gen() % (round % 4 == 0 ? 3000 : 40));
        const auto values = draw(gen, n);
        const auto sorted = stably_sorted(values);
        std::vector<std::uint64_t> positions;
        for (std::uint64_t p = 0; p < n; ++p) {
            if (gen() % 3 == 0 || p == n - 1) positions.push_back(p);
        }
        const auto got = sorted_values_at(values, positions);
        ASSERT_EQ(got.size(), positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            ASSERT_EQ(bits(got[i]), bits(sorted[positions[i]])) << "round " << round << " position " << positions[i];
        }
    }
}

TEST(OrderStatistics, ComponentQuantilesMatchSortingBitForBit) {
    std::mt19937_64 gen(5);
    std::vector<std::vector<double>> lists = {{}, {4.0}, {2.0, -1.0}, {3, 1, 2}, {3, 1, 2, 4}, {5, 5, 1, 5, 2},
                                              {0.0, -0.0, 0.0, -0.0}, {-0.0, 0.0, 1.0, -0.0, 0.0}};
    for (int round = 0; round < 300; ++round) {
        lists.push_back(draw(gen, static_cast<std::size_t>(gen() % (round % 5 == 0 ? 5000 : 120))));
    }
    lists.push_back(std::vector<double>(1000, 2.5));  // one value throughout: every pivot is the least
    for (const auto& list : lists) {
        const auto [stats, unused] = compute_f_component_stats(list, {});
        const double got[] = {stats.p25, stats.p50, stats.p75, stats.p95, stats.p99};
        const double qs[] = {0.25, 0.5, 0.75, 0.95, 0.99};
        for (int k = 0; k < 5; ++k) {
            const std::uint64_t want = stored_bits(reference_quantile(list, qs[k]));
            ASSERT_EQ(stored_bits(got[k]), want) << "n " << list.size() << " q " << qs[k];
            ASSERT_EQ(stored_bits(quantile(list, qs[k])), want);
        }
    }
}

}  // namespace
}  // namespace vrn::grid_tensor
