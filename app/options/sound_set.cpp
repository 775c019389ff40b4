// The parent app's sound set: taken over at the first frame at the stored
// level, and rewritten from the bytes kept since then at every save with a new
// level. The app's own test sound is prepared with it.
#include "app/options/extra_options_app.h"

namespace vd::app::options {

using py::Ref;

namespace {

Ref path_join(PyObject* folder, const char* name) {
    return Ref::steal(PyUnicode_FromFormat("%U/%s", folder, name));
}

Ref new_sound_file(PyObject* file_name, PyObject* orig_data, PyObject* play_data, PyObject* play_path,
                   PyObject* level) {
    Ref sound_file_class = py::global("Sound_File");
    if (!sound_file_class) return {};
    return py::call(sound_file_class.get(), file_name, orig_data, play_data, play_path, level);
}

// The test sound, scaled from its source next to it.
bool load_test_sound(PyObject* self, PyObject* sounds_level) {
    Ref sounds_dir_path = py::attr(self, "sounds_dir_path");
    if (!sounds_dir_path || !PyUnicode_Check(sounds_dir_path.get())) {
        if (sounds_dir_path) PyErr_SetString(PyExc_TypeError, "sounds_dir_path must be a str");
        return false;
    }
    Ref source_path = path_join(sounds_dir_path.get(), "level_test_orig.wav");
    Ref test_path = path_join(sounds_dir_path.get(), "level_test.wav");
    if (!source_path || !test_path) return false;
    Ref source = py::read_file(source_path.get(), "rb");
    if (!source) return false;
    Ref scaled = call_self(self, "_create_new_sounds", source.get(), sounds_level);
    if (!scaled || !py::write_file(test_path.get(), "wb", scaled.get())) return false;
    Ref file_name = py::str("level_test.wav");
    Ref sound = file_name ? new_sound_file(file_name.get(), source.get(), scaled.get(), test_path.get(), sounds_level)
                          : Ref();
    if (!sound || !py::set_attr(self, "test_level_sound", sound)) return false;
    return log_message(self, "acUpdate - Test sound copied - File: %s - Level: %S", "cutting.wav", sounds_level);
}

// One parent sound: read, written back scaled below full level, recorded.
bool load_parent_sound(PyObject* self, PyObject* folder, PyObject* name, PyObject* sounds_level, bool write_back) {
    Ref file_path = Ref::steal(PyUnicode_FromFormat("%U/%U", folder, name));
    if (!file_path) return false;
    int is_file = py::os_path_test("isfile", file_path.get());
    if (is_file <= 0) return is_file == 0;
    Ref suffix = py::str(".wav");
    if (!suffix) return false;
    Py_ssize_t wav = PyUnicode_Tailmatch(name, suffix.get(), 0, PY_SSIZE_T_MAX, 1);
    if (wav <= 0) return wav == 0;

    Ref data = py::read_file(file_path.get(), "rb");
    Ref scaled = data ? call_self(self, "_create_new_sounds", data.get(), sounds_level) : Ref();
    if (!scaled) return false;
    if (write_back && !py::write_file(file_path.get(), "wb", scaled.get()) && !py::log_exception_to_host())
        return false;

    Ref sound = new_sound_file(name, data.get(), scaled.get(), file_path.get(), sounds_level);
    Ref list = py::attr(self, "sound_files_list");
    if (!sound || !list || PyList_Append(list.get(), sound.get()) < 0) return false;
    return log_message(self, "acUpdate - Verdicta sound rewritten - Path: %S - File: %S - Level: %S", file_path.get(),
                       name, sounds_level);
}

bool load(PyObject* self) {
    Ref settings = py::attr(self, "settings_obj");
    Ref sounds_level = settings ? call_self(settings.get(), "_get_sounds_level") : Ref();
    if (!sounds_level || !py::set_attr(self, "old_test_sounds_level", sounds_level) ||
        !py::set_attr(self, "old_sounds_level", sounds_level))
        return false;
    Ref parent_app = py::global("VERDICTA_APP_FOLDER");
    if (!parent_app) return false;
    Ref folder = Ref::steal(PyUnicode_FromFormat("apps/python/%S/sounds", parent_app.get()));
    if (!folder || !load_test_sound(self, sounds_level.get())) return false;

    int is_dir = py::os_path_test("isdir", folder.get());
    if (is_dir <= 0) return is_dir == 0;
    Ref max = py::global("SOUNDS_LEVEL_MAX");
    if (!max) return false;
    int below_max = PyObject_RichCompareBool(sounds_level.get(), max.get(), Py_LT);
    if (below_max < 0) return false;
    Ref names = py::call_global("os", "listdir", folder.get());
    Ref iter = names ? Ref::steal(PyObject_GetIter(names.get())) : Ref();
    if (!iter) return false;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "os.listdir gave a name that is not a str");
            return false;
        }
        if (!load_parent_sound(self, folder.get(), name.get(), sounds_level.get(), below_max)) return false;
    }
    return !PyErr_Occurred();
}

bool save(PyObject* self) {
    Ref old_level = py::attr(self, "old_sounds_level");
    if (!old_level) return false;
    if (old_level.get() == Py_None) return true;  // nothing loaded yet: nothing to store
    Ref sounds_level = spinner_level(self);
    if (!sounds_level) return false;
    int same = PyObject_RichCompareBool(sounds_level.get(), old_level.get(), Py_EQ);
    if (same != 0) return same > 0;

    Ref settings = py::attr(self, "settings_obj");
    if (!settings || !call_self(settings.get(), "_set_sounds_level", sounds_level.get()) ||
        !call_self(settings.get(), "_save"))
        return false;

    Ref list = py::attr(self, "sound_files_list");
    Ref iter = list ? Ref::steal(PyObject_GetIter(list.get())) : Ref();
    if (!iter) return false;
    while (Ref sound = Ref::steal(PyIter_Next(iter.get()))) {
        Ref orig_data = py::attr(sound.get(), "orig_data");
        Ref new_data = orig_data ? call_self(self, "_create_new_sounds", orig_data.get(), sounds_level.get()) : Ref();
        if (!new_data || !call_self(sound.get(), "_set_new_play_data", new_data.get(), sounds_level.get()))
            return false;
        Ref play_path = py::attr(sound.get(), "play_path");
        Ref file_name = py::attr(sound.get(), "file_name");
        if (!play_path || !file_name ||
            !log_message(self, "_save_new_settings - Verdicta sound rewritten - Path: %S - File: %S - Level: %S",
                         play_path.get(), file_name.get(), sounds_level.get()))
            return false;
    }
    return !PyErr_Occurred() && py::set_attr(self, "old_sounds_level", sounds_level);
}

}  // namespace

PyObject* load_sound_files(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!no_arguments(args, kwargs, ":_load_sound_files") || !load(self)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* save_new_settings(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!no_arguments(args, kwargs, ":_save_new_settings") || !save(self)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace vd::app::options
