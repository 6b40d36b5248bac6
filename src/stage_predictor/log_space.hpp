#pragma once
// Logarithms kept within [ln 1e-10, ln 1e10], so that combining bags geometrically never meets
// zeros or overflows.
#include <cmath>

namespace vrn::stage_predictor {

inline constexpr double kLogLow = -23.025850929940457;   // ln 1e-10
inline constexpr double kLogHigh = 23.025850929940457;   // ln 1e10

// Below the lower bound (NaN included) to the lower bound, then above the upper to the upper.
inline double clamp_log(double v) {
    if (!(v >= kLogLow)) v = kLogLow;
    if (v > kLogHigh) v = kLogHigh;
    return v;
}

// ln(max(v, 1e-10)), clamped; max ignores a NaN operand, so NaN maps to ln 1e-10.
inline double clamped_log(double v) { return clamp_log(std::log(std::fmax(v, 1e-10))); }

}  // namespace vrn::stage_predictor
