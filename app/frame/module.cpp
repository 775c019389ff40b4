// The app module's body: imports, constants, functions and classes bound into
// the module namespace in a fixed order at import. It creates no app object,
// opens no file and starts no thread.
//
// The module as a Python reader sees it (names marked [fixed] are part of the
// interface, spelling included: do not "fix" them):
//
//   import time, os, winsound, traceback, configparser, ac, acsys
//   (json is imported too, not bound: the load uses it)
//   from threading import Thread, Event
//   VERDICTA_APP_FOLDER = "Verdicta"
//   NEXT_SECTION_POSITION = 50; NEXT_ROW_POSITION = 35; START_ROW_POSITION = 0
//   START_COLUM_POSITION = 10 [fixed]; NEXT_COLUM_POSITION = 110
//   PLAY_DELAY = 0.333; SOUNDS_LEVEL_MIN = 0; SOUNDS_LEVEL_MAX = 10 (the codec's kLevelMin, kLevelMax)
//
//   _reformat_log_msg(msg_list)                    app/logging
//   _ac_log(msg_list), _write_ac_log(msg_list)      (a writer thread, the host call on it)
//   _ac_console(msg_list), _write_ac_console(msg_list)
//   _on_form_render(deltaT), _on_app_activated(x), _on_app_dismissed(deltaT),
//   _sounds_level_test(*a), _sounds_level_changed(*a), _close_settings_windows(*a)
//                                                  app/frame/callbacks: the host's listeners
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
// Each class's attributes are declared once, in app/frame/classes.h.
#include "app/frame/frame.h"
#include "codec/wav_codec.h"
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
    // The manifest's json, imported now and not bound, so that the first frame
    // pays for its files only. Where it cannot be imported the load meets that
    // and reports it.
    if (!py::import("json")) PyErr_Clear();

    if (!py::bind(ns, "VERDICTA_APP_FOLDER", py::str("Verdicta"))) return false;
    if (!py::bind(ns, "NEXT_SECTION_POSITION", py::integer(50))) return false;
    if (!py::bind(ns, "NEXT_ROW_POSITION", py::integer(35))) return false;
    if (!py::bind(ns, "START_ROW_POSITION", py::integer(0))) return false;
    if (!py::bind(ns, "START_COLUM_POSITION", py::integer(10))) return false;
    if (!py::bind(ns, "NEXT_COLUM_POSITION", py::integer(110))) return false;
    if (!py::bind(ns, "PLAY_DELAY", py::floating(0.333))) return false;
    if (!py::bind(ns, "SOUNDS_LEVEL_MIN", py::integer(wav::kLevelMin))) return false;
    if (!py::bind(ns, "SOUNDS_LEVEL_MAX", py::integer(wav::kLevelMax))) return false;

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
