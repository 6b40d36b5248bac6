// VRN.save and VRN.load: the model file with file access and error reporting.
#include "convert.hpp"
#include "methods.hpp"
#include "model_file/file_io.hpp"
#include "model_file/model_file.hpp"
#include "objects.hpp"

namespace vrn::py {

namespace {

// Runs `access` with Python's signal check as its stop check: the pending signal handlers run as
// in Python's own I/O, and the exception one of them raised (Ctrl-C: KeyboardInterrupt) stays set
// and ends the access. Any other file error is raised as OSError, its text after `failure`.
template <class Access>
void with_file_errors(const Access& access, const std::string& failure) {
    try {
        access(model_file::StopCheck([] { return PyErr_CheckSignals() != 0; }));
    } catch (const model_file::Interrupted&) {
        throw PythonError{};
    } catch (const model_file::FileError& e) {
        raise(PyExc_OSError, failure + e.what());
    }
}

}  // namespace

PyObject* vrn_save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Parameters params{{"VRN", "save"}, {"path"}, 1};
        auto a = bind_arguments(params, args, kwargs);
        ModelBorrow borrow(self);
        const std::string path = to_text(a[0], "path");
        std::vector<std::uint8_t> bytes;
        try {
            bytes = model_file::encode_model(borrow.model());
        } catch (const std::length_error& e) {
            raise(PyExc_ValueError, std::string("Failed to serialize VRN model: ") + e.what());
        }
        with_file_errors([&](const model_file::StopCheck& stop) { model_file::write_file_replacing(path, bytes, stop); },
                         "Failed to write to file " + path + ": ");
        return Py_NewRef(Py_None);
    });
}

PyObject* vrn_load(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static const Parameters params{{"VRN", "load"}, {"path"}, 1};
        auto a = bind_arguments(params, args, kwargs);
        const std::string path = to_text(a[0], "path");
        stage_predictor::Model model;
        {
            std::vector<std::uint8_t> bytes;
            with_file_errors([&](const model_file::StopCheck& stop) { bytes = model_file::read_file(path, stop); },
                             "Failed to read from file " + path + ": ");
            try {
                model = model_file::decode_model(bytes);
            } catch (const model_file::DecodeError& e) {
                raise(PyExc_ValueError, std::string("Failed to deserialize VRN model: ") + e.what());
            }
        }  // the file contents are released before the object is made
        return new_vrn(std::move(model)).release();
    });
}

}  // namespace vrn::py
