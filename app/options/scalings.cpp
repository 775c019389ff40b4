#include "app/options/scalings.h"

#include "app/options/extra_options_app.h"

#include <string>

namespace vd::app::options {

using py::Ref;

bool level_factor(PyObject* sounds_level, double& factor) {
    Ref max = py::integer(wav::kLevelMax);
    Ref factor_object = max ? Ref::steal(PyNumber_TrueDivide(sounds_level, max.get())) : Ref();
    if (!factor_object) return false;
    factor = PyFloat_AsDouble(factor_object.get());
    return !(factor == -1.0 && PyErr_Occurred());
}

bool prepare_scaling(PyObject* image_bytes, wav::Image& image, Ref& out) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(image_bytes, &data, &size) < 0) return false;
    std::string why;
    if (!wav::parse(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size), image, why)) {
        PyErr_Format(PyExc_ValueError, "cannot scale the sound: %s", why.c_str());
        return false;
    }
    const size_t out_size = wav::output_size(image);
    if (out_size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return false;
    }
    out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(out_size)));
    return bool(out);
}

int own_scaling(PyObject* self) {
    static const py::Name name{"_create_new_sounds"};
    Ref method = py::attr(self, name);
    if (!method) return -1;
    return PyCFunction_Check(method.get()) &&
           PyCFunction_GetFunction(method.get()) == py::as_cfunction(create_new_sounds);
}

void Scalings::add(PyObject* original, double factor, Ref& out) {
    wav::Image image;
    Ref target;
    if (!prepare_scaling(original, image, target)) {
        PyErr_Clear();
        return;
    }
    thread_.add({image, factor, reinterpret_cast<uint8_t*>(PyBytes_AsString(target.get()))}, image.frames_size);
    out = std::move(target);
}

void Scalings::scale(Job& job) { wav::write_scaled(job.image, job.factor, job.target); }

void Scalings::finish() {
    thread_.wait();
    thread_.clear();
}

}  // namespace vd::app::options
