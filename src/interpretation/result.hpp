#pragma once
// What the interpretation methods hand back: a dense row-major array, or a ValueError that the
// Python boundary raises with its text as it stands. Broken tensor invariants are internal stops.
#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/element_count.hpp"

namespace vrn::interpretation {

// A rejected argument shape or index; the message is the exact text the caller sees.
struct ValueError {
    std::string message;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(ValueError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const ValueError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, ValueError> v_;
};

// Row-major f64 array of any rank; `values` holds the product of `shape` elements.
struct DenseArray {
    std::vector<std::size_t> shape;
    std::vector<double> values;

    // Refuses a count that does not fit in memory (see element_count) instead of wrapping around.
    static DenseArray zeros(std::vector<std::size_t> shape) {
        const std::size_t count = element_count(shape);
        return {std::move(shape), std::vector<double>(count, 0.0)};
    }
};

}  // namespace vrn::interpretation
