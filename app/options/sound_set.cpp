// The parent app's sound set: taken over at the first frame at the stored
// level, and rewritten from the bytes kept since then at every save with a new
// level. The app's own test sound is prepared with it.
#include "app/options/extra_options_app.h"
#include "app/module/module_names.h"
#include "app/options/originals.h"
#include "app/options/scalings.h"

#include <optional>
#include <vector>

namespace vd::app::options {

using py::Ref;

namespace {

Ref path_join(PyObject* folder, const char* name) {
    return Ref::steal(PyUnicode_FromFormat("%U/%s", folder, name));
}

Ref parent_folder() {
    Ref parent_app = py::global(names::VERDICTA_APP_FOLDER);
    return parent_app ? Ref::steal(PyUnicode_FromFormat("apps/python/%S/sounds", parent_app.get())) : Ref();
}

// a == b for two stamps (None for no file): 1, 0, or -1 with an exception set.
int same_stamp(PyObject* a, PyObject* b) { return a && b ? PyObject_RichCompareBool(a, b, Py_EQ) : 0; }

// The names a file had when stamped (st_nlink); 0 for no file.
long links_of(PyObject* stamp) {
    if (!PyTuple_Check(stamp) || PyTuple_Size(stamp) < 6) return 0;
    long links = PyLong_AsLong(PyTuple_GetItem(stamp, 5));
    if (links != -1 || !PyErr_Occurred()) return links;
    PyErr_Clear();
    return 2;  // unknown: written as a linked file is, its other names untouched
}

// stamps[path] = the file's stamp now.
bool note_stamp(PyObject* stamps, PyObject* path) {
    Ref now = originals::stamp(path);
    return now && PyDict_SetItem(stamps, path, now.get()) == 0;
}

Ref new_sound_file(PyObject* file_name, PyObject* orig_data, PyObject* play_data, PyObject* play_path,
                   PyObject* level) {
    Ref sound_file_class = py::global(names::Sound_File);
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
    Ref max = py::global(names::SOUNDS_LEVEL_MAX);
    return max ? PyObject_RichCompareBool(sounds_level, max.get(), Py_EQ) : -1;
}

// Whether a load at `sounds_level` makes its scalings itself: below the full
// level, and where self._create_new_sounds is the app's own. A failed look
// leaves them to _create_new_sounds, which meets the same failure in its turn.
bool scales_itself(PyObject* self, PyObject* sounds_level, double& factor) {
    if (full_level(sounds_level) == 0 && own_scaling(self) == 1 && level_factor(sounds_level, factor)) return true;
    PyErr_Clear();
    return false;
}

// The line that follows a sound's own one when its file was not written.
bool log_left(PyObject* self, const char* caller, PyObject* path, PyObject* why) {
    return log_message(self, "%s - Verdicta sound left as it is - Path: %S - %S", caller, path, why);
}

// originals_kept without name, where it has it: a sound that must not be written over.
bool forget_kept(PyObject* taken, PyObject* name) {
    return !PyDict_Check(taken) || !PyDict_GetItem(taken, name) || PyDict_DelItem(taken, name) == 0;
}

// A parent sound the load takes over.
struct Planned {
    Ref name, path, original;
    Ref why;    // why its original could not be kept
    Ref stamp;  // the file's before it was read (originals::stamp); None when it changed as it was read
    Ref play;  // what the file holds, kept only while the file may stay as it is
    Ref scaled;  // the original at the load's level, made by the load's Scalings
    bool write = false;
    bool recorded = true;  // the original's record does not wait for this load's manifest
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
    Ref os = py::global(names::os);
    Ref os_path = py::attr(os, "path");
    return py::call_method(os_path, "realpath", path);
}

// The folder's real path with a separator at its end: what every file the load
// may write through begins with.
Ref real_folder_prefix(PyObject* folder) {
    Ref real = real_path(folder);
    Ref os = real ? py::global(names::os) : Ref();
    Ref os_path = py::attr(os, "path");
    Ref empty = os_path ? py::str("") : Ref();
    return empty ? py::call_method(os_path.get(), "join", real.get(), empty.get()) : Ref();
}

struct LoadContext {
    PyObject* folder;
    PyObject* real_folder;
    PyObject* sounds_level;
    PyObject* listed;
    PyObject* unreadable_before;  // path -> its stamp, of each file the last attempt could not read
    PyObject* unreadable;         // the same, of this attempt
    originals::Keeper& keeper;
    Scalings* scalings = nullptr;  // where the load makes its scalings itself
    double factor = 1.0;           // of the sounds level, for them
    bool again = false;            // a sound is left for a later frame
};

// 1 when the load may wait for a later frame: each parent file it could not
// read is as it was then and still cannot be opened. 0 when it runs now.
// While a parent file cannot be read, a frame costs this look (os.stat and an
// open, microseconds) rather than a whole attempt of the load and its traceback.
int unreadable_wait(PyObject* self) {
    Ref unreadable = ExtraOptionsApp::unreadable_sounds.get(self);
    if (!unreadable) return -1;
    if (!PyDict_Check(unreadable.get()) || PyDict_Size(unreadable.get()) == 0) return 0;
    PyObject *path, *before;
    Py_ssize_t position = 0;
    while (PyDict_Next(unreadable.get(), &position, &path, &before)) {
        Ref stamp = originals::stamp(path);
        int same = stamp ? same_stamp(stamp.get(), before) : -1;
        if (same <= 0) return same;
        // A lock of another program goes without a change os.stat sees.
        Ref file = py::open_file(path, "rb");
        if (file) return py::close_file(file.get(), true) ? 0 : -1;
        PyErr_Clear();
    }
    return 1;
}

// The read of a parent file failed (its exception is set): its traceback goes
// to the host log once per change of the file, and the load waits for it.
bool unreadable_file(const LoadContext& load, PyObject* path) {
    int same;
    {
        py::ErrorScope read_error;
        Ref stamp = originals::stamp(path);
        if (!stamp) {
            PyErr_Clear();
            stamp = py::none();
        }
        PyObject* before = PyDict_GetItem(load.unreadable_before, path);  // borrowed
        same = same_stamp(stamp.get(), before);
        if (same < 0 || PyDict_SetItem(load.unreadable, path, stamp.get()) < 0) {
            read_error.drop();
            return false;
        }
    }
    if (same > 0) {
        PyErr_Clear();
        return true;
    }
    return py::log_exception_to_host();
}

// Whether path names a regular file, as os.path.isfile says (through a
// link), with link set when the name itself is a link and status to what
// os.lstat said: 1, 0, or -1 with an exception set. One os.lstat where
// os.path.isfile and islink take two.
int file_kind(PyObject* path, int& link, Ref& status) {
    static const py::Name lstat{"lstat"};
    status = py::call_global(names::os, lstat, path);
    if (!status) return py::clear_error_if("OSError") ? 0 : -1;
    Ref mode = py::attr(status, "st_mode");
    long bits = mode ? PyLong_AsLong(mode.get()) : -1;
    if (bits == -1 && (!mode || PyErr_Occurred())) return -1;
    constexpr long kType = 0170000, kRegular = 0100000, kLink = 0120000;
    link = (bits & kType) == kLink;
    if (!link) return (bits & kType) == kRegular;
    return py::os_path_test("isfile", path);
}

// Reads one name of the parent folder; a name that is no regular .wav file, one
// already taken over, or one linking outside the folder plans nothing.
bool plan_sound(PyObject* self, LoadContext& load, PyObject* name, std::vector<Planned>& plan) {
    Ref file_path = Ref::steal(PyUnicode_FromFormat("%U/%U", load.folder, name));
    if (!file_path) return false;
    Ref suffix = py::str(".wav");
    if (!suffix) return false;
    Py_ssize_t wav = PyUnicode_Tailmatch(name, suffix.get(), 0, PY_SSIZE_T_MAX, 1);
    if (wav <= 0) return wav == 0;
    // One os.lstat says both what the name is and whether it links.
    int link = 0;
    Ref status;
    int is_file = file_kind(file_path.get(), link, status);
    if (is_file <= 0) return is_file == 0;
    int listed = PySet_Contains(load.listed, file_path.get());
    if (listed != 0) return listed > 0;
    // A name of the folder that is no link is inside it: only a link needs resolving.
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
    // What the file was before it was read (a link: the file it names): a
    // write is made only while it still is, so that a file written while it
    // was read is read again, at a later frame.
    p.stamp = link ? originals::stamp(file_path.get()) : originals::stamp_of(status.get());
    if (!p.stamp) return false;
    Ref current = py::read_file(file_path.get(), "rb");
    if (!current) {
        load.again = true;
        return unreadable_file(load, file_path.get());
    }
    // A size other than the bytes read is a file written meanwhile.
    if (p.stamp.get() != Py_None) {
        Ref read_size = Ref::steal(PyLong_FromSsize_t(PyBytes_Size(current.get())));
        PyObject* size = PyTuple_GetItem(p.stamp.get(), 0);  // borrowed
        int whole = read_size ? PyObject_RichCompareBool(size, read_size.get(), Py_EQ) : -1;
        if (whole < 0) return false;
        if (!whole) p.stamp = py::none();
    }
    originals::Taken taken;
    if (!load.keeper.take(name, current.get(), load.sounds_level, taken)) return false;
    p.original = taken.original;
    p.why = taken.why;
    // Only a kept original lets the parent's file be overwritten.
    p.write = taken.kept && !taken.at_level;
    p.recorded = taken.recorded;
    // A file to be rewritten is not held meanwhile, unless its write may yet be called off.
    if (!p.write || !p.recorded) p.play = current;
    if (p.write && load.scalings) load.scalings->add(p.original.get(), load.factor, p.scaled);
    plan.push_back(std::move(p));
    return true;
}

// Scales, writes and drops one file at a time; a write whose original this
// load's manifest should have recorded, and did not, is left out, and so is a
// file that changed since it was read (for a later frame to take over).
// A sound that is not rewritten keeps, in originals_kept, why: what a save says of it.
// A parent file is written in place with no sync of its own: its original is
// kept and recorded, on the disk, before any parent write, and whatever a
// power loss leaves of the file (the old bytes, a start of the new ones, zeros
// after it) the next start knows as the app's own and writes again at the
// stored level. A sync per file was most of a save's time on disk.
bool take_over(PyObject* self, LoadContext& load, std::vector<Planned>& plan, PyObject* unrecorded_why) {
    Ref list = ExtraOptionsApp::sound_files_list.get(self);
    Ref taken = list ? ExtraOptionsApp::originals_kept.get(self) : Ref();
    Ref stamps = taken ? ExtraOptionsApp::sound_stamps.get(self) : Ref();
    if (!stamps) return false;
    if (!PyDict_Check(stamps.get())) {
        PyErr_SetString(PyExc_TypeError, "sound_stamps must be a dict");
        return false;
    }
    int full = full_level(load.sounds_level);
    // The stamps of this load's own writes: a link inside the folder is a second name of a file written here.
    Ref written = full >= 0 ? Ref::steal(PySet_New(nullptr)) : Ref();
    if (!written) return false;
    for (Planned& p : plan) {
        const bool unrecorded = !p.recorded && unrecorded_why;
        bool write = p.write && !unrecorded;
        Ref now = originals::stamp(p.path.get());
        int same = now ? same_stamp(now.get(), p.stamp.get()) : -1;
        if (same == 0) same = PySet_Contains(written.get(), now.get());
        if (same < 0) return false;
        if (!same) {
            load.again = true;
            if (!forget_kept(taken.get(), p.name.get()) ||
                !log_message(self, "acUpdate - Verdicta sound changed while the load read it - Path: %S - it is "
                             "taken over at a later frame", p.path.get()))
                return false;
            p = Planned();
            continue;
        }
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
            Ref data = full       ? p.original
                       : p.scaled ? p.scaled
                                  : call_self(self, "_create_new_sounds", p.original.get(), load.sounds_level);
            if (!data) return false;
            if (!py::rewrite_file(p.path.get(), "wb", data.get(), links_of(now.get()) > 1)) {
                // Its traceback first: nothing is called while the error is pending.
                Ref why = py::exception_summary();
                if (!why || !py::log_exception_to_host()) return false;
                left = Ref::steal(PyUnicode_FromFormat("its write failed: %U", why.get()));
                if (!left) return false;
            }
            p.play = data;
        }
        if (!note_stamp(stamps.get(), p.path.get())) return false;
        if (write && PySet_Add(written.get(), PyDict_GetItem(stamps.get(), p.path.get())) < 0) return false;
        PyObject* sounds_level = load.sounds_level;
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

// The load is over: the frame loop calls it no more.
bool loaded(PyObject* self) { return ExtraOptionsApp::load_sound_files.set(self, Py_False); }

bool load(PyObject* self) {
    int wait = unreadable_wait(self);
    if (wait != 0) return wait > 0;
    Ref settings = ExtraOptionsApp::settings_obj.get(self);
    Ref sounds_level = call_self(settings, "_get_sounds_level");
    if (!sounds_level || !ExtraOptionsApp::old_test_sounds_level.set(self, sounds_level) ||
        !ExtraOptionsApp::old_sounds_level.set(self, sounds_level))
        return false;
    Ref folder = parent_folder();
    Ref test_sound = folder ? ExtraOptionsApp::test_level_sound.get(self) : Ref();
    if (!test_sound) return false;
    // The test sound comes first, as ever; a retry of the load redoes only what failed.
    if (test_sound.get() == Py_None && !load_test_sound(self, sounds_level.get())) return false;
    int is_dir = py::os_path_test("isdir", folder.get());
    if (is_dir <= 0) return is_dir == 0 && loaded(self);
    // Another host at work on the keep folder: a later frame.
    originals::KeepLock lock(self);
    int held = lock.take();
    if (held <= 0) return held == 0;
    int fold = originals::folds_case(folder.get());
    Ref names = fold >= 0 ? py::call_global(names::os, "listdir", folder.get()) : Ref();
    Ref iter = names ? Ref::steal(PyObject_GetIter(names.get())) : Ref();
    Ref listed = iter ? listed_paths(self) : Ref();
    Ref real_folder = listed ? real_folder_prefix(folder.get()) : Ref();
    Ref unreadable_before = real_folder ? ExtraOptionsApp::unreadable_sounds.get(self) : Ref();
    Ref unreadable = unreadable_before ? Ref::steal(PyDict_New()) : Ref();
    if (!unreadable) return false;
    if (!PyDict_Check(unreadable_before.get())) unreadable_before = unreadable;
    originals::Keeper keeper(self, fold > 0);
    LoadContext context{folder.get(), real_folder.get(), sounds_level.get(), listed.get(),
                         unreadable_before.get(), unreadable.get(), keeper};
    // Every file is read and its original settled before the manifest is
    // written, once, and only then is any parent file written.
    std::vector<Planned> plan;
    // Its scalings are made meanwhile, where no other _create_new_sounds
    // stands in for the app's own. Declared after the plan: its thread ends
    // before the bytes it writes are released.
    Scalings scalings;
    if (scales_itself(self, sounds_level.get(), context.factor)) context.scalings = &scalings;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_TypeError, "os.listdir gave a name that is not a str");
            return false;
        }
        if (!plan_sound(self, context, name.get(), plan)) return false;
    }
    if (PyErr_Occurred()) return false;
    scalings.finish();
    Ref unrecorded_why;  // set when the manifest could not be written
    if (!keeper.commit()) {
        unrecorded_why = py::exception_summary();
        if (!unrecorded_why || !py::log_exception_to_host()) return false;
    }
    if (!take_over(self, context, plan, unrecorded_why.get()) ||
        !ExtraOptionsApp::unreadable_sounds.set(self, unreadable))
        return false;
    return context.again || loaded(self);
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
// Sound_File._set_new_play_data for a file whose names the save has just
// counted (linked: more than one), with no os.stat and no sync of its own
// (see take_over): the file gets the bytes, then the record; a failure goes
// to the host log.
bool set_play_data(PyObject* record, PyObject* data, PyObject* level, bool linked) {
    Ref play_path = SoundFile::play_path.get(record);
    bool done = play_path && py::rewrite_file(play_path.get(), "wb", data, linked) &&
                SoundFile::play_data.set(record, data) && SoundFile::level.set(record, level);
    return py::guard(done);
}

bool rewrite_record(PyObject* self, PyObject* record, PyObject* orig_data, PyObject* sounds_level,
                    PyObject* old_level, bool full, bool linked, bool& held) {
    Ref written_level = SoundFile::level.get(record);
    Ref last = written_level ? SoundFile::play_data.get(record) : Ref();
    if (!last) return false;
    if (full) {
        int same = PyObject_RichCompareBool(last.get(), orig_data, Py_EQ);
        if (same > 0) same = PyObject_RichCompareBool(written_level.get(), old_level, Py_EQ);
        if (same < 0) return false;
        held = same;
        if (held) return SoundFile::level.set(record, sounds_level);
        return set_play_data(record, orig_data, sounds_level, linked);
    }
    const bool let_go = last.get() != orig_data;
    last = Ref();
    if (let_go && !SoundFile::play_data.set(record, Py_None)) return false;
    Ref new_data = call_self(self, "_create_new_sounds", orig_data, sounds_level);
    bool done = new_data && set_play_data(record, new_data.get(), sounds_level, linked);
    new_data = Ref();
    if (!let_go) return done;
    py::ErrorScope failure;  // a failure above, reported once the record is whole again
    Ref play_data = SoundFile::play_data.get(record);
    bool whole = play_data && (play_data.get() != Py_None ||
                               SoundFile::play_data.set(
                                   record, call_self(self, "_create_new_sounds", orig_data, written_level.get())));
    if (!whole) {
        failure.drop();
        return false;
    }
    return done;
}

// A record a save looks at: the new original it scales from, if one was
// found in its file, or why its file is left as it is.
struct Look {
    Ref record, source, left;
    bool recorded = true;  // the manifest already says so
    bool linked = true;    // the file had other names when looked at (unknown: as if it had)
};

// A save's look at one parent file before it writes: 1 when the file holds
// what the app last wrote, or something else the app calls its own; 0 when it
// is left as it is (out.left says why); -1 with an exception set. Only a file
// whose stamp is not what the app recorded is read. One that holds a new
// original has it kept first, and out.source is then what the record scales from.
int look(PyObject* self, PyObject* record, PyObject* stamps, PyObject* sounds_level,
         std::optional<originals::Keeper>& keeper, Look& out) {
    // Its traceback first: nothing is called while the error is pending.
    auto failed = [&](const char* what) {
        Ref why = py::exception_summary();
        if (!why || !py::log_exception_to_host()) return -1;
        out.left = Ref::steal(PyUnicode_FromFormat("%s: %U", what, why.get()));
        return out.left ? 0 : -1;
    };
    Ref path = SoundFile::play_path.get(record);
    if (!path) return -1;
    Ref now = originals::stamp(path.get());
    if (!now) return failed("it could not be looked at");
    out.linked = links_of(now.get()) > 1;
    if (now.get() == Py_None) return 1;  // gone: made anew
    int same = same_stamp(now.get(), PyDict_GetItem(stamps, path.get()));
    if (same != 0) return same;
    // Size or time differ: only its bytes tell.
    Ref current = py::read_file(path.get(), "rb");
    if (!current) return failed("it could not be read");
    Ref last = SoundFile::play_data.get(record);
    int unchanged = last ? PyObject_RichCompareBool(current.get(), last.get(), Py_EQ) : -1;
    if (unchanged != 0) return unchanged;
    Ref name = SoundFile::file_name.get(record);
    if (!name) return -1;
    if (!keeper) {
        Ref folder = parent_folder();
        int fold = folder ? originals::folds_case(folder.get()) : -1;
        if (fold < 0) return -1;
        keeper.emplace(self, fold > 0);
    }
    originals::Taken taken;
    if (!keeper->take(name.get(), current.get(), sounds_level, taken)) return -1;
    if (!taken.kept) {
        // Not to be written over: nor by the saves after this one. The next start takes it over.
        Ref kept = ExtraOptionsApp::originals_kept.get(self);
        out.left = Ref::steal(PyUnicode_FromFormat("it changed, and what it holds could not be kept: %S",
                                                   taken.why ? taken.why.get() : Py_None));
        if (!kept || !out.left || (PyDict_Check(kept.get()) && PyDict_SetItem(kept.get(), name.get(), out.left.get()) < 0))
            return -1;
        return 0;
    }
    Ref orig_data = SoundFile::orig_data.get(record);
    if (!orig_data) return -1;
    if (taken.original.get() != orig_data.get()) {
        out.source = taken.original;
        out.recorded = taken.recorded;
    }
    return 1;
}

// The parent files at `sounds_level`, each looked at before it is written,
// while this host holds the keep folder's lock; with another host at work on
// it, a later frame does them (save_waiting). Every sound gets its line, and
// one whose file is not written one more that says why.
bool rewrite_sounds(PyObject* self, PyObject* sounds_level) {
    originals::KeepLock lock(self);
    int held = lock.take();
    if (held < 0 || !ExtraOptionsApp::save_waiting.set(self, held ? Py_False : Py_True)) return false;
    if (!held) return true;
    Ref old_level = ExtraOptionsApp::old_sounds_level.get(self);
    Ref list = old_level ? ExtraOptionsApp::sound_files_list.get(self) : Ref();
    Ref records = list ? Ref::steal(PySequence_List(list.get())) : Ref();
    Ref stamps = records ? ExtraOptionsApp::sound_stamps.get(self) : Ref();
    if (!stamps) return false;
    if (!PyDict_Check(stamps.get())) {
        PyErr_SetString(PyExc_TypeError, "sound_stamps must be a dict");
        return false;
    }
    int full = full_level(sounds_level);
    if (full < 0) return false;
    // Every file is looked at, and what is new in them kept and recorded, before any is written.
    std::optional<originals::Keeper> keeper;
    std::vector<Look> looks;
    for (Py_ssize_t i = 0, n = PyList_Size(records.get()); i < n; ++i) {
        PyObject* record = PyList_GetItem(records.get(), i);  // borrowed
        Ref orig_data = SoundFile::orig_data.get(record);
        Ref file_name = orig_data ? SoundFile::file_name.get(record) : Ref();
        int kept = file_name ? originals::is_kept(self, file_name.get(), orig_data.get()) : -1;
        Look seen;
        seen.record = Ref::borrow(record);
        if (kept == 0) {
            seen.left = originals::not_kept_why(self, file_name.get());
            if (!seen.left) return false;
        } else if (kept < 0 || look(self, record, stamps.get(), sounds_level, keeper, seen) < 0) {
            return false;
        }
        looks.push_back(std::move(seen));
    }
    Ref unrecorded_why;  // set when the manifest could not be written
    if (keeper && !keeper->commit()) {
        unrecorded_why = py::exception_summary();
        if (!unrecorded_why || !py::log_exception_to_host()) return false;
    }
    keeper.reset();

    // One file at a time: scaled and written, and the bytes it held dropped.
    Ref taken = ExtraOptionsApp::originals_kept.get(self);
    if (!taken) return false;
    for (Look& w : looks) {
        PyObject* record = w.record.get();
        Ref file_name = SoundFile::file_name.get(record);
        if (!file_name) return false;
        if (!w.left && w.source) {
            if (!w.recorded && unrecorded_why) {  // kept, but the manifest does not say so: not written over
                w.left = Ref::steal(PyUnicode_FromFormat(
                    "its new original could not be recorded in manifest.json: %U", unrecorded_why.get()));
                if (!w.left || (PyDict_Check(taken.get()) &&
                                PyDict_SetItem(taken.get(), file_name.get(), w.left.get()) < 0))
                    return false;
            } else if (!SoundFile::orig_data.set(record, w.source)) {
                return false;
            }
        }
        Ref play_path = SoundFile::play_path.get(record);
        if (!play_path) return false;
        if (!w.left) {
            Ref orig_data = SoundFile::orig_data.get(record);
            bool kept_bytes = false;
            if (!orig_data ||
                !rewrite_record(self, record, orig_data.get(), sounds_level, old_level.get(), full, w.linked,
                                kept_bytes) ||
                !note_stamp(stamps.get(), play_path.get()))
                return false;
            Ref level = SoundFile::level.get(record);
            int moved = level ? PyObject_RichCompareBool(level.get(), sounds_level, Py_EQ) : -1;
            if (moved < 0) return false;
            if (kept_bytes)
                w.left = py::str("it already holds its original");
            else if (!moved)
                w.left = py::str("its write failed, as logged above");
            if ((kept_bytes || !moved) && !w.left) return false;
        }
        if (!log_message(self, "_save_new_settings - Verdicta sound rewritten - Path: %S - File: %S - Level: %S",
                         play_path.get(), file_name.get(), sounds_level) ||
            (w.left && !log_left(self, "_save_new_settings", play_path.get(), w.left.get())))
            return false;
        w = Look();
    }
    return ExtraOptionsApp::old_sounds_level.set(self, sounds_level);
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
    // A save that waits for the keep folder's lock has stored it already.
    Ref settings = ExtraOptionsApp::settings_obj.get(self);
    Ref stored = settings ? call_self(settings.get(), "_get_sounds_level") : Ref();
    int stored_same = stored ? PyObject_RichCompareBool(stored.get(), sounds_level.get(), Py_EQ) : -1;
    Ref waiting = stored_same >= 0 ? ExtraOptionsApp::save_waiting.get(self) : Ref();
    if (!waiting) return false;
    if (!(stored_same > 0 && waiting.get() == Py_True) &&
        (!call_self(settings.get(), "_set_sounds_level", sounds_level.get()) || !call_self(settings.get(), "_save")))
        return false;
    return rewrite_sounds(self, sounds_level.get());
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

bool save_waiting_sounds(PyObject* self) {
    Ref settings = ExtraOptionsApp::settings_obj.get(self);
    Ref stored = settings ? call_self(settings.get(), "_get_sounds_level") : Ref();
    return stored && rewrite_sounds(self, stored.get());
}

}  // namespace vd::app::options
