// The methods of Extra_Options_App, defined across the files of this folder:
// the object and its frame loop, the window's events, and the sound set.
#pragma once

#include "app/module/classes.h"
#include "app/module/module_names.h"
#include "common/py/runtime.h"

namespace vd::app::options {

// Window events and the level change of the test sound.
PyObject* on_app_activated(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* on_app_dismissed(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* close_settings_windows(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* on_form_render(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* on_form_render_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sounds_level_test(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* sounds_level_changed(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* change_sounds_level(PyObject* self, PyObject* args, PyObject* kwargs);

// Loading and rewriting the parent app's sound set.
PyObject* load_sound_files(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* save_new_settings(PyObject* self, PyObject* args, PyObject* kwargs);
// The writes of a save that waited for the keep folder's lock, at the stored level.
bool save_waiting_sounds(PyObject* self);

// The level scaling of a WAV image (the sounds folder of the module).
PyObject* create_new_sounds(PyObject* self, PyObject* args, PyObject* kwargs);

// self.<method>(args...), looked up on the object as Python code would.
template <class Self, class Method, class... Args>
py::Ref call_self(const Self& self, const Method& method, const Args&... args) {
    return py::call_method(self, method, args...);
}

// ac.<operation>(*args) on the host module as it is bound now, the arguments
// built as by Py_BuildValue(format, args...): host("setSize", "(Oii)", w, 40, 16).
template <class... Args>
py::Ref host(const char* operation, const char* format, const Args&... args) {
    if (!(py::present(args) && ...)) return {};
    return py::call_format(py::attr(py::global(names::ac), operation), format, args...);
}

using py::no_arguments;
using py::one_argument;

// int(ac.getValue(spinner)): the spinner's value cut toward zero.
py::Ref spinner_level(PyObject* self);

// self._ac_log(text), with text made by PyUnicode_FromFormat.
bool log_message(PyObject* self, const char* format, ...);

}  // namespace vd::app::options
