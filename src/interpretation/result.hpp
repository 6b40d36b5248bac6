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

    // An empty extent (possibly next to a huge one, as NumPy allows) gives no elements; a count
    // that does not fit in memory is refused as an allocation failure instead of wrapping around.
    static DenseArray zeros(std::vector<std::size_t> shape) {
        const bool empty = std::find(shape.begin(), shape.end(), std::size_t{0}) != shape.end();
        std::size_t count = empty ? 0 : 1;
        const std::size_t limit = std::vector<double>().max_size();
        for (std::size_t extent : shape) {
            if (empty) break;
            if (count > limit / extent) throw std::bad_alloc();
            count *= extent;
        }
        return {std::move(shape), std::vector<double>(count, 0.0)};
    }
};

}  // namespace vrn::interpretation
