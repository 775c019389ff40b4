// What the module body assembles: the functions and classes that each part of
// the app module contributes to the module namespace.
#pragma once

#include "app/frame/classes.h"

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
// it has settled. Read by every frame; changed only under the lock.
extern int threads_on_their_way;
// Before a writer thread is started, and when its host call has returned.
bool expect_writer(PyObject* thread);
void writer_done();
// When a player's event has been set for a play.
bool expect_play(PyObject* player);
// A worker's play, or the pause after it. A worker waiting in one needs the
// lock only when the call returns, and a frame then gives it one turn, not many.
void worker_enters_wait();
void worker_leaves_wait();
template <class Call>
PyObject* in_a_wait(Call&& call) {
    worker_enters_wait();
    PyObject* result = call();
    worker_leaves_wait();
    return result;
}
// The frame loop's part while threads_on_their_way is not 0: forgets the
// threads that need no more turns and leaves the lock to the others, for a
// short turn and on while one of them still runs, within a few milliseconds.
bool hand_over_lock();

const py::ClassDef& settings_class();
const py::ClassDef& sound_file_class();
const py::ClassDef& sound_player_class();
const py::ClassDef& extra_options_app_class();

}  // namespace vd::app
