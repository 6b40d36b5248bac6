/*
 * Checks identify, which divides each counted feature's backbone by its count-weighted root mean
 * square and shifts its tilt to a count-weighted mean of zero, moving both changes into the
 * multipliers lp and lm. A table of cases fixes exact results, including features left unchanged,
 * floors on the multipliers and NaN energy. A second test checks that every product lp·b·e^t and
 * lm·b·e^-t over two features is unchanged by the call. A third shows that features are handled in
 * order, so a throw leaves earlier features already changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "grid_tensor/identification.hpp"
#include "platform/internal_error.hpp"

namespace vrn::grid_tensor {
namespace {

// One identify call: backbone, tilt and counts per feature plus both multipliers, then the exact
// values expected afterwards.
struct IdCase {
    const char* name;
    std::vector<std::vector<double>> backbone, tilt;
    std::vector<std::vector<std::uint64_t>> counts;
    double lp, lm;
    std::vector<std::vector<double>> want_backbone, want_tilt;
    double want_lp, want_lm;
};

TEST(Identification, Examples) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Worked cases: in "unit rms" the weighted root mean square is sqrt(10·16/10) = 4, so b
    // becomes 1 and lp, lm are multiplied by 4; in "tilt centred" the weighted tilt mean is (1·1 +
    // 3·2)/4 = 1.75, giving tilts {-0.75, 0.25} and factors e^1.75 and e^-1.75.
    const std::vector<IdCase> cases = {
        {"unit rms", {{4.0}}, {{0.0}}, {{10}}, 1.0, 2.0, {{1.0}}, {{0.0}}, 4.0, 8.0},
        {"tilt centred", {{1.0, 1.0}}, {{1.0, 2.0}}, {{1, 3}}, 1.0, 1.0, {{1.0, 1.0}}, {{-0.75, 0.25}},
         std::exp(1.75) * 1.0, std::exp(-1.75) * 1.0},
        {"sign kept", {{-2.0}}, {{0.0}}, {{5}}, 1.0, 1.0, {{-1.0}}, {{0.0}}, 2.0, 2.0},
        {"zero counts left alone", {{3.0, 5.0}}, {{1.0, 2.0}}, {{0, 0}}, 1.0, 1.0, {{3.0, 5.0}}, {{1.0, 2.0}}, 1.0,
         1.0},
        {"tiny energy left alone", {{1e-7}}, {{0.0}}, {{1}}, 1.0, 1.0, {{1e-7}}, {{0.0}}, 1.0, 1.0},
        {"multiplier floors", {{1.0}}, {{0.0}}, {{1}}, nan, 0.0, {{1.0}}, {{0.0}}, 1e-12, 1e-12},
        {"no features", {}, {}, {}, 1e-20, 3.0, {}, {}, 1e-12, 3.0},
        // only the counted entry enters the energy, but every value is divided
        {"long backbone", {{2.0, 6.0}}, {{0.0, 0.0}}, {{4}}, 1.0, 1.0, {{1.0, 3.0}}, {{0.0, 0.0}}, 2.0, 2.0},
        // 0 * inf makes the weighted sum of squares NaN: not skipped, the scale takes its floor
        {"NaN energy is not skipped", {{inf, 2.0}}, {{0.0, 0.0}}, {{0, 2}}, 1e6, 1e6, {{inf, 2.0 / 1e-12}},
         {{0.0, 0.0}}, 1e6 * 1e-12, 1e6 * 1e-12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies, because identify writes its results back into these arguments.
        auto b = c.backbone;
        auto t = c.tilt;
        double lp = c.lp, lm = c.lm;
        identify(b, t, c.counts, lp, lm);
        EXPECT_EQ(b, c.want_backbone);
        EXPECT_EQ(t, c.want_tilt);
        EXPECT_EQ(lp, c.want_lp);
        EXPECT_EQ(lm, c.want_lm);
    }
}

TEST(Identification, KeepsBothComponentsOfEverySample) {
    std::vector<std::vector<double>> b = {{0.5, 2.0, 3.0}, {1.5, 0.25}};
    std::vector<std::vector<double>> t = {{0.1, -0.4, 0.3}, {0.7, -0.2}};
    const std::vector<std::vector<std::uint64_t>> counts = {{3, 5, 2}, {6, 4}};
    double lp = 0.8, lm = 0.3;
    const auto b0 = b, t0 = t;
    const double lp0 = lp, lm0 = lm;
    identify(b, t, counts, lp, lm);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 2; ++j) {
            const double fp0 = lp0 * b0[0][i] * std::exp(t0[0][i]) * b0[1][j] * std::exp(t0[1][j]);
            const double fm0 = lm0 * b0[0][i] * std::exp(-t0[0][i]) * b0[1][j] * std::exp(-t0[1][j]);
            EXPECT_NEAR(lp * b[0][i] * std::exp(t[0][i]) * b[1][j] * std::exp(t[1][j]), fp0, 1e-12);
            EXPECT_NEAR(lm * b[0][i] * std::exp(-t[0][i]) * b[1][j] * std::exp(-t[1][j]), fm0, 1e-12);
        }
    }
}

TEST(Identification, MissingCountsStopAfterEarlierFeatures) {
    std::vector<std::vector<double>> b = {{4.0}, {2.0}};
    std::vector<std::vector<double>> t = {{0.0}, {0.0}};
    double lp = 1.0, lm = 1.0;
    EXPECT_THROW(identify(b, t, {{10}}, lp, lm), InternalError);
    // The first feature was already normalised (4 becomes 1, lp becomes 4) when the missing counts
    // of the second stopped the call.
    EXPECT_EQ(b[0][0], 1.0);
    EXPECT_EQ(lp, 4.0);
}

}  // namespace
}  // namespace vrn::grid_tensor
