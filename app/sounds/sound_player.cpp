// Sound_Player: plays the test sound on a worker thread of its own, one request
// at a time; requests that come while it plays are dropped.
#include "app/module/module.h"
#include "app/module/module_names.h"
#include "app/threads/threads.h"
#include "codec/wav_codec.h"
#include "common/py/runtime.h"

#include <string>

namespace vd::app {
namespace {

using py::Ref;

int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"ac_app_name", nullptr};
    PyObject* ac_app_name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Sound_Player", const_cast<char**>(kwlist), &ac_app_name))
        return -1;
    if (!SoundPlayer::ac_app_name.set(self, ac_app_name)) return -1;

    Ref event = py::call(py::global(names::Event));
    if (!event || !SoundPlayer::play_event.set(self, event)) return -1;

    Ref thread_class = py::global(names::Thread);
    Ref worker = thread_class ? py::attr(self, "_worker") : Ref();
    Ref thread = worker ? py::call_with_keywords(thread_class.get(), nullptr, {{"target", worker.get()}}) : Ref();
    if (!thread || !SoundPlayer::thread.set(self, thread)) return -1;
    if (!py::set_attr(thread.get(), "daemon", Py_True)) return -1;
    return py::call_method(thread.get(), "start") ? 0 : -1;
}

Ref event_call(PyObject* self, const char* method) {
    return py::call_method(SoundPlayer::play_event.get(self), method);
}

int truth_of(const Ref& result) { return result ? PyObject_IsTrue(result.get()) : -1; }

PyObject* get_playing(PyObject* self, PyObject*) {
    int truth = truth_of(event_call(self, "is_set"));
    if (truth < 0) return nullptr;
    return py::boolean(truth).release();
}

PyObject* play(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"sound", nullptr};
    PyObject* sound;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_play", const_cast<char**>(kwlist), &sound)) return nullptr;
    Ref play_path = SoundFile::play_path.get(sound);
    if (!play_path || !SoundPlayer::file_path.set(self, play_path)) return nullptr;
    Ref play_data = SoundFile::play_data.get(sound);
    if (!play_data || !SoundPlayer::data.set(self, play_data)) return nullptr;
    if (play_data.get() == Py_None) Py_RETURN_NONE;
    // Told before the event is set: the worker may take the request at once.
    int was_set = truth_of(event_call(self, "is_set"));
    if (was_set < 0 || !expect_play(self, !was_set)) return nullptr;
    if (!event_call(self, "set")) {
        play_not_requested(self);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* stop(PyObject* self, PyObject*) {
    if (!event_call(self, "clear")) return nullptr;
    Py_RETURN_NONE;
}

// The worker's calls that wait (for a request, for the sound, for the pause)
// go through call_method_waiting: the worker is a daemon thread.
Ref wait_for_request(PyObject* self) {
    worker_idle(self);
    Ref event = SoundPlayer::play_event.get(self);
    return event ? Ref::steal(py::call_method_waiting(std::move(event), "wait")) : Ref();
}

// How long a play of `image` lasts, where it is a WAV image the codec reads;
// else -1. Sets no exception.
double seconds_of(PyObject* image) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(image) || PyBytes_AsStringAndSize(image, &bytes, &size) < 0) {
        PyErr_Clear();
        return -1;
    }
    wav::Image parsed;
    std::string why;
    if (!wav::parse(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(size), parsed, why)) return -1;
    const double frame_bytes = double(parsed.format.channels) * parsed.format.sample_width;
    if (frame_bytes <= 0 || parsed.format.frame_rate == 0) return -1;
    return double(parsed.frames_size) / frame_bytes / parsed.format.frame_rate;
}

// One play of the file now at file_path, through the module's current winsound.
Ref play_file(PyObject* self) {
    Ref winsound = py::global(names::winsound);
    Ref file_path = winsound ? SoundPlayer::file_path.get(self) : Ref();
    Ref flag = file_path ? py::attr(winsound.get(), "SND_FILENAME") : Ref();
    Ref data = flag ? SoundPlayer::data.get(self) : Ref();
    if (!data) return {};
    worker_enters_wait(self, seconds_of(data.get()));
    return Ref::steal(py::call_method_waiting(std::move(winsound), "PlaySound", std::move(file_path), std::move(flag)));
}

Ref settle(PyObject* self) {
    Ref time_module = py::global(names::time);
    Ref delay = time_module ? py::global(names::PLAY_DELAY) : Ref();
    if (!delay) return {};
    double seconds = PyFloat_AsDouble(delay.get());
    if (seconds == -1.0 && PyErr_Occurred()) PyErr_Clear();  // time.sleep says what is wrong with it
    worker_enters_wait(self, seconds);
    return Ref::steal(py::call_method_waiting(std::move(time_module), "sleep", std::move(delay)));
}

// One round of the worker: wait for a request, play, settle, go idle.
bool serve_one(PyObject* self) {
    if (!wait_for_request(self)) return false;
    const bool played = bool(play_file(self));
    // The traceback takes many file reads: a turn of its own, until the pause.
    if (!played) worker_busy(self);
    return py::guard(played) && settle(self) && py::call_method(self, "_stop");
}

PyObject* worker(PyObject* self, PyObject*) {
    while (serve_one(self)) {
    }
    worker_ends(self);
    // Anything outside the play itself ends the worker, with one traceback.
    if (!py::guard(false)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

const py::ClassDef& sound_player_class() {
    static PyMethodDef methods[] = {
        {"_get_playing", get_playing, METH_NOARGS, "True from a play request until the player is idle again."},
        {"_play", py::as_cfunction(play), METH_VARARGS | METH_KEYWORDS,
         "Hand sound (its play_path and play_data) to the worker; returns at once."},
        {"_stop", stop, METH_NOARGS, "Mark the player idle."},
        {"_worker", worker, METH_NOARGS, "Body of the worker thread."},
        class_ac_log_method(),
        class_ac_console_method(),
        {nullptr, nullptr, 0, nullptr},
    };
    static const py::ClassDef def = SoundPlayer::def("vd_extra_option_app.Sound_Player", methods, init,
                                                     "Plays the test sound on a worker thread, one request at a time.");
    return def;
}

}  // namespace vd::app
