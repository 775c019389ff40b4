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
    Ref sounds_dir_path = ExtraOptionsApp::sounds_dir_path.get(self);
    if (!sounds_dir_path || !PyUnicode_Check(sounds_dir_path.get())) {
        if (sounds_dir_path) PyErr_SetString(PyExc_TypeError, "sounds_dir_path must be a str");
        return false;
    }
    Ref source_path = path_join(sounds_dir_path.get(), "level_test_orig.wav");
    Ref test_path = source_path ? path_join(sounds_dir_path.get(), "level_test.wav") : Ref();
    if (!test_path) return false;
    Ref source = py::no_special_file(source_path.get()) ? py::read_file(source_path.get(), "rb") : Ref();
    if (!source) return false;
    Ref scaled = call_self(self, "_create_new_sounds", source.get(), sounds_level);
    if (!scaled || !py::write_file(test_path.get(), "wb", scaled.get())) return false;
    Ref file_name = py::str("level_test.wav");
    Ref sound = file_name ? new_sound_file(file_name.get(), source.get(), scaled.get(), test_path.get(), sounds_level)
                          : Ref();
    if (!sound || !ExtraOptionsApp::test_level_sound.set(self, sound)) return false;
    return log_message(self, "acUpdate - Test sound copied - File: %s - Level: %S", "cutting.wav", sounds_level);
}

// Whether the level is the full one, at which a parent file gets its kept
// original back byte for byte rather than a scaling at gain 1.0.
int full_level(PyObject* sounds_level) {
    Ref max = py::global("SOUNDS_LEVEL_MAX");
    return max ? PyObject_RichCompareBool(sounds_level, max.get(), Py_EQ) : -1;
}

// The line that follows a sound's own one when its file was not written.
bool log_left(PyObject* self, const char* caller, PyObject* path, PyObject* why) {
    return log_message(self, "%s - Verdicta sound left as it is - Path: %S - %S", caller, path, why);
}

// A parent sound the load takes over.
struct Planned {
    Ref name, path, original;
    Ref why;   // why its original could not be kept
    Ref play;  // what the file holds, kept only while the file may stay as it is
    bool write = false;
    bool recorded = true;  // the original's record does not wait for this load's manifest
};

