// The plain functions registered with the host as listeners. Each finds the app
// class and the current app object in the module namespace at the moment of
// the call and calls the class's method of the same name on the object.
#include "app/frame/frame.h"
#include "common/py/runtime.h"

namespace vd::app {
namespace {

using py::Ref;

// The render callback runs every frame the window is shown: names made once.
const py::Name kAppClass{"Extra_Options_App"}, kAppObject{"extra_options_app_obj"};

template <class... Args>
PyObject* forward(const py::Name& method_name, Args... args) {
    Ref method = py::attr(py::global(kAppClass), method_name);
    Ref app = method ? py::global(kAppObject) : Ref();
    if (!py::call(method, app, args...)) return nullptr;
    Py_RETURN_NONE;
}

const py::Name kFormRender{"_on_form_render"}, kActivated{"_on_app_activated"}, kDismissed{"_on_app_dismissed"},
    kTest{"_sounds_level_test"}, kChanged{"_sounds_level_changed"}, kClose{"_close_settings_windows"};

PyObject* on_form_render(PyObject*, PyObject* deltaT) { return forward(kFormRender, deltaT); }
PyObject* on_app_activated(PyObject*, PyObject*) { return forward(kActivated); }
PyObject* on_app_dismissed(PyObject*, PyObject* deltaT) { return forward(kDismissed, deltaT); }
PyObject* sounds_level_test(PyObject*, PyObject*) { return forward(kTest); }
PyObject* sounds_level_changed(PyObject*, PyObject*) { return forward(kChanged); }
PyObject* close_settings_windows(PyObject*, PyObject*) { return forward(kClose); }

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
