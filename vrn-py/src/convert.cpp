/*
 * Converts Python arguments into core values and core results into Python objects. Every failure
 * leaves a Python exception set and throws PythonError. load_numpy must run before any array
 * conversion or new_array, because those read the cached NumPy array type, bool type, empty
 * constructor and float64 dtype. ArrayBorrow holds an array's buffer for its own lifetime and
 * exposes element strides, copying only when the byte strides are not whole doubles; contiguous
 * then gives the core row-major data. Scalar, text and sequence conversions send their failures
 * through conversion_failed, which prefixes TypeErrors with the parameter name.
 */
#include "convert.hpp"

#include <algorithm>
#include <cstring>

#include "platform/element_count.hpp"

namespace vrn::py {

namespace {

// NumPy objects looked up once at start-up; kept for the life of the process.
PyObject* g_ndarray = nullptr;
// These are null until load_numpy succeeds. It assigns all four only after every lookup has
// worked, so a failed import leaves every one of them null.
PyObject* g_numpy_bool = nullptr;
PyObject* g_empty = nullptr;
PyObject* g_float64 = nullptr;

// Never fails: a failing str() gives "?" with the error cleared, which conversion_failed relies on
// while it builds its own message.
std::string utf8_of(PyObject* obj) { return text_or_unknown(str_text(obj)); }

// The pending conversion error for parameter `name`: a TypeError is replaced by
// TypeError "argument '{name}': {message}" whose cause is the original; others stay as they are.
[[noreturn]] void conversion_failed(const char* name) {
    // Only TypeError is rewrapped. OverflowError from a negative or oversized integer, and any
    // other error, propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching takes owned references and clears the indicator. Normalizing turns the value into
    // an exception instance, which can then carry the traceback and serve as __cause__.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    Ref cause(value);
    const std::string message = std::string("argument '") + name + "': " + (cause ? utf8_of(cause.get()) : "");
    // Passing "s#" with an explicit length keeps the whole message, even if the quoted text holds
    // a NUL.
    Ref error(PyObject_CallFunction(PyExc_TypeError, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!error) throw PythonError{};
    PyException_SetCause(error.get(), cause.release());  // steals the cause
    // The new instance is raised as itself, so the cause attached above travels with it.
    PyErr_SetObject(PyExc_TypeError, error.get());
    throw PythonError{};
}

// A direct type mismatch is first raised as a plain TypeError so that conversion_failed can wrap
// it. It then gets the same "argument '{name}'" form and __cause__ as a failure reported by a
// CPython call.
[[noreturn]] void type_error(const char* name, const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    conversion_failed(name);
}

// Only float64 in native byte order passes. Any explicit '<', '>' or '!' prefix is refused,
// whatever the machine's own order.
bool is_native_f64_format(const char* format) {
    return format != nullptr &&
           (std::strcmp(format, "d") == 0 || std::strcmp(format, "@d") == 0 || std::strcmp(format, "=d") == 0);
}

std::string dtype_text(PyObject* obj) {
    Ref dtype(PyObject_GetAttrString(obj, "dtype"));
    if (!dtype) {
        PyErr_Clear();
        return "?";
    }
    return utf8_of(dtype.get());
}

[[noreturn]] void not_f64(PyObject* obj) {
    raise(PyExc_TypeError, "expected a float64 array, got dtype " + dtype_text(obj));
}

}  // namespace

void load_numpy() {
    Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
    Ref ndarray = Ref::checked(PyObject_GetAttrString(numpy.get(), "ndarray"));
    Ref boolean = Ref::checked(PyObject_GetAttrString(numpy.get(), "bool_"));
    Ref empty = Ref::checked(PyObject_GetAttrString(numpy.get(), "empty"));
    Ref float64 = Ref::checked(PyObject_GetAttrString(numpy.get(), "float64"));
    g_ndarray = ndarray.release();
    g_numpy_bool = boolean.release();
    g_empty = empty.release();
    g_float64 = float64.release();
}

// buf_ is copied bitwise, and only held_ decides who releases it. The source gives up ownership so
// that its destructor does nothing. data_ is re-derived from copy_ when a copy exists, so it
// points into this object's own storage.
ArrayBorrow::ArrayBorrow(ArrayBorrow&& o) noexcept
    : buf_(o.buf_), held_(std::exchange(o.held_, false)), copy_(std::move(o.copy_)), data_(o.data_) {
    strides_[0] = o.strides_[0];
    strides_[1] = o.strides_[1];
    if (!copy_.empty()) data_ = copy_.data();
}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& o) noexcept {
    if (this != &o) {
        if (held_) PyBuffer_Release(&buf_);
        buf_ = o.buf_;
        held_ = std::exchange(o.held_, false);
        copy_ = std::move(o.copy_);
        strides_[0] = o.strides_[0];
        strides_[1] = o.strides_[1];
        data_ = copy_.empty() ? o.data_ : copy_.data();
    }
    return *this;
}

ArrayBorrow::~ArrayBorrow() {
    if (held_) PyBuffer_Release(&buf_);
}

// Checks run in order: ndarray instance, buffer obtained, native float64, then dimension count.
// held_ is set before the later checks, so a refusal there still releases the buffer when `a` is
// destroyed during the throw.
ArrayBorrow ArrayBorrow::of(PyObject* obj, int ndim) {
    ArrayBorrow a;
    const int is_array = PyObject_IsInstance(obj, g_ndarray);
    if (is_array < 0) throw PythonError{};
    if (is_array == 0) {
        raise(PyExc_TypeError, "expected a numpy.ndarray of float64, got '" + type_name(obj) + "'");
    }
    // Read-only request: the array is never written, so read-only arrays are accepted too.
    if (PyObject_GetBuffer(obj, &a.buf_, PyBUF_RECORDS_RO) != 0) {
        // Whatever error the buffer request set is dropped in favour of the dtype message.
        PyErr_Clear();
        not_f64(obj);
    }
    a.held_ = true;
    if (!is_native_f64_format(a.buf_.format) || a.buf_.itemsize != 8) not_f64(obj);
    if (a.buf_.ndim != ndim) {
        raise(PyExc_TypeError, "expected a " + std::to_string(ndim) + "-dimensional array, got " +
                                   std::to_string(a.buf_.ndim) + " dimension(s)");
    }
    // Element strides are byte strides divided by 8, which needs an aligned base and every stride
    // a multiple of 8. Example: byte strides (24, 8) become (3, 1). Negative strides such as -8
    // also divide exactly, so reversed views stay views.
    bool whole_elements = reinterpret_cast<std::uintptr_t>(a.buf_.buf) % alignof(double) == 0;
    for (int d = 0; d < ndim; ++d) whole_elements = whole_elements && a.buf_.strides[d] % 8 == 0;
    if (whole_elements) {
        a.data_ = static_cast<const double*>(a.buf_.buf);
        for (int d = 0; d < ndim; ++d) a.strides_[d] = a.buf_.strides[d] / 8;
        return a;
    }
    // Strides that are not whole elements cannot be expressed as a view: copy in row-major order.
    const std::size_t rows = static_cast<std::size_t>(a.buf_.shape[0]);
    const std::size_t cols = ndim == 2 ? static_cast<std::size_t>(a.buf_.shape[1]) : 1;
    a.copy_.resize(rows * cols);
    const char* base = static_cast<const char*>(a.buf_.buf);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            const char* p = base + static_cast<std::ptrdiff_t>(i) * a.buf_.strides[0] +
                            (ndim == 2 ? static_cast<std::ptrdiff_t>(j) * a.buf_.strides[1] : 0);
            std::memcpy(&a.copy_[i * cols + j], p, sizeof(double));
        }
    }
    a.data_ = a.copy_.data();
    a.strides_[0] = ndim == 2 ? static_cast<std::ptrdiff_t>(cols) : 1;
    a.strides_[1] = 1;
    return a;
}

