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

// Where the import system found this module: its spec's origin (3.4 on) or its
// loader's path (3.3). It is not yet in sys.modules, nor has it a __file__.
Ref own_file() {
    Ref util = vd::py::import("importlib.util");
    Ref name = util ? vd::py::str("vd_extra_option_main") : Ref();
    if (!name) return {};
    const bool has_spec = PyObject_HasAttrString(util.get(), "find_spec");
    Ref found = has_spec ? vd::py::call_method(util, "find_spec", name)
                         : vd::py::call_method(vd::py::import("importlib"), "find_loader", name);
    if (found && found.get() == Py_None) {
        PyErr_SetString(PyExc_ImportError, "vd_extra_option_main: the import system does not say where it is");
        return {};
    }
    return vd::py::attr(found, has_spec ? "origin" : "path");
}

// The build of the app module for this interpreter, from the app's own folder:
// <app>/modules/<bits>/vd_extra_option_app<suffix>, beside <app>/loader/<bits>/,
// the suffix the loader's own. It is loaded by its path, under the name it
// would have as modules.<bits>.vd_extra_option_app, without importing or
// binding the packages modules and modules.<bits>: those names may be another
// app's, and whoever imports them after us gets theirs.
Ref load_app_module(const char* bits) {
    Ref os_path = vd::py::import("os.path");
    Ref loader_file = os_path ? own_file() : Ref();
    Ref loader_dir = vd::py::call_method(os_path, "dirname", loader_file);
    Ref app_dir = vd::py::call_method(os_path, "dirname", vd::py::call_method(os_path, "dirname", loader_dir));
    Ref base = vd::py::call_method(os_path, "basename", loader_file);
    Ref prefix = app_dir && base ? vd::py::str("vd_extra_option_main") : Ref();
    if (!prefix) return {};
    const int own_name = static_cast<int>(PyUnicode_Tailmatch(base.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1));
    if (own_name < 0) return {};
    if (!own_name) {
        PyErr_Format(PyExc_ImportError, "the loader's file %U does not bear its module's name", loader_file.get());
        return {};
    }
    Ref suffix = Ref::steal(PySequence_GetSlice(base.get(), sizeof "vd_extra_option_main" - 1, PY_SSIZE_T_MAX));
    Ref path = suffix ? Ref::steal(PyUnicode_FromFormat("%U/modules/%s/vd_extra_option_app%U", app_dir.get(), bits,
                                                        suffix.get()))
                      : Ref();
    Ref name = path ? Ref::steal(PyUnicode_FromFormat("modules.%s.vd_extra_option_app", bits)) : Ref();
    Ref is_file = name ? vd::py::call_method(os_path, "isfile", path) : Ref();
    int present = is_file ? PyObject_IsTrue(is_file.get()) : -1;
    if (present <= 0) {
        if (present == 0) {
            // What a plain import of the missing module would raise.
            Ref error = vd::py::builtin("ModuleNotFoundError");
            if (!error) PyErr_Clear();
            PyErr_Format(error ? error.get() : PyExc_ImportError, "No module named '%U': no file %U", name.get(),
                         path.get());
        }
        return {};
    }
    Ref machinery = vd::py::import("importlib.machinery");
    Ref loader = vd::py::call(vd::py::attr(machinery, "ExtensionFileLoader"), name, path);
    if (!loader) return {};
    if (!PyObject_HasAttrString(loader.get(), "exec_module")) return vd::py::call_method(loader, "load_module", name);
    // 3.5 on, as the import system does it: load_module is deprecated there.
    Ref util = vd::py::import("importlib.util");
    Ref from_location = vd::py::attr(util, "spec_from_file_location");
    Ref args = from_location ? Ref::steal(PyTuple_Pack(2, name.get(), path.get())) : Ref();
    Ref spec = args ? vd::py::call_with_keywords(from_location.get(), args.get(), {{"loader", loader.get()}}) : Ref();
    Ref module = spec ? vd::py::call_method(util, "module_from_spec", spec) : Ref();
    PyObject* modules = module ? PySys_GetObject("modules") : nullptr;  // borrowed
    if (!modules || PyObject_SetItem(modules, name.get(), module.get()) < 0 ||
        !vd::py::call_method(loader, "exec_module", module))
        return {};
    return module;
}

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
    Ref app_module = load_app_module(is_64 ? "lib64" : "lib");
    if (!vd::py::bind(ns, "Extra_Options_App", vd::py::attr(app_module, "Extra_Options_App"))) return false;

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