// The first failure of a load is what reaches the host, once every sound that
// could be taken over was; the failures after it go to the host log.
class First_Failure {
public:
    First_Failure() = default;
    First_Failure(const First_Failure&) = delete;
    First_Failure& operator=(const First_Failure&) = delete;
    ~First_Failure() {
        Py_XDECREF(tb_);
        Py_XDECREF(value_);
        Py_XDECREF(type_);
    }
    // Takes the pending exception; false only when logging a later one failed.
    bool hold() {
        if (type_) return py::log_exception_to_host();
        PyErr_Fetch(&type_, &value_, &tb_);
        return true;
    }
    // Sets the held exception again: false when there was one.
    bool raise() {
        if (!type_) return true;
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
        return false;
    }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// The paths an earlier attempt of this load already took over.
Ref listed_paths(PyObject* self) {
    Ref list = ExtraOptionsApp::sound_files_list.get(self);
    Ref iter = list ? Ref::steal(PyObject_GetIter(list.get())) : Ref();
    Ref paths = iter ? Ref::steal(PySet_New(nullptr)) : Ref();
    if (!paths) return {};
    while (Ref sound = Ref::steal(PyIter_Next(iter.get()))) {
        Ref play_path = SoundFile::play_path.get(sound.get());
        if (!play_path || PySet_Add(paths.get(), play_path.get()) < 0) return {};
    }
    return PyErr_Occurred() ? Ref() : paths;
}

Ref real_path(PyObject* path) {
    Ref os = py::global("os");
    Ref os_path = py::attr(os, "path");
    return py::call_method(os_path, "realpath", path);
}

// The folder's real path with a separator at its end: what every file the load
// may write through begins with.
Ref real_folder_prefix(PyObject* folder) {
    Ref real = real_path(folder);
    Ref os = real ? py::global("os") : Ref();
    Ref os_path = py::attr(os, "path");
    Ref empty = os_path ? py::str("") : Ref();
    return empty ? py::call_method(os_path.get(), "join", real.get(), empty.get()) : Ref();
}

struct Load_Context {
    PyObject* folder;
    PyObject* real_folder;
    PyObject* sounds_level;
    PyObject* listed;
    originals::Keeper& keeper;
    First_Failure& failure;
};

// Reads one name of the parent folder; a name that is no regular .wav file, one
// already taken over, or one linking outside the folder plans nothing.
bool plan_sound(PyObject* self, const Load_Context& load, PyObject* name, std::vector<Planned>& plan) {
    Ref file_path = Ref::steal(PyUnicode_FromFormat("%U/%U", load.folder, name));
    if (!file_path) return false;
    int is_file = py::os_path_test("isfile", file_path.get());
    if (is_file <= 0) return is_file == 0;
    Ref suffix = py::str(".wav");
    if (!suffix) return false;
    Py_ssize_t wav = PyUnicode_Tailmatch(name, suffix.get(), 0, PY_SSIZE_T_MAX, 1);
    if (wav <= 0) return wav == 0;
    int listed = PySet_Contains(load.listed, file_path.get());
    if (listed != 0) return listed > 0;
    // A name of the folder that is no link is inside it: only a link needs resolving.
    int link = py::os_path_test("islink", file_path.get());
    if (link < 0) return false;
    Ref real = link ? real_path(file_path.get()) : Ref::borrow(load.real_folder);
    Py_ssize_t inside = real ? PyUnicode_Tailmatch(real.get(), load.real_folder, 0, PY_SSIZE_T_MAX, -1) : -1;
    if (inside < 0) return false;
    if (!inside)
        return log_message(self,
                           "acUpdate - Verdicta sound skipped - Path: %S - it links to %S, outside the sounds folder",
                           file_path.get(), real.get());

    Planned p;
    p.name = Ref::borrow(name);
    p.path = file_path;
    Ref current = py::read_file(file_path.get(), "rb");
    if (!current) return load.failure.hold();
    originals::Taken taken;
    if (!load.keeper.take(name, current.get(), load.sounds_level, taken)) return false;
    p.original = taken.original;
    p.why = taken.why;
    // Only a kept original lets the parent's file be overwritten.
    p.write = taken.kept && !taken.at_level;
    p.recorded = taken.recorded;
    // A file to be rewritten is not held meanwhile, unless its write may yet be called off.
    if (!p.write || !p.recorded) p.play = current;
    plan.push_back(std::move(p));
    return true;
}

// Scales, writes and drops one file at a time; a write whose original this
// load's manifest should have recorded, and did not, is left out.
// A sound that is not rewritten keeps, in originals_kept, why: what a save says of it.
bool take_over(PyObject* self, std::vector<Planned>& plan, PyObject* sounds_level, PyObject* unrecorded_why) {
    Ref list = ExtraOptionsApp::sound_files_list.get(self);
    Ref taken = list ? ExtraOptionsApp::originals_kept.get(self) : Ref();
    int full = taken ? full_level(sounds_level) : -1;
    if (full < 0) return false;
    for (Planned& p : plan) {
        const bool unrecorded = !p.recorded && unrecorded_why;
        bool write = p.write && !unrecorded;
        Ref left;  // why the file stays as it is
        if (unrecorded)
            left = Ref::steal(
                PyUnicode_FromFormat("its original could not be recorded in manifest.json: %U", unrecorded_why));
        else if (p.why)
            left = Ref::steal(PyUnicode_FromFormat("its original could not be kept: %U", p.why.get()));
        else if (!write)
            left = py::str(full ? "it already holds its original" : "it already holds this level");
        if (!write && !left) return false;
        if ((unrecorded || p.why) && PyDict_Check(taken.get()) &&
            PyDict_SetItem(taken.get(), p.name.get(), left.get()) < 0)
            return false;
        if (write) {
            Ref data = full ? p.original : call_self(self, "_create_new_sounds", p.original.get(), sounds_level);
            if (!data) return false;
            if (!py::write_file_durably(p.path.get(), "wb", data.get())) {
                Ref why = py::exception_summary();
                left = why ? Ref::steal(PyUnicode_FromFormat("its write failed: %U", why.get())) : Ref();
                if (!left || !py::log_exception_to_host()) return false;
            }
            p.play = data;
        }
        Ref sound = new_sound_file(p.name.get(), p.original.get(), p.play.get(), p.path.get(), sounds_level);
        if (!sound || PyList_Append(list.get(), sound.get()) < 0) return false;
        if (!log_message(self, "acUpdate - Verdicta sound rewritten - Path: %S - File: %S - Level: %S",
                         p.path.get(), p.name.get(), sounds_level) ||
            (left && !log_left(self, "acUpdate", p.path.get(), left.get())))
            return false;
        p = Planned();  // the record holds what is still needed
    }
    return true;
}

bool load(PyObject* self) {
    Ref settings = ExtraOptionsApp::settings_obj.get(self);
    Ref sounds_level = call_self(settings, "_get_sounds_level");
    if (!sounds_level || !ExtraOptionsApp::old_test_sounds_level.set(self, sounds_level) ||
        !ExtraOptionsApp::old_sounds_level.set(self, sounds_level))
        return false;
    Ref parent_app = py::global("VERDICTA_APP_FOLDER");
    if (!parent_app) return false;
    Ref folder = Ref::steal(PyUnicode_FromFormat("apps/python/%S/sounds", parent_app.get()));
    Ref test_sound = folder ? ExtraOptionsApp::test_level_sound.get(self) : Ref();
    if (!test_sound) return false;
    // The test sound comes first, as ever; a retry of the load redoes only what failed.
    if (test_sound.get() == Py_None && !load_test_sound(self, sounds_level.get())) return false;
    First_Failure failure;

    int is_dir = py::os_path_test("isdir", folder.get());
    if (is_dir <= 0) return is_dir == 0 && failure.raise();
    Ref names = py::call_global("os", "listdir", folder.get());
    Ref iter = names ? Ref::steal(PyObject_GetIter(names.get())) : Ref();
    Ref listed = iter ? listed_paths(self) : Ref();
    Ref real_folder = listed ? real_folder_prefix(folder.get()) : Ref();
    if (!real_folder) return false;
    originals::Keeper keeper(self);
    Load_Context context{folder.get(), real_folder.get(), sounds_level.get(), listed.get(), keeper, failure};
    // Every file is read and its original settled before the manifest is
    // written, once, and only then is any parent file written.
    std::vector<Planned> plan;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "os.listdir gave a name that is not a str");
            return false;
        }
        if (!plan_sound(self, context, name.get(), plan)) return false;
    }
    if (PyErr_Occurred()) return false;
    Ref unrecorded_why;  // set when the manifest could not be written
    if (!keeper.commit()) {
        unrecorded_why = py::exception_summary();
        if (!unrecorded_why || !py::log_exception_to_host()) return false;
    }
    return take_over(self, plan, sounds_level.get(), unrecorded_why.get()) && failure.raise();
}

