// The plain functions registered with the host as listeners. Each finds the app
// class and the current app object in the module namespace at the moment of
// the call and calls the class's method of the same name on the object.
#include "app/module/module.h"
#include "app/module/module_names.h"
#include "common/py/runtime.h"

namespace vd::app {
namespace {

using py::Ref;

template <class... Args>
PyObject* forward(const py::Name& method_name, Args... args) {
    Ref method = py::attr(py::global(names::Extra_Options_App), method_name);
    Ref app = method ? py::global(names::extra_options_app_obj) : Ref();
    if (!py::call(method, app, args...)) return nullptr;
    Py_RETURN_NONE;
}

// Each calls the app class's method of its own name (interned: the render
// callback runs every frame the window is shown).
PyObject* on_form_render(PyObject*, PyObject* deltaT) { return forward(names::_on_form_render, deltaT); }
PyObject* on_app_activated(PyObject*, PyObject*) { return forward(names::_on_app_activated); }
PyObject* on_app_dismissed(PyObject*, PyObject* deltaT) { return forward(names::_on_app_dismissed, deltaT); }
PyObject* sounds_level_test(PyObject*, PyObject*) { return forward(names::_sounds_level_test); }
PyObject* sounds_level_changed(PyObject*, PyObject*) { return forward(names::_sounds_level_changed); }
PyObject* close_settings_windows(PyObject*, PyObject*) { return forward(names::_close_settings_windows); }

}  // namespace

PyMethodDef* callback_functions() {
    static PyMethodDef defs[] = {
        {names::_on_form_render.text(), on_form_render, METH_O, "Render callback of the settings window."},
        {names::_on_app_activated.text(), on_app_activated, METH_O, "The settings window was shown."},
        {names::_on_app_dismissed.text(), on_app_dismissed, METH_O, "The settings window was dismissed."},
        {names::_sounds_level_test.text(), sounds_level_test, METH_VARARGS, "\"Test sounds\" was clicked."},
        {names::_sounds_level_changed.text(), sounds_level_changed, METH_VARARGS,
         "The \"Sounds level\" spinner changed."},
        {names::_close_settings_windows.text(), close_settings_windows, METH_VARARGS, "\"Close\" was clicked."},
        {nullptr, nullptr, 0, nullptr},
    };
    return defs;
}

}  // namespace vd::app
