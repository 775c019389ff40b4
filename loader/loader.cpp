// The loader the host side imports: it binds the app class from the build of
// the app module that matches this interpreter, creates the one app object on
// acMain and forwards the host's entry points to it. It holds no logic of its own.
#include "common/py/runtime.h"

namespace {

using vd::py::Ref;

PyObject* set_app_name(PyObject*, PyObject* name) {
    if (!vd::py::set_global("app_name", name)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* ac_main(PyObject*, PyObject* acVersion) {
    Ref app_name = vd::py::global("app_name");
    Ref app_class = app_name ? vd::py::global("Extra_Options_App") : Ref();
    Ref app = vd::py::call(app_class, app_name.get());
    if (!app || !vd::py::set_global("extra_options_app", app.get())) return nullptr;
    if (!vd::py::call_method(app.get(), "acMain", acVersion)) return nullptr;
    Py_RETURN_NONE;
}

// Every frame: the names are made once, and the app object and its method are
// looked up at each call, as the Python statement would.
const vd::py::Name kApp{"extra_options_app"}, kAcUpdate{"acUpdate"};

PyObject* ac_update(PyObject*, PyObject* deltaT) {
    if (!vd::py::call_method(vd::py::global(kApp), kAcUpdate, deltaT)) return nullptr;
    Py_RETURN_NONE;
}

// The received arguments go on as one tuple, not spread.
PyObject* ac_shutdown(PyObject*, PyObject* args) {
    if (!vd::py::call_global("extra_options_app", "acShutdown", args)) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"_set_app_name", set_app_name, METH_O, "Record the name of the app's folder under apps/python."},
    {"acMain", ac_main, METH_O, "Create the app object and build its window."},
    {"acUpdate", ac_update, METH_O, "Per-frame entry point."},
    {"acShutdown", ac_shutdown, METH_VARARGS, "Stop entry point: the app saves its settings."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vd_extra_option_main", "Host-facing entry points of the extra options app.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool run_body(PyObject* module, PyObject* ns) {
    if (!vd::py::bind(ns, "platform", vd::py::import("platform"))) return false;
    if (!vd::py::bind(ns, "ac", vd::py::import("ac")) || !vd::py::bind(ns, "acsys", vd::py::import("acsys"))) return false;

    // The build that matches this interpreter; there is no fallback to the other.
    Ref architecture = vd::py::call_global("platform", "architecture");
    Ref bits = architecture ? Ref::steal(PySequence_GetItem(architecture.get(), 0)) : Ref();
    Ref sixty_four;
    if (!bits || !(sixty_four = vd::py::str("64bit"))) return false;
    int is_64 = PyObject_RichCompareBool(bits.get(), sixty_four.get(), Py_EQ);
    if (is_64 < 0) return false;
    const char* build = is_64 ? "modules.lib64.vd_extra_option_app" : "modules.lib.vd_extra_option_app";
    if (!vd::py::bind(ns, "Extra_Options_App", vd::py::import(build, "Extra_Options_App"))) return false;

    if (!vd::py::bind(ns, "call_done", Ref::borrow(Py_False))) return false;
    return vd::py::bind_functions(module, ns, functions);
}

}  // namespace

VD_PYMODINIT_FUNC PyInit_vd_extra_option_main(void) {
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());  // borrowed
    vd::py::set_module_namespace(ns);
    if (!run_body(module.get(), ns)) return nullptr;
    return module.release();
}
