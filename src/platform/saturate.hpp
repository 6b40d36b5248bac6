#pragma once
// Real to count conversion with saturation: negative values and NaN give 0, values beyond the
// largest count give the largest count; the fraction is truncated.
#include <cstdint>
#include <limits>

namespace vrn {

inline std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace vrn
