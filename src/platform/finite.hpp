#pragma once
// Scans of a strided vector for inputs that must hold no NaN or infinity, or no huge value.
#include <cmath>
#include <cstddef>
#include <optional>

#include "platform/array.hpp"

namespace vrn {

// Index of the first element for which `bad` holds, reading each element once through the
// view's stride (no copy); none when it holds for no element.
template <class Predicate>
std::optional<std::size_t> first_index_where(const VectorView& v, Predicate bad) {
    for (std::size_t i = 0; i < v.size; ++i) {
        if (bad(v[i])) return i;
    }
    return std::nullopt;
}

// Index of the first NaN or infinite element.
inline std::optional<std::size_t> first_non_finite(const VectorView& v) {
    return first_index_where(v, [](double e) { return !std::isfinite(e); });
}

// Index of the first element whose magnitude exceeds `bound` (a NaN exceeds nothing).
inline std::optional<std::size_t> first_beyond(const VectorView& v, double bound) {
    return first_index_where(v, [bound](double e) { return std::abs(e) > bound; });
}

}  // namespace vrn
