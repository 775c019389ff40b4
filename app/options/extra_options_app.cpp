// Extra_Options_App: the app object. Construction, the settings window that
// acMain builds, the per-frame work of acUpdate, and acShutdown.
#include "app/options/extra_options_app.h"
#include "app/module/module_names.h"

#include "app/module/module.h"
#include "app/threads/threads.h"
#include "codec/wav_codec.h"

#include <cstdarg>

namespace vd::app::options {

using py::Ref;

Ref spinner_level(PyObject* self) {
    Ref value = host("getValue", "(O)", ExtraOptionsApp::penalty_system_sounds_level_spinner.get(self));
    return value ? py::to_int(value.get()) : Ref();
}

bool log_message(PyObject* self, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Ref text = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    return text && call_self(self, "_ac_log", text.get());
}

namespace {

int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"app_name", nullptr};
    PyObject* app_name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Extra_Options_App", const_cast<char**>(kwlist), &app_name))
        return -1;
    // First of all, so that the listeners reach the newest app object.
    if (!py::set_global(names::extra_options_app_obj, self)) return -1;
    if (!ExtraOptionsApp::ac_app_name.set(self, app_name)) return -1;
    if (!ExtraOptionsApp::load_sound_files.set(self, Py_True)) return -1;
    if (!ExtraOptionsApp::test_level_sound.set(self, Py_None)) return -1;
    Ref sound_files_list = Ref::steal(PyList_New(0));
    if (!sound_files_list || !ExtraOptionsApp::sound_files_list.set(self, sound_files_list)) return -1;

    Ref player_class = py::global(names::Sound_Player);
    Ref player = py::call(player_class, app_name);
    if (!player || !ExtraOptionsApp::sound_player_obj.set(self, player)) return -1;
    Ref settings_class = py::global(names::Settings);
    Ref settings = py::call(settings_class, app_name);
    if (!settings || !ExtraOptionsApp::settings_obj.set(self, settings)) return -1;

    if (!PyUnicode_Check(app_name)) {
        PyErr_SetString(PyExc_TypeError, "the app name must be a str");
        return -1;
    }
    Ref sounds_dir_path = Ref::steal(PyUnicode_FromFormat("apps/python/%U/sounds", app_name));
    if (!sounds_dir_path || !ExtraOptionsApp::sounds_dir_path.set(self, sounds_dir_path)) return -1;
    Ref level = call_self(settings.get(), "_get_sounds_level");
    if (!level || !ExtraOptionsApp::old_test_sounds_level.set(self, level)) return -1;
    if (!ExtraOptionsApp::old_sounds_level.set(self, Py_None)) return -1;
    // Where the parent app's originals are kept (read at the first load).
    Ref originals_dir_path = Ref::steal(PyUnicode_FromFormat("apps/python/%U/originals", app_name));
    if (!originals_dir_path || !ExtraOptionsApp::originals_dir_path.set(self, originals_dir_path)) return -1;
    if (!ExtraOptionsApp::originals_manifest.set(self, Py_None)) return -1;
    // Sound name -> the kept original a load took over, what a save may rewrite
    // from; or, for a sound it could not take over, why, in one line.
    Ref originals_kept = Ref::steal(PyDict_New());
    if (!ExtraOptionsApp::originals_kept.set(self, originals_kept)) return -1;
    // What was logged once: a stray name of the keep folder, a lock another host holds.
    if (!ExtraOptionsApp::originals_logged.set(self, Ref::steal(PySet_New(nullptr)))) return -1;
    // Parent file path -> its stamp (originals::stamp) when the app last wrote or read it whole.
    if (!ExtraOptionsApp::sound_stamps.set(self, Ref::steal(PyDict_New()))) return -1;
    // Parent file path -> its stamp while it cannot be read.
    if (!ExtraOptionsApp::unreadable_sounds.set(self, Ref::steal(PyDict_New()))) return -1;
    // True while a save waits for the keep folder's lock: a later frame does its writes.
    return ExtraOptionsApp::save_waiting.set(self, Py_False) ? 0 : -1;
}