// Writes one record's file at `sounds_level`. The bytes it last wrote are let
// go before the new ones are made, so that a save holds no more than the
// set's loaded and written images; when the record is not moved on (its write
// failed), they are made again from the same original at its own level, as
// they were. Bytes that are the original itself cost nothing and stay.
// At full level the file gets the original's own bytes, and is not written at
// all when it holds them already (`held`): when the last save wrote it (its
// record moved on to `old_level`) with those bytes. A record the last save
// could not move on may stand for a file that write left torn.
bool rewrite_record(PyObject* self, PyObject* record, PyObject* orig_data, PyObject* sounds_level,
                    PyObject* old_level, bool full, bool& held) {
    Ref written_level = SoundFile::level.get(record);
    Ref last = written_level ? SoundFile::play_data.get(record) : Ref();
    if (!last) return false;
    if (full) {
        int same = PyObject_RichCompareBool(last.get(), orig_data, Py_EQ);
        if (same > 0) same = PyObject_RichCompareBool(written_level.get(), old_level, Py_EQ);
        if (same < 0) return false;
        held = same;
        if (held) return SoundFile::level.set(record, sounds_level);
        return bool(call_self(record, "_set_new_play_data", orig_data, sounds_level));
    }
    const bool let_go = last.get() != orig_data;
    last = Ref();
    if (let_go && !SoundFile::play_data.set(record, Py_None)) return false;
    Ref new_data = call_self(self, "_create_new_sounds", orig_data, sounds_level);
    bool done = new_data && call_self(record, "_set_new_play_data", new_data.get(), sounds_level);
    new_data = Ref();
    if (!let_go) return done;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);  // a failure above, reported once the record is whole again
    Ref play_data = SoundFile::play_data.get(record);
    bool whole = play_data && (play_data.get() != Py_None ||
                               SoundFile::play_data.set(
                                   record, call_self(self, "_create_new_sounds", orig_data, written_level.get())));
    if (!whole) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return false;
    }
    PyErr_Restore(type, value, traceback);
    return done;
}

