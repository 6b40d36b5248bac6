#pragma once
// The clamps of the grid-tensor fit: NaN passes a range clamp unchanged, and a floor replaces it.

namespace vrn::grid_tensor {

// Bounds of the multiplier an update pair applies.
inline constexpr double kLowFactor = 0.05;
inline constexpr double kHighFactor = 20.0;

// Below lo gives lo, above hi gives hi, anything else (NaN included) is kept.
inline double clamp_keep_nan(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// max(v, floor) where a NaN v yields the floor.
inline double max_or_floor(double v, double floor) { return v > floor ? v : floor; }

}  // namespace vrn::grid_tensor
