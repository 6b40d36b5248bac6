/*
 * Builds the module's four heap types from specs on first need, then creates and destroys their
 * instances. type_of keeps each type in a per-process array and asks create_type, which pairs the
 * class with its value type and tables, and make_type assembles the slots. new_instance allocates
 * through the type's alloc slot and constructs the value and the borrow counter in place; dealloc
 * destroys the value and frees through the type's free slot. Python cannot construct these classes
 * directly, so instances come only from the new_* functions.
 */
#include "objects.hpp"

#include <array>
#include <mutex>
#include <new>

namespace vrn::py {

namespace {

// The type is read before freeing, since self cannot be touched afterwards. The value's destructor
// must run before the memory goes back to the free slot.
template <class T>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Instance<T>*>(self)->value.~T();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// If __module__ or the qualified name cannot be read, null is returned with that lookup's error
// set. Otherwise, for "builtins.VRN", the message reads "cannot create 'builtins.VRN' instances".
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    Ref qualname(PyType_GetQualName(type));
    if (!module || !qualname) return nullptr;
    PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(), qualname.get());
    return nullptr;
}

template <class T>
PyTypeObject* make_type(const char* qualified_name, const ClassTables& tables) {
    // Six entries: dealloc, new, up to three optional tables and the zero terminator. Adding
    // another slot needs a larger array.
    std::array<PyType_Slot, 6> slots{};
    std::size_t n = 0;
    slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)};
    slots[n++] = {Py_tp_new, reinterpret_cast<void*>(&refuse_new)};
    if (tables.methods != nullptr) slots[n++] = {Py_tp_methods, tables.methods};
    if (tables.getset != nullptr) slots[n++] = {Py_tp_getset, tables.getset};
    if (tables.repr != nullptr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(tables.repr)};
    slots[n] = {0, nullptr};
    // The basic size covers the header, the value and the counter, with no variable-size items.
    PyType_Spec spec{qualified_name, static_cast<int>(sizeof(Instance<T>)), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// A null result, from PyType_FromSpec failing or from a value outside the enum, makes type_of
// throw.
PyTypeObject* create_type(Class c) {
    switch (c) {
        case Class::GridTensor:
            return make_type<grid_tensor::GridTensor>("builtins.GridTensor", grid_tensor_tables());
        case Class::FitResult:
            return make_type<FitResultValue>("builtins.FitResult", fit_result_tables());
        case Class::StagePredictor:
            return make_type<stage_predictor::StagePredictor>("builtins.StagePredictor", stage_predictor_tables());
        case Class::VRN:
            return make_type<stage_predictor::Model>("builtins.VRN", vrn_tables());
    }
    return nullptr;
}

// The value and the counter are constructed in place with placement new; the borrow count starts
// at zero.
template <class T>
Ref new_instance(Class c, T value) {
    PyTypeObject* type = type_of(c);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) throw PythonError{};  // `value` is destroyed on the way out
    auto* instance = reinterpret_cast<Instance<T>*>(obj);
    new (&instance->value) T(std::move(value));
    new (&instance->borrows) std::atomic<long>(0);
    return Ref(obj);
}

}  // namespace

// "?" is returned only for a value outside the four enumerators.
const char* class_name(Class c) {
    switch (c) {
        case Class::GridTensor: return "GridTensor";
        case Class::FitResult: return "FitResult";
        case Class::StagePredictor: return "StagePredictor";
        case Class::VRN: return "VRN";
    }
    return "?";
}

PyTypeObject* type_of(Class c) {
    // Every call runs with the interpreter lock held; the lock makes creation once-only.
    static std::array<PyTypeObject*, 4> types{};
    // The enum's values 0 to 3 index the four-element array. A failed creation leaves the slot
    // null, so the next call tries again.
    PyTypeObject*& slot = types[static_cast<std::size_t>(c)];
    if (slot == nullptr) {
        slot = create_type(c);
        if (slot == nullptr) throw PythonError{};
    }
    return slot;
}

// A null self is reported by the name NULL. Subtypes of the class pass the check.
void check_self(PyObject* self, Class c) {
    if (self == nullptr || !PyObject_TypeCheck(self, type_of(c))) {
        raise(PyExc_TypeError, "'" + (self ? type_name(self) : std::string("NULL")) + "' object cannot be cast as '" +
                                   class_name(c) + "'");
    }
}

// Each new_* function moves its value into new_instance, which destroys it if allocation fails.
Ref new_vrn(stage_predictor::Model model) { return new_instance(Class::VRN, std::move(model)); }

Ref new_grid_tensor(grid_tensor::GridTensor tensor) { return new_instance(Class::GridTensor, std::move(tensor)); }

Ref new_stage_predictor(stage_predictor::StagePredictor stage) {
    return new_instance(Class::StagePredictor, std::move(stage));
}

Ref new_fit_result(FitResultValue value) { return new_instance(Class::FitResult, std::move(value)); }

}  // namespace vrn::py
