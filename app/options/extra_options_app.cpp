// Extra_Options_App: the app object. Construction, the settings window that
// acMain builds, the per-frame work of acUpdate, and acShutdown.
#include "app/options/extra_options_app.h"

#include "app/frame/frame.h"

#include <cstdarg>

namespace vd::app::options {

using py::Ref;

Ref spinner_level(PyObject* self) {
    Ref spinner = py::attr(self, "penalty_system_sounds_level_spinner");
    if (!spinner) return {};
    Ref value = host("getValue", spinner.get());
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
    if (!py::set_global("extra_options_app_obj", self)) return -1;
    if (!py::set_attr(self, "ac_app_name", app_name)) return -1;
    if (!py::set_attr(self, "load_sound_files", Py_True)) return -1;
    if (!py::set_attr(self, "test_level_sound", Py_None)) return -1;
    Ref sound_files_list = Ref::steal(PyList_New(0));
    if (!sound_files_list || !py::set_attr(self, "sound_files_list", sound_files_list)) return -1;

    Ref player_class = py::global("Sound_Player");
    Ref player = player_class ? py::call(player_class.get(), app_name) : Ref();
    if (!player || !py::set_attr(self, "sound_player_obj", player)) return -1;
    Ref settings_class = py::global("Settings");
    Ref settings = settings_class ? py::call(settings_class.get(), app_name) : Ref();
    if (!settings || !py::set_attr(self, "settings_obj", settings)) return -1;

    if (!PyUnicode_Check(app_name)) {
        PyErr_SetString(PyExc_TypeError, "the app name must be a str");
        return -1;
    }
    Ref sounds_dir_path = Ref::steal(PyUnicode_FromFormat("apps/python/%U/sounds", app_name));
    if (!sounds_dir_path || !py::set_attr(self, "sounds_dir_path", sounds_dir_path)) return -1;
    Ref level = call_self(settings.get(), "_get_sounds_level");
    if (!level || !py::set_attr(self, "old_test_sounds_level", level)) return -1;
    if (!py::set_attr(self, "old_sounds_level", Py_None)) return -1;
    // Where the parent app's originals are kept (read at the first load).
    Ref originals_dir_path = Ref::steal(PyUnicode_FromFormat("apps/python/%U/originals", app_name));
    if (!originals_dir_path || !py::set_attr(self, "originals_dir_path", originals_dir_path)) return -1;
    if (!py::set_attr(self, "originals_manifest", Py_None)) return -1;
    // Sound name -> the kept original a load took over: what a save may rewrite from.
    Ref originals_kept = Ref::steal(PyDict_New());
    return originals_kept && py::set_attr(self, "originals_kept", originals_kept) ? 0 : -1;
}

// The window and its controls, in the host calls' order.
bool build_window(PyObject* self) {
    Ref title = py::str("Verdicta - Extra Options");
    if (!title) return false;
    Ref window = host("newApp", title.get());
    if (!window || !py::set_attr(self, "ac_extra_options_app", window)) return false;
    PyObject* w = window.get();

    // Each made only once the one before it is there: none with an error pending.
    Ref minus_20000, i0, i1, i10, i12, i16, i40, i100, i290, i300, i340, half, one_and_half;
    Ref activated, dismissed, render, close, changed, test;
    if (!(minus_20000 = py::integer(-20000)) || !(i0 = py::integer(0)) || !(i1 = py::integer(1)) ||
        !(i10 = py::integer(10)) || !(i12 = py::integer(12)) || !(i16 = py::integer(16)) ||
        !(i40 = py::integer(40)) || !(i100 = py::integer(100)) || !(i290 = py::integer(290)) ||
        !(i300 = py::integer(300)) || !(i340 = py::integer(340)) || !(half = py::floating(0.5)) ||
        !(one_and_half = py::floating(1.5)) || !(activated = py::global("_on_app_activated")) ||
        !(dismissed = py::global("_on_app_dismissed")) || !(render = py::global("_on_form_render")) ||
        !(close = py::global("_close_settings_windows")) || !(changed = py::global("_sounds_level_changed")) ||
        !(test = py::global("_sounds_level_test")))
        return false;

    if (!host("setTitle", w, title.get()) || !host("setIconPosition", w, minus_20000.get(), minus_20000.get()) ||
        !host("setSize", w, i340.get(), i300.get()) || !host("drawBorder", w, i0.get()) ||
        !host("setBackgroundOpacity", w, half.get()) || !host("addOnAppActivatedListener", w, activated.get()) ||
        !host("addOnAppDismissedListener", w, dismissed.get()) || !host("addRenderCallback", w, render.get()) ||
        !host("setVisible", w, i0.get()) || !py::set_attr(self, "app_visible", Py_False))
        return false;

    // Layout: one section down for the close button, one and a half more for the row below.
    Ref start_colum, start_row, next_section, next_colum;
    if (!(start_colum = py::global("START_COLUM_POSITION")) || !(start_row = py::global("START_ROW_POSITION")) ||
        !(next_section = py::global("NEXT_SECTION_POSITION")) || !(next_colum = py::global("NEXT_COLUM_POSITION")))
        return false;
    Ref label_pos_x = start_colum;
    Ref label_pos_y = Ref::steal(PyNumber_Add(start_row.get(), next_section.get()));
    if (!label_pos_y) return false;

    Ref close_label = py::str("Close");
    Ref close_button = close_label ? host("addButton", w, close_label.get()) : Ref();
    if (!close_button || !py::set_attr(self, "close_button", close_button)) return false;
    PyObject* c = close_button.get();
    if (!host("setPosition", c, i290.get(), label_pos_y.get()) || !host("setSize", c, i40.get(), i16.get()) ||
        !host("setFontSize", c, i12.get()) || !host("addOnClickedListener", c, close.get()))
        return false;

    Ref offset = Ref::steal(PyNumber_Multiply(next_section.get(), one_and_half.get()));
    Ref start_row_page_position = offset ? Ref::steal(PyNumber_Add(label_pos_y.get(), offset.get())) : Ref();
    if (!start_row_page_position) return false;
    label_pos_x = start_colum;

    Ref spinner_label = py::str("Sounds level");
    Ref spinner = spinner_label ? host("addSpinner", w, spinner_label.get()) : Ref();
    if (!spinner || !py::set_attr(self, "penalty_system_sounds_level_spinner", spinner)) return false;
    PyObject* s = spinner.get();
    if (!host("setPosition", s, label_pos_x.get(), start_row_page_position.get()) ||
        !host("setSize", s, i100.get(), i16.get()) || !host("setFontSize", s, i10.get()) ||
        !host("setRange", s, i0.get(), i10.get()) || !host("setStep", s, i1.get()))
        return false;
    Ref settings = py::attr(self, "settings_obj");
    Ref stored = settings ? call_self(settings.get(), "_get_sounds_level") : Ref();
    if (!stored || !host("setValue", s, stored.get()) || !host("addOnValueChangeListener", s, changed.get()))
        return false;

    label_pos_x = Ref::steal(PyNumber_Add(label_pos_x.get(), next_colum.get()));
    if (!label_pos_x) return false;
    Ref test_label = py::str("Test sounds");
    Ref test_button = test_label ? host("addButton", w, test_label.get()) : Ref();
    if (!test_button || !py::set_attr(self, "sounds_level_test_button", test_button)) return false;
    PyObject* t = test_button.get();
    return host("setPosition", t, label_pos_x.get(), start_row_page_position.get()) &&
           host("setSize", t, i100.get(), i16.get()) && host("setFontSize", t, i12.get()) &&
           host("addOnClickedListener", t, test.get());
}

PyObject* ac_main(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!one_argument(args, kwargs, "O:acMain", "acVersion") || !build_window(self)) return nullptr;
    Py_RETURN_NONE;
}

