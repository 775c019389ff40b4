// The app module's body: imports, constants, functions and classes bound into
// the module namespace in a fixed order at import. It creates no app object,
// opens no file and starts no thread.
#include "app/frame/frame.h"
#include "common/py/runtime.h"

namespace vd::app {
namespace {

using py::Ref;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, kModuleName,
    "Extra options of the penalty app: the sounds level of its sounds.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool bind(PyObject* ns, const char* name, const Ref& value) {
    return value && PyDict_SetItemString(ns, name, value.get()) == 0;
}

bool bind_functions(PyObject* module, PyObject* ns, PyMethodDef* defs) {
    Ref module_name = py::str(kModuleName);
    if (!module_name) return false;
    for (PyMethodDef* def = defs; def->ml_name; ++def) {
        if (!bind(ns, def->ml_name, Ref::steal(PyCFunction_NewEx(def, module, module_name.get())))) return false;
    }
    return true;
}

bool bind_class(PyObject* ns, const py::ClassDef& def) {
    Ref cls = py::make_class(def);
    const char* dot = def.qualified_name;
    for (const char* c = def.qualified_name; *c; ++c)
        if (*c == '.') dot = c + 1;
    return bind(ns, dot, cls);
}

bool run_body(PyObject* module, PyObject* ns) {
    // The standard library first, then the host's modules.
    if (!bind(ns, "time", py::import("time"))) return false;
    if (!bind(ns, "os", py::import("os"))) return false;
    if (!bind(ns, "winsound", py::import("winsound"))) return false;
    if (!bind(ns, "Thread", py::import("threading", "Thread"))) return false;
    if (!bind(ns, "Event", py::import("threading", "Event"))) return false;
    if (!bind(ns, "traceback", py::import("traceback"))) return false;
    if (!bind(ns, "configparser", py::import("configparser"))) return false;
    if (!bind(ns, "ac", py::import("ac"))) return false;
    if (!bind(ns, "acsys", py::import("acsys"))) return false;

    if (!bind(ns, "VERDICTA_APP_FOLDER", py::str("Verdicta"))) return false;
    if (!bind(ns, "NEXT_SECTION_POSITION", py::integer(50))) return false;
    if (!bind(ns, "NEXT_ROW_POSITION", py::integer(35))) return false;
    if (!bind(ns, "START_ROW_POSITION", py::integer(0))) return false;
    if (!bind(ns, "START_COLUM_POSITION", py::integer(10))) return false;
    if (!bind(ns, "NEXT_COLUM_POSITION", py::integer(110))) return false;
    if (!bind(ns, "PLAY_DELAY", py::floating(0.333))) return false;
    if (!bind(ns, "SOUNDS_LEVEL_MIN", py::integer(0))) return false;
    if (!bind(ns, "SOUNDS_LEVEL_MAX", py::integer(10))) return false;

    if (!bind_functions(module, ns, logging_functions())) return false;
    if (!bind_functions(module, ns, callback_functions())) return false;

    return bind_class(ns, settings_class()) && bind_class(ns, sound_file_class()) &&
           bind_class(ns, sound_player_class()) && bind_class(ns, extra_options_app_class());
}

}  // namespace
}  // namespace vd::app

PyMODINIT_FUNC PyInit_vd_extra_option_app(void) {
    using vd::py::Ref;
    Ref module = Ref::steal(PyModule_Create(&vd::app::module_def));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());  // borrowed
    // Everything in the module reaches its globals through this namespace.
    vd::py::set_module_namespace(ns);
    if (!vd::app::run_body(module.get(), ns)) return nullptr;
    return module.release();
}
