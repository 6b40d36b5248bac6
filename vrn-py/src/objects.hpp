#pragma once
// The four classes of the module: their instance layout, their type objects (created once per
// process), object creation and the shared borrow of `self`.
#include <atomic>

#include "binding.hpp"
#include "convert.hpp"
#include "grid_tensor.hpp"
#include "stage_predictor.hpp"

namespace vrn::py {

// Python-side results of a fit; the arrays are owned references.
struct FitResultValue {
    double err = 0.0;
    Ref residuals;
    Ref y_hat;
};

// Instance layout: the interpreter's header, the value, and a counter of shared borrows.
template <class T>
struct Instance {
    PyObject_HEAD
    T value;
    std::atomic<long> borrows;
};

enum class Class { GridTensor, FitResult, StagePredictor, VRN };

// The type object of a class, created on first need (borrowed reference; never destroyed).
PyTypeObject* type_of(Class c);
const char* class_name(Class c);

// New instances owning the moved value (the value is destroyed when creation fails).
Ref new_vrn(stage_predictor::Model model);
Ref new_grid_tensor(grid_tensor::GridTensor tensor);
Ref new_stage_predictor(stage_predictor::StagePredictor stage);
// The arrays of a FitResult copied out of a fit's output (which is released).
FitResultValue fit_result_from_output(grid_tensor::FitOutput output);
Ref new_fit_result(FitResultValue value);

// A shared, read-only borrow of `self` for the duration of a call. The constructor checks that
// `self` is an instance of the class (or a subtype), raising TypeError in the cast wording
// "'{}' object cannot be cast as '{}'".
template <class T>
class SelfBorrow {
public:
    SelfBorrow(PyObject* self, Class c);
    SelfBorrow(const SelfBorrow&) = delete;
    SelfBorrow& operator=(const SelfBorrow&) = delete;
    ~SelfBorrow() { instance_->borrows.fetch_sub(1, std::memory_order_relaxed); }
    const T& value() const { return instance_->value; }

private:
    Instance<T>* instance_;
};

// The model held by a VRN object, borrowed for the call.
class ModelBorrow : public SelfBorrow<stage_predictor::Model> {
public:
    explicit ModelBorrow(PyObject* self) : SelfBorrow(self, Class::VRN) {}
    const stage_predictor::Model& model() const { return value(); }
};

using GridTensorBorrow = SelfBorrow<grid_tensor::GridTensor>;
using StageBorrow = SelfBorrow<stage_predictor::StagePredictor>;
using FitResultBorrow = SelfBorrow<FitResultValue>;

// Checks the type of `self`; raises the cast TypeError otherwise.
void check_self(PyObject* self, Class c);

// The tables of one class, defined next to its methods.
struct ClassTables {
    PyMethodDef* methods;
    PyGetSetDef* getset;
    reprfunc repr;  // null for the default representation
};
ClassTables vrn_tables();
ClassTables grid_tensor_tables();
ClassTables stage_predictor_tables();
ClassTables fit_result_tables();

template <class T>
SelfBorrow<T>::SelfBorrow(PyObject* self, Class c) {
    check_self(self, c);
    instance_ = reinterpret_cast<Instance<T>*>(self);
    instance_->borrows.fetch_add(1, std::memory_order_relaxed);
}

// A getter of class C building its result from the borrowed value with `read`.
template <class T, Class C, Ref (*read)(const T&)>
PyObject* getter(PyObject* self, void*) {
    return guarded([&] {
        SelfBorrow<T> borrow(self, C);
        return read(borrow.value()).release();
    });
}

// predict($self, x) of class C: borrows x through its strides and copies the result out once.
template <class T, Class C, std::vector<double> (*predict)(const T&, const MatrixView&)>
PyObject* predict_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Parameters params{{class_name(C), "predict"}, {"x"}, 1};
        auto a = bind_arguments(params, args, kwargs);
        SelfBorrow<T> borrow(self, C);
        ArrayBorrow x = to_matrix(a[0], "x");
        return new_array(predict(borrow.value(), x.matrix())).release();
    });
}

}  // namespace vrn::py
