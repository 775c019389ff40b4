// The app module's body: imports, constants, functions and classes bound into
// the module namespace in a fixed order at import. It creates no app object,
// opens no file and starts no thread.
//
// The module as a Python reader sees it (names marked [fixed] are part of the
// interface, spelling included: do not "fix" them):
//
//   The imports, constants (with their values), functions and classes, in the
//   order bound: app/module/module_names.h. (json is imported too, not bound:
//   the load uses it.) The functions come from app/logging (the log lines, a
//   writer thread for each, the host call on it) and app/module/callbacks (the
//   host's listeners). The classes:
//
//   class Settings(app_name)                       app/settings
//       dir_path, file_path, config, config_orig, unreadable
//       _get_sounds_level(), _set_sounds_level(sounds_level), _save()
//   class Sound_File(file_name, orig_data, play_data, play_path, level)        app/sounds
//       _set_new_play_data(new_data, level)
//   class Sound_Player(ac_app_name)                app/sounds
//       ac_app_name, play_event, thread, file_path, data
//       _get_playing(), _play(sound), _stop(), _worker()
//   class Extra_Options_App(app_name)              app/options
//       ac_app_name, load_sound_files, test_level_sound, sound_files_list, sound_player_obj,
//       settings_obj, sounds_dir_path, old_test_sounds_level, old_sounds_level,
//       originals_dir_path, originals_manifest, originals_kept;
//       from acMain: ac_extra_options_app, app_visible, close_button,
//       penalty_system_sounds_level_spinner, sounds_level_test_button
//       acMain(acVersion), acUpdate(deltaT), acShutdown(*args), _load_sound_files(),
//       _save_new_settings(), _on_app_activated(), _on_app_dismissed(deltaT),
//       _close_settings_windows(), _on_form_render(deltaT), _sounds_level_test(),
//       _sounds_level_changed(), _change_sounds_level(sound_file, sounds_level),
//       _create_new_sounds(sound_data, sounds_level)
//       The test sound's log line names "cutting.wav" [fixed], whatever the file.
//   Every class also has _ac_log(msg) and _ac_console(msg).
//   extra_options_app_obj: the newest app object, bound first thing by its construction.
//
// The loader (loader/) binds app_name, Extra_Options_App, extra_options_app
// and call_done [fixed: bound False, read by nobody here] beside acMain,
// acUpdate and acShutdown.
//
// Each class's attributes are declared once, in app/module/classes.h.
#include "app/module/module.h"
#include "app/module/module_names.h"
#include "common/py/runtime.h"

#include <cstring>

namespace vd::app {
namespace {

using py::Ref;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, kModuleName,
    "Extra options of the penalty app: the sounds level of its sounds.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

Ref import_name(const char* name, const char* from) { return from ? py::import(from, name) : py::import(name); }

// A function of the module, from the table of the part that defines it.
bool bind_function(PyObject* module, PyObject* ns, PyObject* module_name, const char* name, std::size_t& bound) {
    for (PyMethodDef* defs : {logging_functions(), callback_functions()})
        for (PyMethodDef* def = defs; def->ml_name; ++def)
            if (std::strcmp(def->ml_name, name) == 0) {
                ++bound;
                return py::bind(ns, name, Ref::steal(PyCFunction_NewEx(def, module, module_name)));
            }
    PyErr_Format(PyExc_SystemError, "the module function %s has no definition", name);
    return false;
}

// Every function a part defines is in the list of the module's names.
bool all_functions_bound(std::size_t bound) {
    std::size_t defined = 0;
    for (PyMethodDef* defs : {logging_functions(), callback_functions()})
        for (PyMethodDef* def = defs; def->ml_name; ++def) ++defined;
    if (defined == bound) return true;
    PyErr_SetString(PyExc_SystemError, "a module function is defined but not in the module's names");
    return false;
}

bool bind_class(PyObject* ns, const char* name, const py::ClassDef& def) {
    const char* dot = def.qualified_name;
    for (const char* c = def.qualified_name; *c; ++c)
        if (*c == '.') dot = c + 1;
    if (std::strcmp(dot, name) != 0) {
        PyErr_Format(PyExc_SystemError, "the class %s is defined as %s", name, def.qualified_name);
        return false;
    }
    return py::bind(ns, name, py::make_class(def));
}

bool run_body(PyObject* module, PyObject* ns) {
    // The standard library first, then the host's modules.
#define VD_BIND_IMPORT(name, from) \
    if (!py::bind(ns, #name, import_name(#name, from))) return false;
    VD_MODULE_IMPORTS(VD_BIND_IMPORT)
#undef VD_BIND_IMPORT
    // The manifest's json, imported now and not bound, so that the first frame
    // pays for its files only. Where it cannot be imported the load meets that
    // and reports it.
    if (!py::import("json")) PyErr_Clear();

#define VD_BIND_CONSTANT(name, maker, value) \
    if (!py::bind(ns, #name, py::maker(value))) return false;
    VD_MODULE_CONSTANTS(VD_BIND_CONSTANT)
#undef VD_BIND_CONSTANT

    Ref module_name = py::attr(module, "__name__");
    if (!module_name) return false;
    std::size_t bound = 0;
#define VD_BIND_FUNCTION(name) \
    if (!bind_function(module, ns, module_name.get(), #name, bound)) return false;
    VD_MODULE_FUNCTIONS(VD_BIND_FUNCTION)
#undef VD_BIND_FUNCTION
    if (!all_functions_bound(bound)) return false;

#define VD_BIND_CLASS(name, definition) \
    if (!bind_class(ns, #name, definition())) return false;
    VD_MODULE_CLASSES(VD_BIND_CLASS)
#undef VD_BIND_CLASS
    return true;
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
