// The plain functions registered with the host as listeners. Each finds the app
// class and the current app object in the module namespace at the moment of
// the call and calls the class's method of the same name on the object.
#include "app/frame/frame.h"
#include "common/py/runtime.h"

namespace vd::app {
namespace {

using py::Ref;

template <class... Args>
PyObject* forward(const char* method_name, Args... args) {
    Ref cls = py::global("Extra_Options_App");
    if (!cls) return nullptr;
    Ref method = py::attr(cls.get(), method_name);
    if (!method) return nullptr;
    Ref app = py::global("extra_options_app_obj");
    if (!app) return nullptr;
    if (!py::call(method.get(), app.get(), args...)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* on_form_render(PyObject*, PyObject* deltaT) { return forward("_on_form_render", deltaT); }
PyObject* on_app_activated(PyObject*, PyObject*) { return forward("_on_app_activated"); }
PyObject* on_app_dismissed(PyObject*, PyObject* deltaT) { return forward("_on_app_dismissed", deltaT); }
PyObject* sounds_level_test(PyObject*, PyObject*) { return forward("_sounds_level_test"); }
PyObject* sounds_level_changed(PyObject*, PyObject*) { return forward("_sounds_level_changed"); }
PyObject* close_settings_windows(PyObject*, PyObject*) { return forward("_close_settings_windows"); }

}  // namespace

PyMethodDef* callback_functions() {
    static PyMethodDef defs[] = {
        {"_on_form_render", on_form_render, METH_O, "Render callback of the settings window."},
        {"_on_app_activated", on_app_activated, METH_O, "The settings window was shown."},
        {"_on_app_dismissed", on_app_dismissed, METH_O, "The settings window was dismissed."},
        {"_sounds_level_test", sounds_level_test, METH_VARARGS, "\"Test sounds\" was clicked."},
        {"_sounds_level_changed", sounds_level_changed, METH_VARARGS, "The \"Sounds level\" spinner changed."},
        {"_close_settings_windows", close_settings_windows, METH_VARARGS, "\"Close\" was clicked."},
        {nullptr, nullptr, 0, nullptr},
    };
    return defs;
}

}  // namespace vd::app
