// The scaled images of one load, made on a thread of the load's own while the
// load goes on reading and keeping the other files. Most of a fresh image's
// cost is not the scaling but the first touch of its new buffer, page by page;
// the thread takes that on too.
#pragma once

#include "app/options/load_thread.h"
#include "codec/wav_codec.h"
#include "common/py/runtime.h"

#include <cstdint>

namespace vd::app::options {

// sounds_level / kLevelMax, divided by the interpreter: the level may be any
// number. False with an exception set.
bool level_factor(PyObject* sounds_level, double& factor);

// The image in `image_bytes` (a bytes object, held by the caller while `image`
// is used) and a new bytes object of its scaled size, not yet written. False
// with an exception set: ValueError saying why the image cannot be scaled.
bool prepare_scaling(PyObject* image_bytes, wav::Image& image, py::Ref& out);

// 1 when self._create_new_sounds is the app's own, as a load may then make
// its scalings itself; 0 when anything else stands in its place (an
// instance's own, say); -1 with an exception set.
int own_scaling(PyObject* self);

// Images scaled in the order they were added, on a LoadThread: the caller
// keeps the bytes alive and unseen until finish().
class Scalings {
public:
    // `out` becomes the image of `original` (bytes) scaled by `factor`, whole
    // once finish() has returned. An image the codec cannot scale, or one no
    // buffer can be had for, leaves `out` empty and no error set:
    // _create_new_sounds is the one to meet that again and say why.
    void add(PyObject* original, double factor, py::Ref& out);
    // Every image added is whole and the thread has ended. Called with the
    // interpreter lock held; waits with it released.
    void finish();

private:
    struct Job {
        wav::Image image;
        double factor;
        uint8_t* target;
    };
    static void scale(Job& job);

    LoadThread<Job> thread_{&Scalings::scale};
};

}  // namespace vd::app::options
