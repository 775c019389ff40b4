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

bool bind_class(PyObject* ns, const py::ClassDef& def) {
    Ref cls = py::make_class(def);
    const char* dot = def.qualified_name;
    for (const char* c = def.qualified_name; *c; ++c)
        if (*c == '.') dot = c + 1;
    return py::bind(ns, dot, cls);
}

bool run_body(PyObject* module, PyObject* ns) {
    // The standard library first, then the host's modules.
    if (!py::bind(ns, "time", py::import("time"))) return false;
    if (!py::bind(ns, "os", py::import("os"))) return false;
    if (!py::bind(ns, "winsound", py::import("winsound"))) return false;
    if (!py::bind(ns, "Thread", py::import("threading", "Thread"))) return false;
    if (!py::bind(ns, "Event", py::import("threading", "Event"))) return false;
    if (!py::bind(ns, "traceback", py::import("traceback"))) return false;
    if (!py::bind(ns, "configparser", py::import("configparser"))) return false;
    if (!py::bind(ns, "ac", py::import("ac"))) return false;
    if (!py::bind(ns, "acsys", py::import("acsys"))) return false;

    if (!py::bind(ns, "VERDICTA_APP_FOLDER", py::str("Verdicta"))) return false;
    if (!py::bind(ns, "NEXT_SECTION_POSITION", py::integer(50))) return false;
    if (!py::bind(ns, "NEXT_ROW_POSITION", py::integer(35))) return false;
    if (!py::bind(ns, "START_ROW_POSITION", py::integer(0))) return false;
    if (!py::bind(ns, "START_COLUM_POSITION", py::integer(10))) return false;
    if (!py::bind(ns, "NEXT_COLUM_POSITION", py::integer(110))) return false;
    if (!py::bind(ns, "PLAY_DELAY", py::floating(0.333))) return false;
    if (!py::bind(ns, "SOUNDS_LEVEL_MIN", py::integer(0))) return false;
    if (!py::bind(ns, "SOUNDS_LEVEL_MAX", py::integer(10))) return false;

    if (!py::bind_functions(module, ns, logging_functions())) return false;
    if (!py::bind_functions(module, ns, callback_functions())) return false;

    return bind_class(ns, settings_class()) && bind_class(ns, sound_file_class()) &&
           bind_class(ns, sound_player_class()) && bind_class(ns, extra_options_app_class());
}

}  // namespace
}  // namespace vd::app

VD_PYMODINIT_FUNC PyInit_vd_extra_option_app(void) {
    using vd::py::Ref;
    Ref module = Ref::steal(PyModule_Create(&vd::app::module_def));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());  // borrowed
    // Everything in the module reaches its globals through this namespace.
    vd::py::set_module_namespace(ns);
    if (!vd::app::run_body(module.get(), ns)) return nullptr;
    return module.release();
}