bool save(PyObject* self) {
    Ref old_level = ExtraOptionsApp::old_sounds_level.get(self);
    if (!old_level) return false;
    if (old_level.get() == Py_None) return true;  // nothing loaded yet: nothing to store
    Ref sounds_level = spinner_level(self);
    if (!sounds_level) return false;
    int same = PyObject_RichCompareBool(sounds_level.get(), old_level.get(), Py_EQ);
    if (same != 0) return same > 0;

    // The level is stored first: a crash among the writes below leaves files
    // the next start knows as the app's own and brings to the stored level.
    Ref settings = ExtraOptionsApp::settings_obj.get(self);
    if (!settings || !call_self(settings.get(), "_set_sounds_level", sounds_level.get()) ||
        !call_self(settings.get(), "_save"))
        return false;

    // One file at a time: scaled, written and synced, and the bytes it held
    // dropped. A sound whose original could not be kept is left as it is.
    Ref list = ExtraOptionsApp::sound_files_list.get(self);
    Ref records = list ? Ref::steal(PySequence_List(list.get())) : Ref();
    int full = records ? full_level(sounds_level.get()) : -1;
    if (full < 0) return false;
    for (Py_ssize_t i = 0, n = PyList_Size(records.get()); i < n; ++i) {
        PyObject* record = PyList_GetItem(records.get(), i);  // borrowed
        Ref orig_data = SoundFile::orig_data.get(record);
        Ref file_name = orig_data ? SoundFile::file_name.get(record) : Ref();
        int kept = file_name ? originals::is_kept(self, file_name.get(), orig_data.get()) : -1;
        if (kept < 0) return false;
        bool held = false;
        if (kept && !rewrite_record(self, record, orig_data.get(), sounds_level.get(), old_level.get(), full, held))
            return false;
        Ref play_path = SoundFile::play_path.get(record);
        if (!play_path ||
            !log_message(self, "_save_new_settings - Verdicta sound rewritten - Path: %S - File: %S - Level: %S",
                         play_path.get(), file_name.get(), sounds_level.get()))
            return false;
        Ref left;
        if (!kept) {
            left = originals::not_kept_why(self, file_name.get());
        } else if (held) {
            left = py::str("it already holds its original");
        } else {
            Ref level = SoundFile::level.get(record);
            int moved = level ? PyObject_RichCompareBool(level.get(), sounds_level.get(), Py_EQ) : -1;
            if (moved < 0) return false;
            if (!moved) left = py::str("its write failed, as logged above");
        }
        if (PyErr_Occurred() || (left && !log_left(self, "_save_new_settings", play_path.get(), left.get())))
            return false;
    }
    return ExtraOptionsApp::old_sounds_level.set(self, sounds_level);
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
