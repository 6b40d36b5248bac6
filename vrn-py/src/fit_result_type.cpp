// The FitResult class: the error and the two arrays of a fit, and its representation.
#include "convert.hpp"
#include "objects.hpp"
#include "platform/format.hpp"

namespace vrn::py {

namespace {

// Reads the stored double and returns it as a new Python float on each access.
Ref err(const FitResultValue& r) { return float_object(r.err); }

// Returns the stored array object itself under a new reference, not a copy, so changes made
// through the attribute show up in later reads and in the repr.
Ref residuals(const FitResultValue& r) { return Ref::new_ref(r.residuals.get()); }
Ref y_hat(const FitResultValue& r) { return Ref::new_ref(r.y_hat.get()); }

// An empty optional means the conversion failed. Throwing PythonError carries that failure out
// through the repr's guard instead of printing partial text.
std::string str_of(PyObject* obj) {
    std::optional<std::string> text = str_text(obj);
    if (!text) throw PythonError{};
    return std::move(*text);
}

// Borrowing self first checks its type, so a foreign object raises the cast TypeError. The two
// arrays appear through their own str form and the error through fmt::plain.
PyObject* fit_result_repr(PyObject* self) {
    return guarded([&] {
        FitResultBorrow borrow(self, Class::FitResult);
        const FitResultValue& r = borrow.value();
        const std::string text = fmt::format("FitResult(error={}, residuals={}, y_hat={})", fmt::plain(r.err),
                                             str_of(r.residuals.get()), str_of(r.y_hat.get()));
        return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release();
    });
}

// All three attributes are read-only: the setter slot is null. The final all-null entry marks the
// end of the table.
PyGetSetDef fit_result_getset_table[] = {
    {"err", &getter<FitResultValue, Class::FitResult, err>, nullptr, "", nullptr},
    {"residuals", &getter<FitResultValue, Class::FitResult, residuals>, nullptr, "", nullptr},
    {"y_hat", &getter<FitResultValue, Class::FitResult, y_hat>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ClassTables fit_result_tables() { return {nullptr, fit_result_getset_table, &fit_result_repr}; }

// Takes the output by value, so it is released when the copy into two new arrays is done.
FitResultValue fit_result_from_output(grid_tensor::FitOutput output) {
    FitResultValue value;
    value.err = output.error;
    value.residuals = new_array(output.residuals);
    value.y_hat = new_array(output.y_hat);
    return value;
}

}  // namespace vrn::py
