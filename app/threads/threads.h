// The app's threads and the interpreter lock: which threads exist, which of
// them need the lock, how each ends, and how the frame loop hands the lock on.
//
// Notes about the threads:
//
// - The host's main thread. The host starts it and holds the interpreter lock
//   on it while it calls the app: the entry points (acMain, acUpdate,
//   acShutdown), the listeners, the window's construction, the sound set's
//   load and every save, every file write. It may keep the lock between
//   frames (an embedding host need not give it up) or release it; the app
//   works with either.
//
// - The player's worker: one daemon thread of `threading` per Sound_Player,
//   started by its constructor (app/sounds/sound_player.cpp). It needs the
//   lock for its Python work and gives it up in its waits (the event, the
//   host's PlaySound, the pause after it). It ends only when its own wait
//   fails; being a daemon, it never delays the interpreter's end. The
//   hand-over counts it from a play request until it is in its play, and
//   again from a failed play until its pause: until then it has Python work
//   to do and must get the lock. It leaves the list when it waits for the
//   next request, or ends.
//
// - The log and console writers: a daemon thread of `threading` per message
//   (app/logging/logging.cpp), which needs the lock for its host call and
//   ends after it; and the batch writer, one long-lived daemon thread of
//   `threading` started by acMain, to which each load or save hands all of
//   its lines at its end, written in order. The batch writer waits for the
//   next batch outside the interpreter and needs the lock for its host calls.
//   The hand-over counts a message's writer from its start, and the batch
//   writer from each batch handed to it, until the host calls are done; the
//   entries leave the list once every writer has had its turn, or its thread
//   has ended, at the next thread added or at a frame.
//
// - The load's two threads, native std::threads of one kind
//   (app/options/load_thread.h): the digest thread (digests.cpp) works out the
//   SHA-256 of each new original, and the scaling thread (scalings.cpp)
//   writes each parent sound's scaled image into the bytes object the load
//   made for it, while the load reads on. They touch no Python object, only
//   the buffers of bytes the load holds, so they never need the lock; each
//   ends before the load goes on past it (the manifest's commit waits for the
//   digests, the first parent write for the scalings, with the lock
//   released). Not counted.
//
// - The codec's helper (codec/shared_scaler.cpp): one long-lived native
//   thread, started with the first large image where the process may run on
//   two CPUs or more, that takes chunks of an image's scaling beside the
//   calling thread. It knows nothing of Python and never needs the lock; the
//   calling thread gives the lock up around images of 256 KB and more
//   (py::without_lock_if_long). It sleeps between jobs and is never joined.
//   Not counted.
//
// - The hand-over (lock_hand_over.cpp): not a thread, but the end of every
//   acUpdate while threads_on_their_way is not 0. A thread the app has set
//   going is owed a turn until it says, from its own code, that it has had
//   it; while a turn is owed, the frame gives the lock up until it has been
//   taken. A play's set-up after a turn served in a frame is offered the lock
//   within a budget per frame, over the next frames if need be. With nothing
//   owed, writers are forgotten (they have all had their turns), and a worker
//   in its play or pause gets one release a frame once that wait may have
//   ended, nothing before. The app's frame path runs no bytecode, so in a
//   host that keeps the lock nothing else would pass it on.
//
// The app takes no lock of its own over Python objects: they are touched only
// under the interpreter lock. The hand-over's own list and counts are changed
// under it too; a mutex guards only the count of owed turns that a frame
// waits on while it has given the lock up.
#pragma once

#include "common/py/runtime.h"

namespace vd::app {

// Threads of the app that may still need the interpreter lock: each writer
// until it has had its turns or its thread has ended, and the player's worker
// from a play request until it waits for the next one. Read by every frame;
// changed only under the lock.
extern int threads_on_their_way;
// Before a writer thread is started or a batch is handed to the batch writer,
// and when its host calls are done.
bool expect_writer(PyObject* thread);
void writer_done();
// Before a player's event is set for a play; new_request: the event was not
// set, so the worker has a request to take. play_not_requested undoes it
// when setting the event failed.
bool expect_play(PyObject* player, bool new_request);
void play_not_requested(PyObject* player);
// The worker's own steps: it enters its play or the pause after it (a wait it
// leaves by itself, after `seconds` where known, else a negative number), it
// has work to do before its next wait (a failed play's traceback), it waits
// for a request again, it ends.
void worker_enters_wait(PyObject* player, double seconds);
void worker_busy(PyObject* player);
void worker_idle(PyObject* player);
void worker_ends(PyObject* player);
// The frame loop's part while threads_on_their_way is not 0: while a turn is
// owed, leaves the lock to the threads until they have had it; else lets a
// thread that has asked the interpreter for the lock have it, and forgets
// the threads that have ended.
bool hand_over_lock();

}  // namespace vd::app
