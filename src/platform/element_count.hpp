#pragma once
// Element count of an array with the given extents. An empty extent gives no elements (also next
// to a huge one, as NumPy allows); a count past what a vector of doubles can hold is refused as
// an allocation failure instead of wrapping around to a small buffer.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <span>
#include <vector>

namespace vrn {

inline std::size_t element_count(std::span<const std::size_t> extents) {
    if (std::find(extents.begin(), extents.end(), std::size_t{0}) != extents.end()) return 0;
    const std::size_t limit = std::vector<double>().max_size();
    std::size_t count = 1;
    for (std::size_t extent : extents) {
        if (count > limit / extent) throw std::bad_alloc();
        count *= extent;
    }
    return count;
}

inline std::size_t element_count(std::initializer_list<std::size_t> extents) {
    return element_count(std::span<const std::size_t>(extents.begin(), extents.size()));
}

}  // namespace vrn