int attribute_truth(PyObject* self, const char* name) {
    Ref value = py::attr(self, name);
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// A shown window hides itself, and saves, once the car goes faster than 50 km/h.
bool hide_when_driving(PyObject* self) {
    int visible = attribute_truth(self, "app_visible");
    if (visible <= 0) return visible == 0;
    Ref acsys = py::global("acsys");
    Ref cs = acsys ? py::attr(acsys.get(), "CS") : Ref();
    Ref speed_kmh = cs ? py::attr(cs.get(), "SpeedKMH") : Ref();
    Ref car, limit;
    if (!speed_kmh || !(car = py::integer(0)) || !(limit = py::integer(50))) return false;
    Ref speed = host("getCarState", car.get(), speed_kmh.get());
    if (!speed) return false;
    int fast = PyObject_RichCompareBool(speed.get(), limit.get(), Py_GT);
    if (fast <= 0) return fast == 0;
    Ref window = py::attr(self, "ac_extra_options_app");
    return window && host("setVisible", window.get(), car.get()) && call_self(self, "_save_new_settings") &&
           py::set_attr(self, "app_visible", Py_False);
}

bool frame_work(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!one_argument(args, kwargs, "O:acUpdate", "deltaT") || !hide_when_driving(self)) return false;
    int load = attribute_truth(self, "load_sound_files");
    if (load < 0) return false;
    return !load || (call_self(self, "_load_sound_files") && py::set_attr(self, "load_sound_files", Py_False));
}

