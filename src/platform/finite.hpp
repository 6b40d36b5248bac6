#pragma once
// Finiteness scan of a strided vector, for inputs that must hold no NaN or infinity.
#include <cmath>
#include <cstddef>
#include <optional>

#include "platform/array.hpp"

namespace vrn {

// Index of the first NaN or infinite element, reading each element once through the view's
// stride (no copy); none when every element is finite.
inline std::optional<std::size_t> first_non_finite(const VectorView& v) {
    for (std::size_t i = 0; i < v.size; ++i) {
        if (!std::isfinite(v[i])) return i;
    }
    return std::nullopt;
}

}  // namespace vrn
