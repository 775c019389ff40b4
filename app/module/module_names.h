// The app module's own names, each listed once: the lists drive the order in
// which the module body binds them (app/module/module.cpp) and give each an
// interned lookup, names::<name>, so that a misspelt name does not compile.
// Adding a constant is one line in VD_MODULE_CONSTANTS (and the test suite's
// CONSTANTS, which a test holds to this list).
#pragma once

#include "codec/wav_codec.h"
#include "common/py/runtime.h"

// X(name, from): `import name`, or `from <from> import name`.
#define VD_MODULE_IMPORTS(X)                                                                                  \
    X(time, nullptr) X(os, nullptr) X(winsound, nullptr) X(Thread, "threading") X(Event, "threading")        \
    X(traceback, nullptr) X(configparser, nullptr) X(ac, nullptr) X(acsys, nullptr)

// X(name, maker, value): name = py::<maker>(value). START_COLUM_POSITION is
// part of the interface, spelling included.
#define VD_MODULE_CONSTANTS(X)                                                                                \
    X(VERDICTA_APP_FOLDER, str, "Verdicta")                                                                  \
    X(NEXT_SECTION_POSITION, integer, 50)                                                                    \
    X(NEXT_ROW_POSITION, integer, 35)                                                                        \
    X(START_ROW_POSITION, integer, 0)                                                                        \
    X(START_COLUM_POSITION, integer, 10)                                                                     \
    X(NEXT_COLUM_POSITION, integer, 110)                                                                     \
    X(PLAY_DELAY, floating, 0.333)                                                                           \
    X(SOUNDS_LEVEL_MIN, integer, wav::kLevelMin)                                                             \
    X(SOUNDS_LEVEL_MAX, integer, wav::kLevelMax)

// X(name): the module's functions, each defined in a table of its part:
// app/logging (the log lines and their writer threads), then
// app/module/callbacks (the host's listeners).
#define VD_MODULE_FUNCTIONS(X)                                                                                \
    X(_reformat_log_msg) X(_ac_log) X(_write_ac_log) X(_ac_console) X(_write_ac_console)                      \
    X(_on_form_render) X(_on_app_activated) X(_on_app_dismissed) X(_sounds_level_test)                        \
    X(_sounds_level_changed) X(_close_settings_windows)

// X(name, definition): the classes, each made from its py::ClassDef.
#define VD_MODULE_CLASSES(X)                                                                                  \
    X(Settings, settings_class) X(Sound_File, sound_file_class) X(Sound_Player, sound_player_class)           \
    X(Extra_Options_App, extra_options_app_class)

// X(name): bound later, not by the module body: the newest app object, bound
// first thing by its construction.
#define VD_MODULE_LATER(X) X(extra_options_app_obj)

namespace vd::app::names {

#define VD_MODULE_NAME(name) inline const py::Name name{#name};
#define VD_MODULE_NAME_2(name, a) VD_MODULE_NAME(name)
#define VD_MODULE_NAME_3(name, a, b) VD_MODULE_NAME(name)
VD_MODULE_IMPORTS(VD_MODULE_NAME_2)
VD_MODULE_CONSTANTS(VD_MODULE_NAME_3)
VD_MODULE_FUNCTIONS(VD_MODULE_NAME)
VD_MODULE_CLASSES(VD_MODULE_NAME_2)
VD_MODULE_LATER(VD_MODULE_NAME)
#undef VD_MODULE_NAME_3
#undef VD_MODULE_NAME_2
#undef VD_MODULE_NAME

}  // namespace vd::app::names
