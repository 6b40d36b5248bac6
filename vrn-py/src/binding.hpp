#pragma once
// The calling protocol shared by every method of the module: owned references, argument binding
// by position and keyword, and the guard that turns every C++ exception into a Python error.
// Built against the interpreter's stable interface (3.11 and later).
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/internal_error.hpp"

namespace vrn::py {

// Thrown once a Python exception is already set; the guard then just returns null.
struct PythonError {};

// Throws PythonError when `p` is null (a Python call failed and set the exception).
inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return p;
}

// Sets `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// An owned (strong) reference, released on scope exit.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes a new reference from a Python call, throwing PythonError when it failed.
    static Ref checked(PyObject* owned) { return Ref(check(owned)); }
    // A new reference to an object held elsewhere.
    static Ref new_ref(PyObject* borrowed) { return Ref(Py_NewRef(borrowed)); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// The process-wide InternalError type (derived from BaseException), created on first use.
PyObject* internal_error_type();

// The Python name "{class}.{method}()" used in binding errors.
struct MethodName {
    const char* cls;
    const char* method;
    std::string text() const { return std::string(cls) + "." + method + "()"; }
};

// Parameters of a method, all positional-or-keyword; the first `required` have no default.
struct Parameters {
    MethodName name;
    std::vector<const char*> names;
    std::size_t required;
};

// Binds a positional tuple and a keyword dict to the parameters. The result holds one borrowed
// reference per parameter, null where the argument was not given. Errors raise TypeError in
// the interpreter's wording (too many positional, unexpected keyword, given twice, missing).
std::vector<PyObject*> bind_arguments(const Parameters& params, PyObject* args, PyObject* kwargs);

// Runs `body` (returning a new reference) with every exception caught: a set Python error
// returns null; an internal stop raises InternalError with its message; anything else raises
// a Python exception with a clear message. Nothing propagates into the interpreter.
void raise_from_current_exception() noexcept;

template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_from_current_exception();
        return nullptr;
    }
}

// Same for entry points returning an int status (0 success, -1 error).
template <class F>
int guarded_status(F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        raise_from_current_exception();
        return -1;
    }
}

// UTF-8 text of a str object; none, with the Python error set, when it cannot be encoded.
std::optional<std::string> utf8(PyObject* str);
// UTF-8 text of str(obj); none, with the Python error set, when that fails.
std::optional<std::string> str_text(PyObject* obj);
// The text, or "?" with the Python error cleared: for messages that must not fail themselves.
std::string text_or_unknown(const std::optional<std::string>& text);

// Type name of an object's class, for messages.
std::string type_name(PyObject* obj);

}  // namespace vrn::py
