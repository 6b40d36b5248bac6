// Start-up of the extension module: one module per process, with its four classes and __all__.
#include "convert.hpp"
#include "objects.hpp"

namespace vrn::py {

namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_vrn_py",
    "",
    // No per-module state. With -1 the interpreter would hand out a cached copy on a second
    // import instead of calling the entry, and the once-only check could never fire.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module of this process, kept for the life of the process.
PyObject* g_module = nullptr;

void register_class(PyObject* module, Class c) {
    PyTypeObject* type = type_of(c);
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr_Clear();
        all = Ref::checked(PyList_New(0));
        if (PyModule_AddObjectRef(module, "__all__", all.get()) != 0) throw PythonError{};
    }
    Ref name = Ref::checked(PyUnicode_FromString(class_name(c)));
    if (PyList_Append(all.get(), name.get()) != 0) throw PythonError{};
    if (PyModule_AddObjectRef(module, class_name(c), reinterpret_cast<PyObject*>(type)) != 0) throw PythonError{};
}

void init_module(PyObject* module) {
    for (Class c : {Class::GridTensor, Class::FitResult, Class::StagePredictor, Class::VRN}) register_class(module, c);
}

}  // namespace

}  // namespace vrn::py

PyMODINIT_FUNC PyInit__vrn_py() {
    using namespace vrn::py;
    return guarded([] {
        if (g_module != nullptr) {
            raise(PyExc_ImportError, "_vrn_py may only be initialized once per interpreter process");
        }
        load_numpy();
        if (internal_error_type() == nullptr) throw PythonError{};
        Ref module = Ref::checked(PyModule_Create(&module_definition));
        init_module(module.get());
        g_module = module.get();
        Py_INCREF(g_module);
        return module.release();
    });
}
