// Sound_File: one sound whose playable file the app rewrites, with the bytes it
// was loaded from and the bytes last written.
#include "app/module/module.h"
#include "common/py/runtime.h"

namespace vd::app {
namespace {

using py::Ref;

int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"file_name", "orig_data", "play_data", "play_path", "level", nullptr};
    PyObject* values[5];
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:Sound_File", const_cast<char**>(kwlist), &values[0],
                                     &values[1], &values[2], &values[3], &values[4]))
        return -1;
    return SoundFile::file_name.set(self, values[0]) && SoundFile::orig_data.set(self, values[1]) &&
                   SoundFile::play_data.set(self, values[2]) && SoundFile::play_path.set(self, values[3]) &&
                   SoundFile::level.set(self, values[4])
               ? 0
               : -1;
}

// The record changes only once the file holds the new bytes, on the disk: a
// power loss after this leaves the file at the level the settings store.
bool rewrite(PyObject* self, PyObject* new_data, PyObject* level) {
    Ref play_path = SoundFile::play_path.get(self);
    return play_path && py::rewrite_file_durably(play_path.get(), "wb", new_data) &&
           SoundFile::play_data.set(self, new_data) && SoundFile::level.set(self, level);
}

PyObject* set_new_play_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"new_data", "level", nullptr};
    PyObject *new_data, *level;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_set_new_play_data", const_cast<char**>(kwlist), &new_data,
                                     &level))
        return nullptr;
    if (!py::guard(rewrite(self, new_data, level))) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

const py::ClassDef& sound_file_class() {
    static PyMethodDef methods[] = {
        {"_set_new_play_data", py::as_cfunction(set_new_play_data), METH_VARARGS | METH_KEYWORDS,
         "Write new_data over the playable file, then record it with its level; failures go to the host log."},
        class_ac_log_method(),
        class_ac_console_method(),
        {nullptr, nullptr, 0, nullptr},
    };
    static const py::ClassDef def = SoundFile::def("vd_extra_option_app.Sound_File", methods, init,
                                                   "One rewritable sound: its loaded bytes, its last written bytes and path.");
    return def;
}

}  // namespace vd::app