// This reads shape[1], so it is only meaningful for a borrow made with ndim 2.
MatrixView ArrayBorrow::matrix() const {
    return {data_, static_cast<std::size_t>(buf_.shape[0]), static_cast<std::size_t>(buf_.shape[1]), strides_[0],
            strides_[1]};
}

VectorView ArrayBorrow::vector() const { return {data_, static_cast<std::size_t>(buf_.shape[0]), strides_[0]}; }

// The caller's memory is reused when columns are adjacent and rows follow each other; a single row
// or column makes that stride irrelevant. Empty shapes also reuse it, leaving storage empty.
// Example: a column-major 3x2 view has row_stride 1 and col_stride 3, so it is copied.
ContiguousMatrix contiguous(const MatrixView& x) {
    const bool columns_adjacent = x.col_stride == 1 || x.cols == 1;
    const bool rows_follow = x.row_stride == static_cast<std::ptrdiff_t>(x.cols) || x.rows == 1;
    if (x.rows == 0 || x.cols == 0 || (columns_adjacent && rows_follow)) {
        return {{}, MatrixView::row_major(x.data, x.rows, x.cols)};
    }
    ContiguousMatrix c;
    c.storage.resize(x.rows * x.cols);
    for (std::size_t i = 0; i < x.rows; ++i) {
        for (std::size_t j = 0; j < x.cols; ++j) c.storage[i * x.cols + j] = x(i, j);
    }
    c.view = MatrixView::row_major(c.storage.data(), x.rows, x.cols);
    return c;
}

ContiguousVector contiguous(const VectorView& y) {
    // With fewer than two elements the stride is never used, so the view is reused as is.
    if (y.stride == 1 || y.size < 2) return {{}, {y.data, y.size, 1}};
    ContiguousVector c;
    c.storage.resize(y.size);
    for (std::size_t i = 0; i < y.size; ++i) c.storage[i] = y[i];
    c.view = VectorView::of(c.storage);
    return c;
}

