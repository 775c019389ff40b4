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
// From begin to end (nested pairs count as one), the _ac_log messages of the
// classes on this thread are gathered, and handed to one writer thread at the end.
bool begin_log_batch();
bool end_log_batch();

// Threads of the app that may still need the interpreter lock: each writer
// thread until it has ended, and the player's worker from a play request until
// it waits for the next one. Read by every frame; changed only under the lock.
extern int threads_on_their_way;
// Before a writer thread is started, and when its host call has returned.
bool expect_writer(PyObject* thread);
void writer_done();
// Before a player's event is set for a play; new_request: the event was not
// set, so the worker has a request to take. play_not_requested undoes it
// when setting the event failed.
bool expect_play(PyObject* player, bool new_request);
void play_not_requested(PyObject* player);
// The worker's own steps: it enters its play or the pause after it (a wait it
// leaves by itself), it has work to do before its next wait (a failed play's
// traceback), it waits for a request again, it ends.
void worker_enters_wait(PyObject* player);
void worker_busy(PyObject* player);
void worker_idle(PyObject* player);
void worker_ends(PyObject* player);
// The frame loop's part while threads_on_their_way is not 0: while a turn is
// owed, leaves the lock to the threads until they have had it; else lets a
// thread that has asked the interpreter for the lock have it, and forgets
// the threads that have ended.
bool hand_over_lock();

const py::ClassDef& settings_class();
const py::ClassDef& sound_file_class();
const py::ClassDef& sound_player_class();
const py::ClassDef& extra_options_app_class();

}  // namespace vd::app