// The window and its controls: the host calls in their order.
bool build_window(PyObject* self) {
    using A = ExtraOptionsApp;
    const char* title = "Verdicta - Extra Options";
    Ref window = host("newApp", "(s)", title);
    if (!A::ac_extra_options_app.set(self, window)) return false;
    PyObject* w = window.get();
    // The listeners as the module binds them now, all found before the window's next call.
    Ref activated, dismissed, render, close_clicked, level_changed, test_clicked;
    if (!(activated = py::global(names::_on_app_activated)) ||
        !(dismissed = py::global(names::_on_app_dismissed)) || !(render = py::global(names::_on_form_render)) ||
        !(close_clicked = py::global(names::_close_settings_windows)) ||
        !(level_changed = py::global(names::_sounds_level_changed)) ||
        !(test_clicked = py::global(names::_sounds_level_test)))
        return false;
    if (!(host("setTitle", "(Os)", w, title) && host("setIconPosition", "(Oii)", w, -20000, -20000) &&
          host("setSize", "(Oii)", w, 340, 300) && host("drawBorder", "(Oi)", w, 0) &&
          host("setBackgroundOpacity", "(Od)", w, 0.5) &&
          host("addOnAppActivatedListener", "(OO)", w, activated) &&
          host("addOnAppDismissedListener", "(OO)", w, dismissed) &&
          host("addRenderCallback", "(OO)", w, render) && host("setVisible", "(Oi)", w, 0) &&
          A::app_visible.set(self, Py_False)))
        return false;

    // Layout: one section down for the close button, one and a half more for the row below.
    Ref start_colum, start_row, next_section, next_colum;
    if (!(start_colum = py::global(names::START_COLUM_POSITION)) ||
        !(start_row = py::global(names::START_ROW_POSITION)) ||
        !(next_section = py::global(names::NEXT_SECTION_POSITION)) ||
        !(next_colum = py::global(names::NEXT_COLUM_POSITION)))
        return false;
    Ref label_pos_y = py::number(PyNumber_Add, start_row, next_section);
    Ref close = label_pos_y ? host("addButton", "(Os)", w, "Close") : Ref();
    if (!A::close_button.set(self, close)) return false;
    PyObject* c = close.get();
    if (!(host("setPosition", "(OiO)", c, 290, label_pos_y) && host("setSize", "(Oii)", c, 40, 16) &&
          host("setFontSize", "(Oi)", c, 12) &&
          host("addOnClickedListener", "(OO)", c, close_clicked)))
        return false;

    Ref row = py::number(PyNumber_Add, label_pos_y, py::number(PyNumber_Multiply, next_section, py::floating(1.5)));
    Ref spinner = row ? host("addSpinner", "(Os)", w, "Sounds level") : Ref();
    if (!A::penalty_system_sounds_level_spinner.set(self, spinner)) return false;
    PyObject* s = spinner.get();
    if (!(host("setPosition", "(OOO)", s, start_colum, row) && host("setSize", "(Oii)", s, 100, 16) &&
          host("setFontSize", "(Oi)", s, 10) && host("setRange", "(Oll)", s, wav::kLevelMin, wav::kLevelMax) &&
          host("setStep", "(Oi)", s, 1) &&
          host("setValue", "(OO)", s, call_self(A::settings_obj.get(self), "_get_sounds_level")) &&
          host("addOnValueChangeListener", "(OO)", s, level_changed)))
        return false;

    Ref test = host("addButton", "(Os)", w, "Test sounds");
    if (!A::sounds_level_test_button.set(self, test)) return false;
    PyObject* t = test.get();
    return host("setPosition", "(OOO)", t, py::number(PyNumber_Add, start_colum, next_colum), row) &&
           host("setSize", "(Oii)", t, 100, 16) && host("setFontSize", "(Oi)", t, 12) &&
           host("addOnClickedListener", "(OO)", t, test_clicked);
}

// The interpreter's start-up, the host's and every app's, leaves thousands of
// objects in its young generations; the collection that would first go
// through them all takes milliseconds, in whichever frame it falls. It is made
// now, before the frames. Nothing of the app depends on it.
void collect_start_up_garbage() {
    if (!py::call_method(py::import("gc"), "collect")) PyErr_Clear();
}

PyObject* ac_main(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!one_argument(args, kwargs, "O:acMain", "acVersion") || !build_window(self)) return nullptr;
    // Started now, the first load's lines wait for no thread to start.
    start_log_writer();
    collect_start_up_garbage();
    Py_RETURN_NONE;
}

// A shown window hides itself, and saves, once the car goes faster than 50 km/h.
bool hide_when_driving(PyObject* self) {
    int visible = ExtraOptionsApp::app_visible.truth(self);
    if (visible <= 0) return visible == 0;
    static const py::Name cs{"CS"}, speed_kmh{"SpeedKMH"}, get_car_state{"getCarState"};
    Ref car = py::integer(0), limit = car ? py::integer(50) : Ref();
    Ref which = limit ? py::attr(py::attr(py::global(names::acsys), cs), speed_kmh) : Ref();
    Ref speed = which ? py::call(py::attr(py::global(names::ac), get_car_state), car, which) : Ref();
    if (!speed) return false;
    int fast = PyObject_RichCompareBool(speed.get(), limit.get(), Py_GT);
    if (fast <= 0) return fast == 0;
    return host("setVisible", "(OO)", ExtraOptionsApp::ac_extra_options_app.get(self), car) &&
           call_self(self, "_save_new_settings") && ExtraOptionsApp::app_visible.set(self, Py_False);
}