// Catches failures from ArrayBorrow::of to add the parameter prefix. Its ndarray, dtype and
// dimension errors are TypeErrors, so they are rewrapped.
ArrayBorrow to_matrix(PyObject* obj, const char* name) {
    try {
        return ArrayBorrow::of(obj, 2);
    } catch (const PythonError&) {
        conversion_failed(name);
    }
}

ArrayBorrow to_vector(PyObject* obj, const char* name) {
    try {
        return ArrayBorrow::of(obj, 1);
    } catch (const PythonError&) {
        conversion_failed(name);
    }
}

// PyNumber_Index accepts ints and objects with __index__, such as NumPy integers, and refuses
// floats with TypeError. Negative values, or values above 2**64-1, raise OverflowError, which
// stays unwrapped.
std::uint64_t to_u64(PyObject* obj, const char* name) {
    Ref index(PyNumber_Index(obj));
    if (!index) conversion_failed(name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error sentinel is also the legitimate value 2**64-1, so PyErr_Occurred tells the two
    // apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) conversion_failed(name);
    return static_cast<std::uint64_t>(v);
}

std::uint8_t to_u8(PyObject* obj, const char* name) {
    const std::uint64_t v = to_u64(obj, name);
    // Example: 256 raises OverflowError "value 256 out of range…". It is raised directly, so it
    // has no argument prefix.
    if (v > 255) {
        raise(PyExc_OverflowError, "value " + std::to_string(v) + " out of range for an unsigned 8-bit integer");
    }
    return static_cast<std::uint8_t>(v);
}

double to_real(PyObject* obj, const char* name) {
    // PyFloat_AsDouble also accepts ints and objects with __float__. Because -1.0 is a valid
    // value, only a set error marks failure.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) conversion_failed(name);
    return v;
}

// Only True, False and numpy.bool_ are accepted. Ints such as 1 or 0 and other truthy objects are
// refused.
bool to_bool(PyObject* obj, const char* name) {
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    const int is_numpy_bool = PyObject_IsInstance(obj, g_numpy_bool);
    if (is_numpy_bool < 0) conversion_failed(name);
    if (is_numpy_bool == 1) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) conversion_failed(name);
        return truth == 1;
    }
    type_error(name, "'" + type_name(obj) + "' object is not a bool");
}

std::string to_text(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) type_error(name, "'" + type_name(obj) + "' object is not a str");
    std::optional<std::string> text = utf8(obj);
    if (!text) conversion_failed(name);
    return std::move(*text);
}

std::optional<std::string> to_optional_text(PyObject* obj, const char* name) {
    if (obj == Py_None) return std::nullopt;
    return to_text(obj, name);
}

std::vector<std::uint64_t> to_u64_sequence(PyObject* obj, const char* name) {
    // A str is itself a sequence, so it is refused explicitly rather than read character by
    // character.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        type_error(name, "'" + type_name(obj) + "' object is not a sequence of integers");
    }
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) conversion_failed(name);
    std::vector<std::uint64_t> out;
    // The length is the object's own claim: reserve only a bounded amount ahead of the items.
    out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, Py_ssize_t{1} << 16)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item(PySequence_GetItem(obj, i));
        if (!item) conversion_failed(name);
        out.push_back(to_u64(item.get(), name));
    }
    return out;
}

Ref float_object(double v) { return Ref::checked(PyFloat_FromDouble(v)); }

Ref int_object(std::uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }

Ref float_list(const std::vector<double>& values) {
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // PyList_SetItem steals the reference, so release() hands it over. If a later float fails,
        // the list is released with its remaining slots still null.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), float_object(values[i]).release());
    }
    return list;
}

Ref float_list_list(const std::vector<std::vector<double>>& values) {
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), float_list(values[i]).release());
    }
    return list;
}

Ref tuple_of(std::vector<Ref> items) {
    Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return tuple;
}

Ref list_of(std::vector<Ref> items) {
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return list;
}

// The array is made by numpy.empty with the float64 dtype. Its buffer is then requested writable
// and C-contiguous, so a single memcpy lays the values out in row-major order. For a zero-element
// shape, no buffer is taken and nothing is copied.
Ref new_array(const double* data, const std::vector<std::size_t>& shape) {
    std::vector<Ref> dims;
    for (std::size_t d : shape) dims.push_back(int_object(d));
    const std::size_t count = element_count(shape);
    Ref shape_tuple = tuple_of(std::move(dims));
    Ref array = Ref::checked(PyObject_CallFunctionObjArgs(g_empty, shape_tuple.get(), g_float64, nullptr));
    if (count > 0) {
        Py_buffer view;
        if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw PythonError{};
        std::memcpy(view.buf, data, count * sizeof(double));
        PyBuffer_Release(&view);
    }
    return array;
}

}  // namespace vrn::py