PyObject* ac_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    bool done = frame_work(self, args, kwargs);
    // Last, so that what this frame started gets its turn at once; and
    // whatever the frame did, with its error kept aside meanwhile.
    if (threads_on_their_way != 0) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        bool handed_over = hand_over_lock();
        if (done) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            done = handed_over;
        } else {
            PyErr_Clear();  // the frame's own error is the one to report
            PyErr_Restore(type, value, traceback);
        }
    }
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

PyObject* ac_shutdown(PyObject* self, PyObject*) {
    if (!call_self(self, "_save_new_settings")) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace vd::app::options

namespace vd::app {

const py::ClassDef& extra_options_app_class() {
    using namespace options;
    constexpr int kw = METH_VARARGS | METH_KEYWORDS;
    static const char* const attributes[] = {
        "ac_app_name", "load_sound_files", "test_level_sound", "sound_files_list", "sound_player_obj",
        "settings_obj", "sounds_dir_path", "old_test_sounds_level", "old_sounds_level", "ac_extra_options_app",
        "app_visible", "close_button", "penalty_system_sounds_level_spinner", "sounds_level_test_button",
        "originals_dir_path", "originals_manifest", "originals_kept",
    };
    static PyMethodDef methods[] = {
        {"acMain", py::as_cfunction(ac_main), kw, "Build the hidden settings window and register its listeners."},
        {"acUpdate", py::as_cfunction(ac_update), kw, "Per-frame work: the speed rule and the first-frame load."},
        {"_load_sound_files", py::as_cfunction(load_sound_files), kw,
         "Take over the parent app's sound set at the stored level."},
        {"acShutdown", ac_shutdown, METH_VARARGS, "Save the settings."},
        {"_on_app_activated", py::as_cfunction(on_app_activated), kw, "The window is shown."},
        {"_on_app_dismissed", py::as_cfunction(on_app_dismissed), kw, "The window was dismissed: save."},
        {"_close_settings_windows", py::as_cfunction(close_settings_windows), kw, "\"Close\": hide and save."},
        {"_save_new_settings", py::as_cfunction(save_new_settings), kw,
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
    static const py::ClassDef def = {"vd_extra_option_app.Extra_Options_App", attributes, std::size(attributes),
                                     methods, init, "The app object: settings window, frame loop and sound set."};
    return def;
}

}  // namespace vd::app
