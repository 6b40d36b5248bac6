#pragma once
// Conversions of Python arguments to core values and of core results to Python objects.
// A conversion that fails with TypeError raises TypeError "argument '{name}': {message}" with
// the original error as __cause__; any other conversion error (OverflowError) is raised as is.
// Every failure throws PythonError with the exception set.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "platform/array.hpp"

namespace vrn::py {

// A float64 NumPy array borrowed read-only for the call, viewed through its own strides.
class ArrayBorrow {
public:
    ArrayBorrow() = default;
    ArrayBorrow(const ArrayBorrow&) = delete;
    ArrayBorrow& operator=(const ArrayBorrow&) = delete;
    ArrayBorrow(ArrayBorrow&& o) noexcept;
    ArrayBorrow& operator=(ArrayBorrow&& o) noexcept;
    ~ArrayBorrow();

    // Requires a NumPy array of native float64 with exactly `ndim` dimensions.
    static ArrayBorrow of(PyObject* obj, int ndim);

    MatrixView matrix() const;  // for 2 dimensions
    VectorView vector() const;  // for 1 dimension

private:
    Py_buffer buf_{};
    bool held_ = false;
    // Only for arrays whose strides are not whole elements (odd views): an aligned copy.
    std::vector<double> copy_;
    std::ptrdiff_t strides_[2] = {1, 1};
    const double* data_ = nullptr;
};

// A matrix (or vector) in row-major contiguous form: the caller's memory when it already is,
// else a copy holding the same values in the same order.
struct ContiguousMatrix {
    std::vector<double> storage;
    MatrixView view;
};
struct ContiguousVector {
    std::vector<double> storage;
    VectorView view;
};
ContiguousMatrix contiguous(const MatrixView& x);
ContiguousVector contiguous(const VectorView& y);

// Argument conversions; `name` is the parameter name used in the "argument '{}'" prefix.
ArrayBorrow to_matrix(PyObject* obj, const char* name);
ArrayBorrow to_vector(PyObject* obj, const char* name);
std::uint64_t to_u64(PyObject* obj, const char* name);
std::uint8_t to_u8(PyObject* obj, const char* name);
double to_real(PyObject* obj, const char* name);
bool to_bool(PyObject* obj, const char* name);
std::string to_text(PyObject* obj, const char* name);
std::optional<std::string> to_optional_text(PyObject* obj, const char* name);
// Any sequence of unsigned integers.
std::vector<std::uint64_t> to_u64_sequence(PyObject* obj, const char* name);

// New Python objects (throw PythonError on failure).
Ref float_object(double v);
Ref int_object(std::uint64_t v);
Ref float_list(const std::vector<double>& values);
Ref float_list_list(const std::vector<std::vector<double>>& values);
// A new float64 NumPy array of the given shape, in row-major order, holding a copy of `data`
// (whose size must be the product of the shape).
Ref new_array(const double* data, const std::vector<std::size_t>& shape);
inline Ref new_array(const std::vector<double>& data) { return new_array(data.data(), {data.size()}); }
// A tuple taking ownership of the given references.
Ref tuple_of(std::vector<Ref> items);
// A list taking ownership of the given references.
Ref list_of(std::vector<Ref> items);

// Imports NumPy's array type and constructors once; called at module start-up.
void load_numpy();

}  // namespace vrn::py
