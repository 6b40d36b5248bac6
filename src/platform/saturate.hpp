#pragma once
// Count arithmetic that saturates instead of wrapping.
#include <cstdint>
#include <limits>

namespace vrn {

// Real to count: negative values and NaN give 0, values beyond the largest count give the
// largest count; the fraction is truncated.
inline std::uint64_t saturating_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// a * b, or `cap` when the product exceeds it; never wraps.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
    if (a == 0 || b == 0) return 0;
    if (a > cap / b) return cap;
    return a * b > cap ? cap : a * b;
}

}  // namespace vrn
