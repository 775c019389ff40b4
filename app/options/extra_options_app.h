// The methods of Extra_Options_App, defined across the files of this folder:
// the object and its frame loop, the window's events, and the sound set.
#pragma once

#include "app/frame/classes.h"
#include "common/py/runtime.h"

namespace vd::app::options {

// Window events and the level change of the test sound.
PyObject* on_app_activated(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* on_app_dismissed(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* close_settings_windows(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* on_form_render(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* sounds_level_test(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* sounds_level_changed(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* change_sounds_level(PyObject* self, PyObject* args, PyObject* kwargs);

// Loading and rewriting the parent app's sound set.
PyObject* load_sound_files(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* save_new_settings(PyObject* self, PyObject* args, PyObject* kwargs);

// The level scaling of a WAV image (the sounds folder of the module).
PyObject* create_new_sounds(PyObject* self, PyObject* args, PyObject* kwargs);

// self.<method>(args...), looked up on the object as Python code would.
template <class... Args>
py::Ref call_self(PyObject* self, const char* method, Args... args) {
    return py::call_method(self, method, args...);
}

// ac.<operation>(args...) on the host module as it is bound now.
template <class... Args>
py::Ref host(const char* operation, Args... args) {
    return py::call_global("ac", operation, args...);
}

// Argument checks of methods that take nothing, or one argument the app does
// not use (acVersion, deltaT); both may also come by keyword.
inline bool no_arguments(PyObject* args, PyObject* kwargs, const char* format) {
    static const char* kwlist[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist));
}
inline bool one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    const char* kwlist[] = {name, nullptr};
    PyObject* unused;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &unused);
}

// int(ac.getValue(spinner)): the spinner's value cut toward zero.
py::Ref spinner_level(PyObject* self);

// self._ac_log(text), with text made by PyUnicode_FromFormat.
bool log_message(PyObject* self, const char* format, ...);

}  // namespace vd::app::options
