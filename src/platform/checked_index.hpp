#pragma once
// Element access that turns an index outside a list into an internal stop: in the core such an
// index is a broken invariant, never an input error.
#include <cstdint>
#include <vector>

#include "platform/format.hpp"
#include "platform/internal_error.hpp"

namespace vrn {

[[noreturn]] inline void index_out_of_range(const char* what, std::uint64_t index, std::uint64_t len) {
    internal_stop(fmt::format("index out of range: {} {} of {}", what, fmt::plain(index), fmt::plain(len)));
}

template <class V>
decltype(auto) checked(V& list, std::uint64_t index, const char* what) {
    if (index >= list.size()) index_out_of_range(what, index, list.size());
    return list[index];
}

}  // namespace vrn
