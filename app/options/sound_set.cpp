// The parent app's sound set: taken over at the first frame at the stored
// level, and rewritten from the bytes kept since then at every save with a new
// level. The app's own test sound is prepared with it.
#include "app/options/extra_options_app.h"
#include "app/options/originals.h"

#include <vector>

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

// A parent sound the load takes over: its bytes now, its source, their scaling.
struct Planned {
    Ref name, path, current, source, scaled;
    bool write = false;
};

int bytes_equal(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// Whether an earlier attempt of this load already took over the file at path.
int already_listed(PyObject* self, PyObject* path) {
    Ref list = py::attr(self, "sound_files_list");
    Ref iter = list ? Ref::steal(PyObject_GetIter(list.get())) : Ref();
    if (!iter) return -1;
    while (Ref sound = Ref::steal(PyIter_Next(iter.get()))) {
        Ref play_path = py::attr(sound.get(), "play_path");
        int same = play_path ? PyObject_RichCompareBool(play_path.get(), path, Py_EQ) : -1;
        if (same != 0) return same;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Reads one name of the parent folder; a name that is no regular .wav file, or
// one already taken over, plans nothing.
bool plan_sound(PyObject* self, PyObject* folder, PyObject* name, PyObject* sounds_level, bool below_max,
                std::vector<Planned>& plan) {
    Ref file_path = Ref::steal(PyUnicode_FromFormat("%U/%U", folder, name));
    if (!file_path) return false;
    int is_file = py::os_path_test("isfile", file_path.get());
    if (is_file <= 0) return is_file == 0;
    Ref suffix = py::str(".wav");
    if (!suffix) return false;
    Py_ssize_t wav = PyUnicode_Tailmatch(name, suffix.get(), 0, PY_SSIZE_T_MAX, 1);
    if (wav <= 0) return wav == 0;
    int listed = already_listed(self, file_path.get());
    if (listed != 0) return listed > 0;

    Planned p;
    p.name = Ref::borrow(name);
    p.path = file_path;
    p.current = py::read_file(file_path.get(), "rb");
    if (!p.current) return false;
    originals::Source source;
    if (!originals::source_of(self, name, p.current.get(), source)) return false;
    p.source = source.data;
    p.scaled = call_self(self, "_create_new_sounds", p.source.get(), sounds_level);
    if (!p.scaled) return false;
    // Only a kept original lets the parent's file be overwritten. At full level
    // the original itself is as good as its scaling.
    int scaled_already = bytes_equal(p.current.get(), p.scaled.get());
    int original_already = below_max ? 0 : bytes_equal(p.current.get(), p.source.get());
    if (scaled_already < 0 || original_already < 0) return false;
    p.write = source.kept && !scaled_already && !original_already;
    plan.push_back(std::move(p));
    return true;
}

// Marks the planned writes in the manifest; when that fails nothing is written.
bool announce(PyObject* self, std::vector<originals::Write>& writes) {
    if (originals::mark_pending(self, writes)) return true;
    writes.clear();
    return py::log_exception_to_host();
}

bool record_completed(PyObject* self, const std::vector<originals::Write>& completed) {
    return originals::mark_written(self, completed) || py::log_exception_to_host();
}

bool take_over(PyObject* self, std::vector<Planned>& plan, PyObject* sounds_level) {
    std::vector<originals::Write> writes;
    for (const Planned& p : plan)
        if (p.write) writes.push_back({p.name, p.scaled, {}});
    // `writes` follows the plan's order, and is empty when it could not be announced.
    if (!announce(self, writes)) return false;

    std::vector<originals::Write> completed;
    auto next_write = writes.begin();
    Ref list = py::attr(self, "sound_files_list");
    if (!list) return false;
    for (const Planned& p : plan) {
        if (p.write && next_write != writes.end()) {
            if (py::write_file(p.path.get(), "wb", p.scaled.get()))
                completed.push_back(*next_write);
            else if (!py::log_exception_to_host())
                return false;
            ++next_write;
        }
        Ref sound = new_sound_file(p.name.get(), p.source.get(), p.scaled.get(), p.path.get(), sounds_level);
        if (!sound || PyList_Append(list.get(), sound.get()) < 0) return false;
        if (!log_message(self, "acUpdate - Verdicta sound rewritten - Path: %S - File: %S - Level: %S",
                         p.path.get(), p.name.get(), sounds_level))
            return false;
    }
    return record_completed(self, completed);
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
    // Everything is read and scaled before the first write, so that a failing
    // read leaves nothing half done for the retry on the next frame.
    std::vector<Planned> plan;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "os.listdir gave a name that is not a str");
            return false;
        }
        if (!plan_sound(self, folder.get(), name.get(), sounds_level.get(), below_max, plan)) return false;
    }
    return !PyErr_Occurred() && take_over(self, plan, sounds_level.get());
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

    // Every record's new bytes first; a sound whose original could not be kept
    // is left as it is rather than overwritten with no way back.
    Ref list = py::attr(self, "sound_files_list");
    Ref records = list ? Ref::steal(PySequence_List(list.get())) : Ref();
    if (!records) return false;
    std::vector<Ref> rewritten;
    std::vector<originals::Write> writes;
    for (Py_ssize_t i = 0, n = PyList_Size(records.get()); i < n; ++i) {
        PyObject* record = PyList_GetItem(records.get(), i);  // borrowed
        Ref orig_data = py::attr(record, "orig_data");
        Ref file_name = orig_data ? py::attr(record, "file_name") : Ref();
        Ref new_data = file_name ? call_self(self, "_create_new_sounds", orig_data.get(), sounds_level.get()) : Ref();
        if (!new_data) return false;
        int kept = originals::is_kept(self, file_name.get(), orig_data.get());
        if (kept < 0) return false;
        if (!kept) continue;
        rewritten.push_back(Ref::borrow(record));
        writes.push_back({file_name, new_data, {}});
    }
    if (!announce(self, writes)) return false;

    std::vector<originals::Write> completed;
    for (size_t i = 0; i < writes.size(); ++i) {
        PyObject* record = rewritten[i].get();
        if (!call_self(record, "_set_new_play_data", writes[i].data.get(), sounds_level.get())) return false;
        Ref play_data = py::attr(record, "play_data");
        if (!play_data) return false;
        if (play_data.get() == writes[i].data.get()) completed.push_back(writes[i]);
        Ref play_path = py::attr(record, "play_path");
        if (!play_path ||
            !log_message(self, "_save_new_settings - Verdicta sound rewritten - Path: %S - File: %S - Level: %S",
                         play_path.get(), writes[i].name.get(), sounds_level.get()))
            return false;
    }
    return record_completed(self, completed) && py::set_attr(self, "old_sounds_level", sounds_level);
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
