// The settings window's events: shown, dismissed, "Close", render, "Test
// sounds", and the spinner, whose every change rewrites only the test sound.
#include "app/options/extra_options_app.h"

namespace vd::app::options {

using py::Ref;

// Handles the settings window's events as methods called from Python: each checks its arguments,
// then returns None, or nullptr when a step fails. Showing, dismissing and closing keep
// app_visible in step with the window, and the last two call _save_new_settings before clearing
// it. A spinner change runs follow_spinner, which compares the new level with
// old_test_sounds_level and, if they differ, has _change_sounds_level rebuild the test sound. The
// sound test plays that same test_level_sound through the shared player.
PyObject* on_app_activated(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!no_arguments(args, kwargs, ":_on_app_activated") || !ExtraOptionsApp::app_visible.set(self, Py_True))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* on_app_dismissed(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The order matters: if the save call fails, the chain stops and app_visible stays true.
    if (!one_argument(args, kwargs, "O:_on_app_dismissed", "deltaT") || !call_self(self, "_save_new_settings") ||
        !ExtraOptionsApp::app_visible.set(self, Py_False))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* close_settings_windows(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!no_arguments(args, kwargs, ":_close_settings_windows")) return nullptr;
    // Hidden first: the save runs with the window already gone.
    if (!host("setVisible", "(Oi)", ExtraOptionsApp::ac_extra_options_app.get(self), 0) ||
        !call_self(self, "_save_new_settings") || !ExtraOptionsApp::app_visible.set(self, Py_False))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* on_form_render(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!one_argument(args, kwargs, "O:_on_form_render", "deltaT")) return nullptr;
    Py_RETURN_NONE;
}

PyObject* on_form_render_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // One positional argument needs no parsing, so a frame costs almost nothing. Any other call
    // shape, such as deltaT passed by keyword, goes through on_form_render, which accepts or
    // rejects it.
    if (nargs != 1 || kwnames) return py::call_with_tuple(on_form_render, self, args, nargs, kwnames);
    Py_RETURN_NONE;
}

PyObject* sounds_level_test(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!no_arguments(args, kwargs, ":_sounds_level_test")) return nullptr;
    Ref sound = ExtraOptionsApp::test_level_sound.get(self);
    if (!sound) return nullptr;
    // With no test sound there is nothing to play, and the click ends quietly.
    if (sound.get() == Py_None) Py_RETURN_NONE;
    Ref player = ExtraOptionsApp::sound_player_obj.get(self);
    Ref playing = call_self(player, "_get_playing");
    if (!playing) return nullptr;
    int busy = PyObject_IsTrue(playing.get());
    if (busy < 0) return nullptr;
    // A click while a sound plays is dropped, neither queued nor restarting it.
    if (!busy && !call_self(player.get(), "_play", sound.get())) return nullptr;
    Py_RETURN_NONE;
}

namespace {

bool follow_spinner(PyObject* self) {
    Ref sounds_level = spinner_level(self);
    if (!sounds_level) return false;
    Ref old_level = ExtraOptionsApp::old_test_sounds_level.get(self);
    if (!old_level) return false;
    int same = PyObject_RichCompareBool(sounds_level.get(), old_level.get(), Py_EQ);
    // The comparison gives 1 for equal, 0 for different and -1 for an error. Equal ends here as
    // success, an error as failure, and only 0 goes on to rescale.
    if (same != 0) return same > 0;
    Ref sound = ExtraOptionsApp::test_level_sound.get(self);
    if (!sound || !call_self(self, "_change_sounds_level", sound.get(), sounds_level.get())) return false;
    Ref file_name = SoundFile::file_name.get(sound);
    // The old level is stored last: if an earlier step reports failure, it keeps its value and the
    // next event tries the change again.
    return file_name &&
           log_message(self, "_sounds_level_changed - file: %S - new level: %S", file_name.get(),
                       sounds_level.get()) &&
           ExtraOptionsApp::old_test_sounds_level.set(self, sounds_level);
}

}  // namespace

PyObject* sounds_level_changed(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!no_arguments(args, kwargs, ":_sounds_level_changed")) return nullptr;
    if (!py::guard(follow_spinner(self))) return nullptr;
    Py_RETURN_NONE;
}

PyObject* change_sounds_level(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"sound_file", "sounds_level", nullptr};
    PyObject *sound_file, *sounds_level;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_change_sounds_level", const_cast<char**>(kwlist), &sound_file,
                                     &sounds_level))
        return nullptr;
    // Outside the guard: a missing record is the caller's error.
    Ref orig_data = SoundFile::orig_data.get(sound_file);
    // Scaling starts from orig_data, so changes don't add up: level 5 gives a factor of 0.5, and a
    // later 10 gives 1.0, full loudness again.
    Ref play_data = orig_data ? call_self(self, "_create_new_sounds", orig_data.get(), sounds_level) : Ref();
    if (!play_data) return nullptr;
    if (!py::guard(bool(call_self(sound_file, "_set_new_play_data", play_data.get(), sounds_level)))) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace vd::app::options
