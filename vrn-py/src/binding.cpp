/*
 * Gives the module's entry points their shared error path and their argument binding. raise sets a
 * Python exception and throws PythonError; bind_arguments matches a positional tuple and a keyword
 * dict against a Parameters list; raise_from_current_exception maps whatever escaped a guarded
 * body onto a Python exception. The text helpers turn str objects into UTF-8 and fall back to "?"
 * with the error cleared, so that building a message never fails itself. InternalError is one
 * process-wide type, created on first use, which the guard raises for internal stops and for
 * out_of_range.
 */
#include "binding.hpp"

namespace vrn::py {

void raise(PyObject* type, const std::string& message) {
    // Built from the whole text: a message may quote a user's text holding a NUL character.
    Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    // If decoding fails, its own error stays set, and PythonError is still thrown, so callers take
    // the same path either way.
    if (!text) throw PythonError{};
    PyErr_SetObject(type, text.get());
    throw PythonError{};
}

// If creation fails, the static stays null and is not retried. Every caller must therefore handle
// null, as set_internal_error does.
PyObject* internal_error_type() {
    // Created once per process and deliberately never released.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "_vrn_py.InternalError", "An internal stop of the vrn core: a broken invariant or an input outside its limits.",
        PyExc_BaseException, nullptr);
    return type;
}

std::optional<std::string> utf8(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> str_text(PyObject* obj) {
    Ref text(PyObject_Str(obj));
    if (!text) return std::nullopt;
    return utf8(text.get());
}

// The empty case comes from utf8 or str_text, which left an exception set. It is cleared here so
// that a message can still be raised afterwards.
std::string text_or_unknown(const std::optional<std::string>& text) {
    if (text) return *text;
    PyErr_Clear();
    return "?";
}

namespace {

// Example: names of size 3, required 1 and given 4 give "C.m() takes from 1 to 3 positional
// arguments but 4 were given".
std::string positional_error(const Parameters& p, Py_ssize_t given) {
    const std::size_t n = p.names.size();
    std::string takes = p.required == n
                            ? std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments")
                            : "from " + std::to_string(p.required) + " to " + std::to_string(n) + " positional arguments";
    return p.name.text() + " takes " + takes + " but " + std::to_string(given) + (given == 1 ? " was" : " were") +
           " given";
}

void set_internal_error(const char* message) noexcept {
    PyObject* type = internal_error_type();
    if (type == nullptr) return;  // creating the type failed and set its own error
    PyErr_SetString(type, message);
}

}  // namespace

std::string type_name(PyObject* obj) {
    PyObject* name = PyType_GetName(Py_TYPE(obj));
    if (name == nullptr) {
        PyErr_Clear();
        return "?";
    }
    std::string text = text_or_unknown(utf8(name));
    Py_DECREF(name);
    return text;
}

// Positionals fill the slots first, then keywords. So a keyword naming a slot already filled by
// position is reported as given twice. The slots hold borrowed references, which stay valid only
// while args and kwargs are alive.
std::vector<PyObject*> bind_arguments(const Parameters& p, PyObject* args, PyObject* kwargs) {
    const std::size_t n = p.names.size();
    std::vector<PyObject*> bound(n, nullptr);
    const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
    if (given < 0) throw PythonError{};
    if (static_cast<std::size_t>(given) > n) raise(PyExc_TypeError, positional_error(p, given));
    for (Py_ssize_t i = 0; i < given; ++i) bound[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next yields borrowed key and value; the name lookup is a linear ASCII comparison
        // against each parameter name.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raise(PyExc_TypeError, p.name.text() + " keywords must be strings");
            std::size_t index = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) {
                    index = i;
                    break;
                }
            }
            if (index == n) {
                raise(PyExc_TypeError, p.name.text() + " got an unexpected keyword argument '" + text_or_unknown(utf8(key)) + "'");
            }
            if (bound[index] != nullptr) {
                raise(PyExc_TypeError, p.name.text() + " got multiple values for argument '" + p.names[index] + "'");
            }
            bound[index] = value;
        }
    }

    // Only the first `required` slots are checked. Example: Parameters with required 3 where x and
    // y are given but epochs is not gives "missing required argument 'epochs' (pos 3)".
    for (std::size_t i = 0; i < p.required; ++i) {
        if (bound[i] == nullptr) {
            raise(PyExc_TypeError, p.name.text() + " missing required argument '" + p.names[i] + "' (pos " +
                                       std::to_string(i + 1) + ")");
        }
    }
    return bound;
}

// Must run inside a catch handler, since `throw;` rethrows the active exception. The handlers are
// ordered from specific to general: bad_alloc, length_error and out_of_range come before
// std::exception, which would otherwise catch them.
void raise_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        // Returning null with no exception set breaks the interpreter's contract, so a SystemError
        // is supplied in that case.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const InternalError& e) {
        set_internal_error(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A list longer than any allocation can hold: the same as running out of memory.
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        // A checked index out of range in the core is an internal stop like any other.
        set_internal_error(e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, (std::string("unexpected failure in the vrn core: ") + e.what()).c_str());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected failure in the vrn core");
    }
}

}  // namespace vrn::py
