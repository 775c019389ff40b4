// Extra_Options_App._create_new_sounds: a WAV image scaled to a sounds level by
// the native codec. It never raises: what cannot be scaled comes back as it was,
// with one traceback in the host log saying why.
#include "app/options/extra_options_app.h"
#include "app/sounds/wav_codec.h"

#include <string>
#include <system_error>
#include <thread>

namespace vd::app::options {

using py::Ref;

namespace {

// Below this many bytes of frames the scaling is quicker than handing the
// interpreter lock to another thread and taking it back.
constexpr size_t kReleaseLockFrom = 256 * 1024;
// From this many bytes on, one core cannot keep up with memory: a second
// thread scales the second half, which pays for its start many times over.
constexpr size_t kSplitFrom = 2 * 1024 * 1024;

// Scales a large image on two threads, or on this one when no second thread
// can be had. Touches nothing of the interpreter.
void write_scaled_split(const wav::Image& image, double factor, uint8_t* out) {
    const size_t frame = size_t{image.format.channels} * image.format.sample_width;
    const size_t half = image.frames_size / 2 / frame * frame;
    const unsigned width = image.format.sample_width;
    uint8_t* frames_out = out + wav::kHeaderSize;
    wav::write_header(image, out);
    try {
        std::thread second([&] {
            wav::scale_samples(image.frames + half, frames_out + half, image.frames_size - half, width, factor);
        });
        wav::scale_samples(image.frames, frames_out, half, width, factor);
        second.join();
    } catch (const std::system_error&) {
        wav::scale_samples(image.frames, frames_out, image.frames_size, width, factor);
    }
}

Ref scaled_image(PyObject* sound_data, PyObject* sounds_level) {
    Ref ten = py::integer(10);
    Ref factor_object = ten ? Ref::steal(PyNumber_TrueDivide(sounds_level, ten.get())) : Ref();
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
    if (image.frames_size >= kReleaseLockFrom) {
        const bool split = image.frames_size >= kSplitFrom && std::thread::hardware_concurrency() > 1;
        PyThreadState* state = PyEval_SaveThread();
        if (split)
            write_scaled_split(image, factor, target);
        else
            wav::write_scaled(image, factor, target);
        PyEval_RestoreThread(state);
    } else {
        wav::write_scaled(image, factor, target);
    }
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
    if (scaled) return scaled.release();
    if (!py::log_exception_to_host()) return nullptr;
    return Ref::borrow(sound_data).release();
}

}  // namespace vd::app::options
