// Extra_Options_App._create_new_sounds: a WAV image scaled to a sounds level by
// the native codec. It never raises: what cannot be scaled comes back as it was,
// with one traceback in the host log saying why.
#include "app/options/extra_options_app.h"
#include "app/options/scalings.h"
#include "codec/shared_scaler.h"
#include "codec/wav_codec.h"

namespace vd::app::options {

using py::Ref;

namespace {

Ref scaled_image(PyObject* sound_data, PyObject* sounds_level) {
    double factor;
    if (!level_factor(sounds_level, factor)) return {};
    Ref image_bytes = PyBytes_Check(sound_data) ? Ref::borrow(sound_data) : Ref::steal(PyObject_Bytes(sound_data));
    wav::Image image;
    Ref out;
    if (!image_bytes || !prepare_scaling(image_bytes.get(), image, out)) return {};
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
