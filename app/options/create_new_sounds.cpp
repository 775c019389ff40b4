// Extra_Options_App._create_new_sounds: a WAV image scaled to a sounds level by
// the native codec. It never raises: what cannot be scaled comes back as it was,
// with one traceback in the host log saying why.
#include "app/options/extra_options_app.h"
#include "codec/shared_scaler.h"
#include "codec/wav_codec.h"

#include <string>

namespace vd::app::options {

using py::Ref;

namespace {

Ref scaled_image(PyObject* sound_data, PyObject* sounds_level) {
    // wav::factor_of_level, divided by the interpreter: the level may be any number.
    Ref max = py::integer(wav::kLevelMax);
    Ref factor_object = max ? Ref::steal(PyNumber_TrueDivide(sounds_level, max.get())) : Ref();
    if (!factor_object) return {};
    double factor = PyFloat_AsDouble(factor_object.get());
    if (factor == -1.0 && PyErr_Occurred()) return {};

    Ref image_bytes = PyBytes_Check(sound_data) ? Ref::borrow(sound_data) : Ref::steal(PyObject_Bytes(sound_data));
    if (!image_bytes) return {};
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(image_bytes.get(), &data, &size) < 0) return {};

    wav::Image image;
    std::string why;
    if (!wav::parse(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size), image, why)) {
        PyErr_Format(PyExc_ValueError, "cannot scale the sound: %s", why.c_str());
        return {};
    }
    const size_t out_size = wav::output_size(image);
    if (out_size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return {};
    }
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(out_size)));
    if (!out) return {};
    // Nobody else sees `out` yet, and `image_bytes` is immutable and held.
    auto* target = reinterpret_cast<uint8_t*>(PyBytes_AsString(out.get()));
    // A helper thread takes part in the scaling of all but small images.
    py::without_lock_if_long(image.frames_size, [&] { wav::write_scaled_shared(image, factor, target); });
    return out;
}

}  // namespace

PyObject* create_new_sounds(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"sound_data", "sounds_level", nullptr};
    PyObject *sound_data, *sounds_level;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_create_new_sounds", const_cast<char**>(kwlist), &sound_data,
                                     &sounds_level))
        return nullptr;
    (void)self;
    Ref scaled = scaled_image(sound_data, sounds_level);
    if (!py::guard(bool(scaled))) return nullptr;
    return (scaled ? scaled : Ref::borrow(sound_data)).release();
}

}  // namespace vd::app::options