bool frame_work(PyObject* self) {
    if (!hide_when_driving(self)) return false;
    // The load clears its flag once every sound is taken over.
    int load = ExtraOptionsApp::load_sound_files.truth(self);
    if (load != 0 && (load < 0 || !call_self(self, "_load_sound_files"))) return false;
    int waiting = ExtraOptionsApp::save_waiting.truth(self);
    return waiting == 0 || (waiting > 0 && save_waiting_sounds(self));
}

PyObject* end_frame(bool done) {
    // Last, so that what this frame started gets its turn at once; and
    // whatever the frame did, with its error kept aside meanwhile.
    if (threads_on_their_way != 0) done = py::then_cleanup(done, hand_over_lock);
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject* ac_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    return end_frame(one_argument(args, kwargs, "O:acUpdate", "deltaT") && frame_work(self));
}

// The same, called by the host with its one positional argument: no tuple.
PyObject* ac_update_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 1 || kwnames) return py::call_with_tuple(ac_update, self, args, nargs, kwnames);
    return end_frame(frame_work(self));
}

PyObject* ac_shutdown(PyObject* self, PyObject*) {
    if (!call_self(self, "_save_new_settings")) return nullptr;
    Py_RETURN_NONE;
}

// A load or a save, its log lines written by one thread once it is done.
template <PyObject* (*Method)(PyObject*, PyObject*, PyObject*)>
PyObject* in_one_log_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!begin_log_batch()) return nullptr;
    Ref result = Ref::steal(Method(self, args, kwargs));
    return py::then_cleanup(bool(result), end_log_batch) ? result.release() : nullptr;
}

}  // namespace
}  // namespace vd::app::options

namespace vd::app {

const py::ClassDef& extra_options_app_class() {
    using namespace options;
    constexpr int kw = METH_VARARGS | METH_KEYWORDS;
    static PyMethodDef methods[] = {
        {"acMain", py::as_cfunction(ac_main), kw, "Build the hidden settings window and register its listeners."},
        {"acUpdate", py::as_cfunction(ac_update), kw, "Per-frame work: the speed rule and the first-frame load."},
        {"_load_sound_files", py::as_cfunction(in_one_log_batch<load_sound_files>), kw,
         "Take over the parent app's sound set at the stored level."},
        {"acShutdown", ac_shutdown, METH_VARARGS, "Save the settings."},
        {"_on_app_activated", py::as_cfunction(on_app_activated), kw, "The window is shown."},
        {"_on_app_dismissed", py::as_cfunction(on_app_dismissed), kw, "The window was dismissed: save."},
        {"_close_settings_windows", py::as_cfunction(close_settings_windows), kw, "\"Close\": hide and save."},
        {"_save_new_settings", py::as_cfunction(in_one_log_batch<save_new_settings>), kw,
         "Store the spinner's level and rewrite the parent app's sounds at it."},
        {"_on_form_render", py::as_cfunction(on_form_render), kw, "Render callback: nothing to draw."},
        {"_sounds_level_test", py::as_cfunction(sounds_level_test), kw, "Play the test sound unless it plays."},
        {"_sounds_level_changed", py::as_cfunction(sounds_level_changed), kw,
         "Rewrite the test sound at the spinner's level."},
        {"_change_sounds_level", py::as_cfunction(change_sounds_level), kw,
         "Rewrite sound_file's playable file at sounds_level."},
        {"_create_new_sounds", py::as_cfunction(create_new_sounds), kw,
         "sound_data (a WAV image) scaled to sounds_level; the input itself when it cannot be scaled."},
        class_ac_log_method(),
        class_ac_console_method(),
        {nullptr, nullptr, 0, nullptr},
    };
    // What the host calls every frame, without an argument tuple where the interpreter allows.
    static const py::FastMethod fast_methods[] = {
        {"acUpdate", ac_update_fast},
        {"_on_form_render", on_form_render_fast},
        {nullptr, nullptr},
    };
    static const py::ClassDef def =
        ExtraOptionsApp::def("vd_extra_option_app.Extra_Options_App", methods, init,
                             "The app object: settings window, frame loop and sound set.", fast_methods);
    return def;
}

}  // namespace vd::app
