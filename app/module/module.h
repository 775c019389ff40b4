// What the module body assembles: the functions and classes that each part of
// the app module contributes to the module namespace.
#pragma once

#include "app/module/classes.h"

namespace vd::app {

inline constexpr const char* kModuleName = "vd_extra_option_app";

// Module-level functions, terminated by a zeroed entry, in definition order.
PyMethodDef* logging_functions();
PyMethodDef* callback_functions();

// The _ac_log / _ac_console pair that every class carries.
PyMethodDef class_ac_log_method();
PyMethodDef class_ac_console_method();
// The batch writer's thread started, if it is not running: acMain's part, so
// that no load or save waits for it. False, with the error cleared, where it
// could not be: the first batch tries again and reports why.
bool start_log_writer();
// From begin to end (nested pairs count as one), the _ac_log messages of the
// classes on this thread are gathered, and handed to the batch writer at the end.
bool begin_log_batch();
bool end_log_batch();

const py::ClassDef& settings_class();
const py::ClassDef& sound_file_class();
const py::ClassDef& sound_player_class();
const py::ClassDef& extra_options_app_class();

}  // namespace vd::app
