// The keep folder of the parent app's original sounds and its manifest; see
// originals.h for what is kept and how a file is told apart.
#include "app/options/originals.h"
#include "app/module/module_names.h"

#include "app/module/classes.h"
#include "app/options/extra_options_app.h"
#include "codec/wav_codec.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace vd::app::options::originals {

using py::Ref;

namespace {

constexpr long kManifestFormat = 2;
// About 16 KB, a whole number of samples of every width (1, 2, 3, 4 and 8 bytes).
constexpr size_t kChunk = 24 * 682;
// A generation is a folder named by 1 to 9 digits, so its number and the next
// one are a long in either bitness.
constexpr long kMaxGeneration = 999999999;
// Chances a sound gets when the name chosen for its new original is taken
// each time by another host before this one can have it.
constexpr int kChoices = 8;
// Looked up for every sound kept or stamped.
const py::Name kLink{"link"}, kRemove{"remove"}, kStat{"stat"};
// How long a frame waits for the keep folder's lock, in seconds.
constexpr double kLockWait = 0.004;

Ref folder(PyObject* self) {
    Ref dir = ExtraOptionsApp::originals_dir_path.get(self);
    if (dir && !PyUnicode_Check(dir.get())) {
        PyErr_SetString(PyExc_TypeError, "originals_dir_path must be a str");
        return {};
    }
    return dir;
}

Ref in_folder(PyObject* self, PyObject* file_name) {
    Ref dir = folder(self);
    return dir ? Ref::steal(PyUnicode_FromFormat("%U/%U", dir.get(), file_name)) : Ref();
}

// manifest.json, and the copy of it that a lost or damaged one is read from.
constexpr const char* kManifests[] = {"manifest.json", "manifest.backup.json"};

Ref manifest_path(PyObject* self, int which = 0) {
    Ref name = py::str(kManifests[which]);
    return name ? in_folder(self, name.get()) : Ref();
}

// mkdir when missing: 1 when made (a new name in its parent, to be synced), 0
// when there, 2 when something other than a folder is in the way, -1 with an
// exception set.
enum { kFolderThere = 0, kFolderMade = 1, kInTheWay = 2 };
int make_folder(PyObject* dir) {
    int is_dir = py::os_path_test("isdir", dir);
    if (is_dir != 0) return is_dir > 0 ? kFolderThere : -1;
    if (py::call_global(names::os, "mkdir", dir)) return kFolderMade;
    return py::clear_error_if("FileExistsError") ? kInTheWay : -1;
}

// The manifest's record of one sound, or nullptr (borrowed; no exception) when none.
PyObject* entry_of(PyObject* sounds, PyObject* name) {
    PyObject* entry = PyDict_GetItem(sounds, name);
    return entry && PyDict_Check(entry) ? entry : nullptr;
}

// entry[key] when it is a str, else nullptr (borrowed; no exception).
PyObject* text_field(PyObject* entry, const char* key) {
    PyObject* field = entry ? PyDict_GetItemString(entry, key) : nullptr;
    return field && PyUnicode_Check(field) ? field : nullptr;
}

Ref new_entry(PyObject* file, PyObject* data_digest) {
    return Ref::steal(Py_BuildValue("{s:O,s:O}", "file", file, "sha256", data_digest));
}

// How a parent file relates to one kept original.
// kAtLevel: its scaling at the level asked for; kOriginal: at the full level, the kept bytes themselves.
enum Match { kOther = 0, kOurs = 1, kAtLevel = 2, kOriginal = 3 };

// How a file compares with what a write of the app leaves: kWhole, the bytes
// themselves; kCut, a start of them, or, at their full size, a start of them
// and zeros after it (NTFS reads a file past its valid data as zeros, as XFS
// and ext4 in writeback mode can after a power loss); kUnlike.
enum Likeness { kUnlike, kCut, kWhole };

bool only_zeros(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

// Where part first differs from expected, both of `size` bytes; size when nowhere.
size_t first_difference(const uint8_t* expected, const uint8_t* part, size_t size) {
    if (std::memcmp(expected, part, size) == 0) return size;
    size_t at = 0;
    while (expected[at] == part[at]) ++at;
    return at;
}

// Compares file[offset, offset + size) with the same stretch of what the app
// writes (`expected`), of whole_size bytes: false once that settles it, with
// the answer in `likeness`.
bool settled(const uint8_t* expected, const uint8_t* file, size_t file_size, size_t whole_size, size_t offset,
             size_t size, Likeness& likeness) {
    const size_t same = first_difference(expected, file + offset, size);
    if (same == size) return false;
    const size_t from = offset + same;
    likeness = file_size == whole_size && only_zeros(file + from, file_size - from) ? kCut : kUnlike;
    return true;
}

Likeness like_bytes(const uint8_t* whole, size_t whole_size, const uint8_t* file, size_t file_size) {
    if (file_size > whole_size) return kUnlike;
    Likeness likeness = kUnlike;
    if (settled(whole, file, file_size, whole_size, 0, file_size, likeness)) return likeness;
    return file_size == whole_size ? kWhole : kCut;
}

// How file compares with `in` as the app scales it at `level`.
Likeness like_scaled(const wav::Image& in, const uint8_t* file, size_t file_size, long level) {
    const size_t whole_size = wav::output_size(in);
    if (file_size > whole_size) return kUnlike;
    // A header that keeps the fmt chunk as read has no fixed size.
    const size_t header_size = wav::header_size(in);
    std::vector<uint8_t> header(header_size);
    wav::write_header(in, header.data());
    Likeness likeness = kUnlike;
    if (settled(header.data(), file, file_size, whole_size, 0, std::min(file_size, header_size), likeness))
        return likeness;
    const size_t count = file_size > header_size ? file_size - header_size : 0;
    const double factor = wav::factor_of_level(level);
    uint8_t buffer[kChunk];
    // Chunk by chunk, so that another level is given up after its first chunk.
    for (size_t offset = 0; offset < count; offset += kChunk) {
        const size_t length = std::min(kChunk, in.frames_size - offset);
        wav::scale_samples(in.frames + offset, buffer, length, in.format.sample_width, factor, in.format.encoding);
        if (settled(buffer, file + header_size, file_size - header_size, whole_size - header_size, offset,
                    std::min(length, count - offset), likeness))
            return likeness;
    }
    return file_size == whole_size ? kWhole : kCut;
}

Match match(const uint8_t* kept, size_t kept_size, const uint8_t* file, size_t file_size, long level) {
    if (file_size == 0) return kOurs;
    if (Likeness as_kept = like_bytes(kept, kept_size, file, file_size))
        return as_kept == kWhole && level == wav::kLevelMax ? kOriginal : kOurs;
    wav::Image image;
    std::string why;
    // What cannot be parsed the app never scales: only the original itself is ours.
    if (!wav::parse(kept, kept_size, image, why)) return kOther;
    // At full level only the kept bytes themselves will do: the app writes them back as they are.
    if (Likeness at_level = like_scaled(image, file, file_size, level))
        return at_level == kWhole && level != wav::kLevelMax ? kAtLevel : kOurs;
    for (long other = wav::kLevelMin; other <= wav::kLevelMax; ++other)
        if (other != level && like_scaled(image, file, file_size, other)) return kOurs;
    return kOther;
}

// The match of `file` against `kept`, or -1 with an exception set.
int classify(PyObject* kept, PyObject* file, long level) {
    char *kept_data, *file_data;
    Py_ssize_t kept_size, file_size;
    if (PyBytes_AsStringAndSize(kept, &kept_data, &kept_size) < 0 ||
        PyBytes_AsStringAndSize(file, &file_data, &file_size) < 0)
        return -1;
    auto run = [&] {
        return match(reinterpret_cast<const uint8_t*>(kept_data), static_cast<size_t>(kept_size),
                     reinterpret_cast<const uint8_t*>(file_data), static_cast<size_t>(file_size), level);
    };
    // Both are immutable bytes, held by the caller.
    Match result = kOther;
    py::without_lock_if_long(static_cast<size_t>(kept_size), [&] { result = run(); });
    return result;
}

// The record of sounds in one of the manifests; None when there is no such file.
Ref read_manifest(PyObject* self, int which) {
    Ref path = manifest_path(self, which);
    if (!path || !py::no_special_file(path.get())) return {};
    int exists = py::os_path_test("isfile", path.get());
    if (exists <= 0) return exists == 0 ? py::none() : Ref();
    Ref raw = py::read_file(path.get(), "rb");
    char* data;
    Py_ssize_t size;
    if (!raw || PyBytes_AsStringAndSize(raw.get(), &data, &size) < 0) return {};
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(data, size, "strict"));
    if (!text) return {};
    Ref json = py::import("json");
    Ref document = py::call_method(json, "loads", text.get());
    if (!document) return {};
    PyObject* sounds = PyDict_Check(document.get()) ? PyDict_GetItemString(document.get(), "sounds") : nullptr;
    if (!sounds || !PyDict_Check(sounds)) {
        PyErr_Format(PyExc_ValueError, "%U holds no record of sounds", path.get());
        return {};
    }
    PyObject* format = PyDict_GetItemString(document.get(), "format");
    Ref one = py::integer(1);
    int first_format = one && format ? PyObject_RichCompareBool(format, one.get(), Py_EQ) : 0;
    if (!one || first_format < 0) return {};
    if (!first_format) return Ref::borrow(sounds);
    // The first format kept every original under its own name, with its digest as "original".
    Ref converted = Ref::steal(PyDict_New());
    if (!converted) return {};
    PyObject *name, *entry;
    Py_ssize_t position = 0;
    while (PyDict_Next(sounds, &position, &name, &entry)) {
        PyObject* original = PyDict_Check(entry) ? text_field(entry, "original") : nullptr;
        if (!original || !PyUnicode_Check(name)) continue;
        Ref record = new_entry(name, original);
        if (!record || PyDict_SetItem(converted.get(), name, record.get()) < 0) return {};
    }
    return converted;
}

bool persist(PyObject* self, PyObject* sounds) {
    Ref document = Ref::steal(Py_BuildValue("{s:l,s:O}", "format", kManifestFormat, "sounds", sounds));
    Ref json = document ? py::import("json") : Ref();
    // An interpreter without json gets no manifest: the kept files, synced by
    // now, are the whole record, and a later start rebuilds it from them.
    if (document && !json && PyErr_ExceptionMatches(PyExc_ImportError)) return py::log_exception_to_host();
    Ref dumps = py::attr(json, "dumps");
    Ref args = dumps ? Ref::steal(PyTuple_Pack(1, document.get())) : Ref();
    if (!args) return false;
    // No indent: only then does json encode in C, where indented text takes a
    // Python loop over every record, about half of a small set's commit.
    Ref text = py::call_with_keywords(dumps.get(), args.get(), {{"sort_keys", Py_True}});
    // Both whole, each in turn: a crash leaves at least one of them as it was or as it is to be.
    for (int which = 0; which < 2; ++which) {
        Ref path = text ? manifest_path(self, which) : Ref();
        if (!path || !py::write_file_atomically(path.get(), "w", text.get())) return false;
    }
    return true;
}

// Appends (generation, relative path) to kept[key].
bool add_kept(PyObject* kept, PyObject* key, long generation, PyObject* relative) {
    PyObject* files = PyDict_GetItem(kept, key);  // borrowed
    Ref owned;
    if (!files) {
        owned = Ref::steal(PyList_New(0));
        if (!owned || PyDict_SetItem(kept, key, owned.get()) < 0) return false;
        files = owned.get();
    }
    Ref item = Ref::steal(Py_BuildValue("(lO)", generation, relative));
    return item && PyList_Append(files, item.get()) == 0;
}

// Every name of `dir`, or an empty list when it is no folder.
Ref names_in(PyObject* dir) {
    int is_dir = py::os_path_test("isdir", dir);
    if (is_dir <= 0) return is_dir == 0 ? Ref::steal(PyList_New(0)) : Ref();
    return py::call_global(names::os, "listdir", dir);
}

// The generation a name of the keep folder stands for: 1 to 9 ASCII digits
// (str.isdecimal would also let other scripts' digits in, and int() takes
// them), else 0. -1 with an exception set.
long generation_named(PyObject* name) {
    Ref utf8 = Ref::steal(PyUnicode_AsUTF8String(name));
    // A name the file system gave as undecodable bytes (surrogate escapes) holds no digits only.
    if (!utf8) return py::clear_error_if("UnicodeEncodeError") ? 0 : -1;
    char* text;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(utf8.get(), &text, &size) < 0) return -1;
    if (size < 1 || size > 9) return 0;
    long generation = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        generation = generation * 10 + (text[i] - '0');
    }
    return generation;
}

// The app's own files in the keep folder, which hold no kept sound.
int own_file(PyObject* name) {
    Ref temporary = py::str(".tmp");
    if (!temporary) return -1;
    Py_ssize_t is_temporary = PyUnicode_Tailmatch(name, temporary.get(), 0, PY_SSIZE_T_MAX, 1);
    if (is_temporary != 0) return is_temporary > 0 ? 1 : -1;
    for (const char* manifest : kManifests)
        if (PyUnicode_CompareWithASCIIString(name, manifest) == 0) return 1;
    return PyUnicode_CompareWithASCIIString(name, ".lock") == 0;
}

// Gives `data` the new name `path` only where no file has it: 1 when done, 0
// when the name is taken, -1 with an exception set. The bytes are on the disk
// under a temporary name first, so the kept name never holds part of them.
int place_new(PyObject* path, PyObject* data) {
    Ref temporary = py::temporary_name(path);
    if (!temporary || !py::write_file_durably(temporary.get(), "wb", data)) return -1;
    int placed = -1;
    if (py::call_global(names::os, kLink, temporary.get(), path)) {
        placed = 1;
    } else if (py::clear_error_if("FileExistsError")) {
        placed = 0;
    } else if (py::clear_error_if("OSError") || py::clear_error_if("AttributeError")) {
        // No hard links here (FAT, exFAT): the name is first created exclusively,
        // and only that file of this write's own is then replaced.
        Ref os = py::global(names::os);
        Ref flags = Ref::steal(Py_BuildValue("l", 0L));
        for (const char* flag : {"O_WRONLY", "O_CREAT", "O_EXCL", "O_BINARY"}) {
            Ref value = flags ? py::attr(os, flag) : Ref();
            if (!value && flags && std::strcmp(flag, "O_BINARY") == 0 && py::clear_error_if("AttributeError")) continue;
            flags = value ? Ref::steal(PyNumber_Or(flags.get(), value.get())) : Ref();
        }
        Ref fd = flags ? py::call_method(os, "open", path, flags.get()) : Ref();
        if (fd) {
            placed = py::call_method(os, "close", fd.get()) && py::call_method(os, "replace", temporary.get(), path)
                         ? 1
                         : -1;
            // The empty file is this write's own: a failure leaves none under the kept name.
            if (placed < 0) py::then_cleanup(false, [&] { return bool(py::call_global(names::os, "remove", path)); });
        } else if (flags && py::clear_error_if("FileExistsError")) {
            placed = 0;
        }
    }
    // After a link the temporary name is a second name of the kept file; after
    // a failure it holds a copy no one needs.
    bool cleaned = py::then_cleanup(placed >= 0, [&] {
        if (py::call_global(names::os, kRemove, temporary.get())) return true;
        return py::clear_error_if("FileNotFoundError");  // removed, or never made
    });
    return cleaned ? placed : -1;
}

// The app object's set of what was logged once.
Ref logged_keys(PyObject* self) {
    Ref logged = ExtraOptionsApp::originals_logged.get(self);
    if (logged && !PySet_Check(logged.get())) {
        PyErr_SetString(PyExc_TypeError, "originals_logged must be a set");
        return {};
    }
    return logged;
}

}  // namespace

bool log_once(PyObject* self, const char* key, const char* format, ...) {
    Ref logged = logged_keys(self);
    Ref name = logged ? py::str(key) : Ref();
    int known = name ? PySet_Contains(logged.get(), name.get()) : -1;
    if (known != 0) return known > 0;
    va_list args;
    va_start(args, format);
    Ref text = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    return text && PySet_Add(logged.get(), name.get()) == 0 && call_self(self, "_ac_log", text.get());
}

bool forget_logged(PyObject* self, const char* key) {
    Ref logged = logged_keys(self);
    Ref name = logged ? py::str(key) : Ref();
    return name && PySet_Discard(logged.get(), name.get()) >= 0;
}

int folds_case(PyObject* folder) {
    Ref os = py::global(names::os);
    Ref os_name = py::attr(os, "name");
    if (!os_name) return -1;
    if (PyUnicode_Check(os_name.get()) && PyUnicode_CompareWithASCIIString(os_name.get(), "nt") == 0) return 1;
    Ref parent = py::dirname(folder);
    Ref own = parent ? py::call_method(py::attr(os, "path"), "basename", folder) : Ref();
    Ref other = py::call_method(own, "swapcase");
    if (!other) return -1;
    int same_text = PyObject_RichCompareBool(own.get(), other.get(), Py_EQ);
    if (same_text != 0) return same_text > 0 ? 0 : -1;  // no letter with a case: nothing to tell
    Ref other_path = Ref::steal(PyUnicode_FromFormat("%U/%U", parent.get(), other.get()));
    int there = other_path ? py::os_path_test("isdir", other_path.get()) : -1;
    if (there <= 0) return there;
    Ref same = py::call_method(py::attr(os, "path"), "samefile", folder, other_path.get());
    return same ? PyObject_IsTrue(same.get()) : -1;
}

Ref stamp(PyObject* path) {
    Ref status = py::call_global(names::os, kStat, path);
    if (!status) return py::clear_error_if("FileNotFoundError") ? py::none() : Ref();
    return stamp_of(status.get());
}

Ref stamp_of(PyObject* status) {
    static const py::Name names[6] = {py::Name("st_size"), py::Name("st_mtime_ns"), py::Name("st_ctime_ns"),
                                      py::Name("st_ino"),  py::Name("st_dev"),      py::Name("st_nlink")};
    Ref fields[6];
    for (int i = 0; i < 6; ++i)
        if (!(fields[i] = py::attr(status, names[i]))) return {};
    return Ref::steal(PyTuple_Pack(6, fields[0].get(), fields[1].get(), fields[2].get(), fields[3].get(),
                                   fields[4].get(), fields[5].get()));
}

KeepLock::~KeepLock() {
    if (!fd_) return;
    // Letting go cannot fail in a way that matters: closing the file ends the lock in any case.
    py::ErrorScope pending;
    if (unlock_) {
        PyObject* function = PyTuple_GetItem(unlock_.get(), 0);  // borrowed
        Ref done = Ref::steal(PyObject_Call(function, PyTuple_GetItem(unlock_.get(), 1), nullptr));
        if (!done) PyErr_Clear();
    }
    if (!py::call_global(names::os, "close", fd_.get())) PyErr_Clear();
}

int KeepLock::take() {
    Ref dir = folder(self_);
    Ref app_dir = dir ? py::dirname(dir.get()) : Ref();
    if (!app_dir) return -1;
    Ref path = Ref::steal(PyUnicode_FromFormat("%U/.lock", dir.get()));
    int made = path ? make_folder(dir.get()) : -1;
    if (made == kInTheWay) PyErr_Format(PyExc_OSError, "%U is not a folder", dir.get());
    // The keep folder's name survives a power loss before anything is kept in it.
    if (made == kFolderMade && !py::fsync_folder(app_dir.get())) made = -1;
    Ref os = made == kFolderThere || made == kFolderMade ? py::global(names::os) : Ref();
    Ref fd;
    if (os) {
        Ref flags = py::number(PyNumber_Or, py::attr(os, "O_RDWR"), py::attr(os, "O_CREAT"));
        fd = flags ? py::call_method(os, "open", path.get(), flags.get()) : Ref();
        if (!fd && py::clear_error_if("PermissionError")) {  // a folder that may not be written may yet be locked
            Ref read_only = py::attr(os, "O_RDONLY");
            fd = read_only ? py::call_method(os, "open", path.get(), read_only.get()) : Ref();
        }
    }
    fd_ = fd;  // closed when the object goes, held or not
    // The lock's call and its arguments, and the call that lets it go.
    Ref lock, args, release;
    if (fd) {
        Ref fcntl = Ref::steal(PyImport_ImportModule("fcntl"));
        if (fcntl) {
            Ref how = py::number(PyNumber_Or, py::attr(fcntl, "LOCK_EX"), py::attr(fcntl, "LOCK_NB"));
            Ref function = how ? py::attr(fcntl, "flock") : Ref();
            Ref unlock_how = function ? py::attr(fcntl, "LOCK_UN") : Ref();
            Ref unlock_args = unlock_how ? Ref::steal(PyTuple_Pack(2, fd.get(), unlock_how.get())) : Ref();
            release = unlock_args ? Ref::steal(PyTuple_Pack(2, function.get(), unlock_args.get())) : Ref();
            args = release ? Ref::steal(PyTuple_Pack(2, fd.get(), how.get())) : Ref();
            if (args) lock = function;
        } else if (py::clear_error_if("ImportError")) {
            Ref msvcrt = py::import("msvcrt");
            Ref function = py::attr(msvcrt, "locking");
            Ref how = function ? py::attr(msvcrt, "LK_NBLCK") : Ref();
            Ref unlock_how = how ? py::attr(msvcrt, "LK_UNLCK") : Ref();
            Ref one = unlock_how ? py::integer(1) : Ref();
            Ref unlock_args = one ? Ref::steal(PyTuple_Pack(3, fd.get(), unlock_how.get(), one.get())) : Ref();
            release = unlock_args ? Ref::steal(PyTuple_Pack(2, function.get(), unlock_args.get())) : Ref();
            args = release ? Ref::steal(PyTuple_Pack(3, fd.get(), how.get(), one.get())) : Ref();
            if (args) lock = function;
        }
    }
    // Each try that finds the lock held waits a little, within the frame's share.
    Ref time = lock ? py::import("time") : Ref();
    Ref start = py::call_method(time, "monotonic");
    Ref pause = start ? py::floating(kLockWait / 8) : Ref();
    while (pause) {
        Ref locked = Ref::steal(PyObject_Call(lock.get(), args.get(), nullptr));
        if (locked) {
            unlock_ = release;
            return forget_logged(self_, "lock busy") && forget_logged(self_, "lock missing") ? 1 : -1;
        }
        int busy = py::pending_error_is("BlockingIOError");
        if (busy == 0) busy = py::pending_error_is("PermissionError");  // msvcrt's word for it
        if (busy < 0) return -1;
        if (!busy) break;
        PyErr_Clear();
        Ref now = py::call_method(time, "monotonic");
        double waited = now ? PyFloat_AsDouble(now.get()) - PyFloat_AsDouble(start.get()) : 0;
        if (!now || PyErr_Occurred()) return -1;
        if (waited >= kLockWait)
            return log_once(self_, "lock busy",
                            "acUpdate - Kept originals in use by another host - Path: %U - the work waits for a "
                            "later frame",
                            path.get())
                       ? 0
                       : -1;
        if (!py::call_method(time, "sleep", pause.get())) return -1;
    }
    // No lock to be had here (the folder cannot be made or written, the file
    // system has no locks): the work goes on as it would alone.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "no lock");
    if (py::pending_error_is("OSError") <= 0) return -1;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref error_type = Ref::steal(type), error = Ref::steal(value), error_tb = Ref::steal(tb);
    Ref text = error ? Ref::steal(PyObject_Str(error.get())) : py::str("");
    return text && log_once(self_, "lock missing",
                            "acUpdate - Kept originals without a lock - Path: %U - %U", path.get(), text.get())
               ? 1
               : -1;
}

// The keep folder's files by sound: originals/<name> is generation 1,
// originals/<n>/<name> generation n for n from 2 to kMaxGeneration. Only names
// found here are ever read, so the manifest cannot point outside the folder.
// Any other name is ignored and logged once.
bool Keeper::scan() {
    Ref kept_files = Ref::steal(PyDict_New());
    Ref dir = folder(self_);
    Ref names = dir && kept_files ? names_in(dir.get()) : Ref();
    Ref iter = names ? Ref::steal(PyObject_GetIter(names.get())) : Ref();
    if (!iter) return false;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(name.get())) continue;
        int own = own_file(name.get());
        if (own != 0) {
            if (own < 0) return false;
            continue;
        }
        Ref path = Ref::steal(PyUnicode_FromFormat("%U/%U", dir.get(), name.get()));
        long generation = path ? generation_named(name.get()) : -1;
        int is_dir = generation >= 0 ? py::os_path_test("isdir", path.get()) : -1;
        if (is_dir < 0) return false;
        if (generation == 0 && !is_dir) {
            Ref name_key = key(name.get());
            if (!name_key || !add_kept(kept_files.get(), name_key.get(), 1, name.get())) return false;
            continue;
        }
        if (!is_dir || generation < 2) {
            Ref log_key = Ref::steal(PyUnicode_FromFormat("stray %R", name.get()));  // repr: no surrogates
            Ref log_key_text = log_key ? Ref::steal(PyUnicode_AsUTF8String(log_key.get())) : Ref();
            if (!log_key_text ||
                !log_once(self_, PyBytes_AsString(log_key_text.get()),
                          "acUpdate - Keep folder name ignored - Path: %U - a generation of kept originals is a "
                          "folder named by a number from 2 to %ld",
                          path.get(), kMaxGeneration))
                return false;
            continue;
        }
        Ref inner = names_in(path.get());
        Ref inner_iter = inner ? Ref::steal(PyObject_GetIter(inner.get())) : Ref();
        if (!inner_iter) return false;
        while (Ref file = Ref::steal(PyIter_Next(inner_iter.get()))) {
            if (!PyUnicode_Check(file.get())) continue;
            int inner_own = own_file(file.get());
            if (inner_own != 0) {
                if (inner_own < 0) return false;
                continue;
            }
            Ref relative = Ref::steal(PyUnicode_FromFormat("%U/%U", name.get(), file.get()));
            Ref file_key = relative ? key(file.get()) : Ref();
            if (!file_key || !add_kept(kept_files.get(), file_key.get(), generation, relative.get())) return false;
        }
        if (PyErr_Occurred()) return false;
    }
    if (PyErr_Occurred()) return false;
    // Newest first: with no manifest to say which is current, the newest one is.
    PyObject *name, *files;
    Py_ssize_t position = 0;
    while (PyDict_Next(kept_files.get(), &position, &name, &files))
        if (PyList_Sort(files) < 0 || PyList_Reverse(files) < 0) return false;
    kept_files_ = kept_files;  // only a whole scan: a partial one would hide kept names
    return true;
}

Ref Keeper::key(PyObject* name) { return fold_ ? py::call_method(name, "casefold") : Ref::borrow(name); }

int Keeper::same_name(PyObject* a, PyObject* b) {
    if (!fold_) return PyUnicode_Compare(a, b) == 0;
    Ref folded_a = key(a), folded_b = folded_a ? key(b) : Ref();
    return folded_b ? PyObject_RichCompareBool(folded_a.get(), folded_b.get(), Py_EQ) : -1;
}

// sounds_[name] = entry, in place of the sound's record under another case.
bool Keeper::record(PyObject* name, PyObject* name_key, PyObject* entry) {
    PyObject* known = PyDict_GetItem(names_.get(), name_key);  // borrowed
    if (known && PyUnicode_Compare(known, name) != 0 && PyDict_DelItem(sounds_.get(), known) < 0) return false;
    changed_ = true;
    return PyDict_SetItem(sounds_.get(), name, entry) == 0 && PyDict_SetItem(names_.get(), name_key, name) == 0;
}

bool Keeper::sync_later(PyObject* dir) {
    for (const Ref& known : to_sync_) {
        int same = PyObject_RichCompareBool(known.get(), dir, Py_EQ);
        if (same != 0) return same > 0;
    }
    to_sync_.push_back(Ref::borrow(dir));
    return true;
}

bool Keeper::take(PyObject* name, PyObject* current, PyObject* level, Taken& out) {
    out = Taken();
    out.original = Ref::borrow(current);
    long whole_level = PyLong_AsLong(level);
    if (whole_level == -1 && PyErr_Occurred()) return false;
    if (!sounds_ && !read_manifests()) return false;
    int settled = 0;
    for (int choice = 0; choice < kChoices && settled == 0; ++choice) {
        settled = choose(name, current, whole_level, out);
        if (settled == 0) kept_files_ = Ref();  // scanned again before the next choice
    }
    if (settled > 0) return true;
    if (settled == 0)
        PyErr_Format(PyExc_RuntimeError, "each name chosen for the new original of %U was taken by another host",
                     name);
    out = Taken();
    out.original = Ref::borrow(current);
    out.why = py::exception_summary();
    return out.why && py::log_exception_to_host();
}

// Read again at each session: another host may have written it since. This
// session's own copy reaches the app's record only once written. A manifest
// gone or damaged is read from its copy, and written again; with both gone, it
// is rebuilt from the kept files, and one line says so.
bool Keeper::read_manifests() {
    Ref sounds, why;
    for (int which = 0; which < 2 && (!sounds || sounds.get() == Py_None); ++which) {
        if (which == 1) changed_ = true;
        sounds = read_manifest(self_, which);
        if (!sounds) {
            Ref summary = py::exception_summary();
            if (!summary || !py::log_exception_to_host()) return false;
            if (!why) why = summary;
        } else if (sounds.get() == Py_None && !why) {
            why = py::str("it is missing");
            if (!why) return false;
        }
    }
    const bool rebuilt = !sounds || sounds.get() == Py_None;
    if (!rebuilt && why) {
        Ref path = manifest_path(self_);
        Ref copy = path ? manifest_path(self_, 1) : Ref();
        Ref line = copy ? Ref::steal(PyUnicode_FromFormat(
                              "acUpdate - Verdicta originals manifest restored from its copy - Path: %U - %U - Copy: %U",
                              path.get(), why.get(), copy.get()))
                        : Ref();
        if (!line || !py::call_method(self_, "_ac_log", line.get())) return false;
    }
    if (rebuilt) sounds = Ref::steal(PyDict_New());
    if (!sounds || !ExtraOptionsApp::originals_manifest.set(self_, sounds)) return false;
    sounds_ = Ref::steal(PyDict_Copy(sounds.get()));
    names_ = sounds_ ? Ref::steal(PyDict_New()) : Ref();
    if (!names_) return false;
    PyObject *known, *entry;
    Py_ssize_t position = 0;
    while (PyDict_Next(sounds_.get(), &position, &known, &entry)) {
        Ref known_key = PyUnicode_Check(known) ? key(known) : Ref::borrow(known);
        if (!known_key || PyDict_SetItem(names_.get(), known_key.get(), known) < 0) return false;
    }
    return !rebuilt || log_rebuilt(why.get());
}

// One line for a manifest rebuilt, once the kept files are known; a missing
// one with nothing kept is a first start, and says nothing.
bool Keeper::log_rebuilt(PyObject* why) {
    // A folder that cannot be listed is met again, and logged, with the first sound.
    if (!kept_files_ && !scan()) PyErr_Clear();
    // Only sounds count: the folder may hold other files a player put there.
    Ref suffix = py::str(".wav");
    if (!suffix) return false;
    Py_ssize_t found = 0;
    PyObject *name, *files;
    for (Py_ssize_t position = 0; kept_files_ && PyDict_Next(kept_files_.get(), &position, &name, &files);)
        if (PyUnicode_Check(name) && PyUnicode_Tailmatch(name, suffix.get(), 0, PY_SSIZE_T_MAX, 1) == 1)
            found += PyList_Size(files);
    int first_start = PyUnicode_CompareWithASCIIString(why, "it is missing") == 0;
    if (first_start && found == 0) return true;
    Ref path = manifest_path(self_);
    Ref line = path ? Ref::steal(PyUnicode_FromFormat(
                          "acUpdate - Verdicta originals manifest rebuilt from the kept files - Path: %U - %U - "
                          "Originals found: %zd",
                          path.get(), why, found))
                    : Ref();
    return line && py::call_method(self_, "_ac_log", line.get());
}

// The kept files of the sound `key` to try as its source: the manifest's
// current copy (current_file, may be null) first, then the others, newest first.
Ref Keeper::candidates(PyObject* key, PyObject* current_file) {
    PyObject* files = PyDict_GetItem(kept_files_.get(), key);  // borrowed; newest first
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return {};
    for (int pass = 0; files && pass < 2; ++pass)
        for (Py_ssize_t i = 0, n = PyList_Size(files); i < n; ++i) {
            PyObject* relative = PyTuple_GetItem(PyList_GetItem(files, i), 1);
            int is_current = current_file ? same_name(relative, current_file) : 0;
            if (is_current < 0) return {};
            if ((is_current > 0) == (pass == 0) && PyList_Append(found.get(), relative) < 0) return {};
        }
    return found;
}

// No kept file is the source of `current`: it may be kept as a new original
// unless the manifest's copy (current_copy, read and matching nothing, or
// empty when missing) is gone or damaged, when the file may be a scaling of it
// and is left alone. 0 to go on, current_digest set when it had to be worked
// out; -1 with an exception set, the reason where the file is left.
int Keeper::check_kept_copy(PyObject* name, PyObject* entry, PyObject* current_file, const Ref& current_copy,
                            PyObject* current, Ref& current_digest) {
    if (!current_file) return 0;
    PyObject* recorded = text_field(entry, "sha256");
    // With no digest on record, a kept copy at hand is taken as intact.
    Ref kept_digest = current_copy && recorded ? digest(current_copy.get()) : Ref();
    if (current_copy && recorded && !kept_digest) return -1;
    bool intact = current_copy && (!recorded || PyUnicode_Compare(kept_digest.get(), recorded) == 0);
    if (intact) return 0;
    current_digest = digest(current);
    if (!current_digest) return -1;
    if (recorded && PyUnicode_Compare(current_digest.get(), recorded) == 0) return 0;
    Ref kept_path = in_folder(self_, current_file);
    if (kept_path)
        PyErr_Format(PyExc_RuntimeError,
                     "the kept original %U is missing or damaged, and the parent's %U is neither it nor "
                     "its scaling: the file is left as it is",
                     kept_path.get(), name);
    return -1;
}

int Keeper::choose(PyObject* name, PyObject* current, long level, Taken& out) {
    if (!taken_) {
        taken_ = ExtraOptionsApp::originals_kept.get(self_);
        if (taken_ && !PyDict_Check(taken_.get())) {
            PyErr_SetString(PyExc_TypeError, "originals_kept must be a dict");
            taken_ = Ref();
        }
        if (!taken_) return -1;
    }
    if (!kept_files_ && !scan()) return -1;
    Ref name_key = key(name);
    if (!name_key) return -1;
    PyObject* manifest_name = PyDict_GetItem(names_.get(), name_key.get());  // borrowed
    PyObject* entry = manifest_name ? entry_of(sounds_.get(), manifest_name) : nullptr;
    PyObject* current_file = text_field(entry, "file");
    Ref tried = candidates(name_key.get(), current_file);
    if (!tried) return -1;

    Ref current_copy;  // the manifest's current copy, read and matching nothing
    for (Py_ssize_t i = 0, n = PyList_Size(tried.get()); i < n; ++i) {
        PyObject* relative = PyList_GetItem(tried.get(), i);
        Ref path = in_folder(self_, relative);
        int regular = path ? py::os_path_test("isfile", path.get()) : -1;
        if (regular <= 0) {
            if (regular < 0) return -1;
            continue;
        }
        Ref copy = py::read_file(path.get(), "rb");
        if (!copy) {
            if (!py::log_exception_to_host()) return -1;
            continue;
        }
        int found = classify(copy.get(), current, level);
        if (found < 0) return -1;
        int is_current = current_file ? same_name(relative, current_file) : 0;
        if (is_current < 0) return -1;
        if (found == kOther) {
            if (is_current) current_copy = copy;
            continue;
        }
        if (!is_current) {  // rebuilt, or back to an earlier original: the manifest learns which
            Ref copy_digest = digest(copy.get());
            Ref entry_made = copy_digest ? new_entry(relative, copy_digest.get()) : Ref();
            // Its name may come from a load that stopped before it synced the folder.
            Ref copy_dir = entry_made ? py::dirname(path.get()) : Ref();
            if (!copy_dir || !sync_later(copy_dir.get()) || !record(name, name_key.get(), entry_made.get()))
                return -1;
            out.recorded = false;
        }
        // The file is the original itself: one copy of the bytes serves as both.
        out.original = found == kOriginal ? Ref::borrow(current) : copy;
        out.kept = true;
        out.at_level = found != kOurs;
        return PyDict_SetItem(taken_.get(), name, out.original.get()) == 0 ? 1 : -1;
    }

    Ref current_digest;
    if (check_kept_copy(name, entry, current_file, current_copy, current, current_digest) < 0) return -1;
    out.at_level = level == wav::kLevelMax;
    return keep_new(name, name_key.get(), current, current_digest, out);
}

// The SHA-256 of a new original is worked out on a thread of this load's own
// while the load reads and keeps the other files; commit() waits for it
// before the manifest is written.
bool Keeper::digest_later(PyObject* entry, PyObject* data) {
    if (!digests_.add(data)) return false;
    awaiting_digest_.push_back({Ref::borrow(entry), Ref::borrow(data)});
    return true;
}

// `current` becomes the current original of `name`, under a name no file has:
// the next free generation's. Returns 0 when that name was taken by another
// host since the scan (which may have kept this very sound).
int Keeper::keep_new(PyObject* name, PyObject* name_key, PyObject* current, Ref current_digest, Taken& out) {
    PyObject* files = PyDict_GetItem(kept_files_.get(), name_key);  // borrowed; newest first
    long generation = 1;
    if (files && PyList_Size(files) > 0) {
        generation = PyLong_AsLong(PyTuple_GetItem(PyList_GetItem(files, 0), 0));
        if (generation == -1 && PyErr_Occurred()) return -1;
        ++generation;  // at most kMaxGeneration + 1: scan() counts no more digits
    }
    Ref dir = folder(self_);
    if (!dir) return -1;
    int made = kFolderThere;
    // Once there, the keep folder stays for the session: no look per new original.
    if (!folder_there_) {
        Ref app_dir = py::dirname(dir.get());
        made = app_dir ? make_folder(dir.get()) : -1;
        if (made == kInTheWay) PyErr_Format(PyExc_OSError, "%U is not a folder", dir.get());
        if (made < 0 || made == kInTheWay || (made == kFolderMade && !sync_later(app_dir.get()))) return -1;
        folder_there_ = true;
    }
    Ref relative, path, kept_dir;
    for (;; ++generation) {
        if (generation > kMaxGeneration) {
            PyErr_Format(PyExc_RuntimeError, "no generation is free in %U for the new original of %U", dir.get(),
                         name);
            return -1;
        }
        relative = generation == 1 ? Ref::borrow(name) : Ref::steal(PyUnicode_FromFormat("%ld/%U", generation, name));
        path = relative ? in_folder(self_, relative.get()) : Ref();
        kept_dir = !path ? Ref() : generation == 1 ? dir : py::dirname(path.get());
        if (!kept_dir) return -1;
        if (generation > 1) {
            made = make_folder(kept_dir.get());
            if (made == kInTheWay) continue;  // a file has the generation's name
            if (made < 0 || (made == kFolderMade && !sync_later(dir.get()))) return -1;
        }
        int placed = place_new(path.get(), current);
        if (placed > 0) break;
        if (placed < 0) return -1;
        int is_file = py::os_path_test("isfile", path.get());
        if (is_file != 0) return is_file > 0 ? 0 : -1;  // taken by a file: perhaps this sound's, kept by another host
        // A folder, say, in the way: the next generation.
    }
    if (!sync_later(kept_dir.get())) return -1;
    Ref entry = new_entry(relative.get(), current_digest ? current_digest.get() : Py_None);
    if (!entry || (!current_digest && !digest_later(entry.get(), current)) || !record(name, name_key, entry.get()) ||
        !add_kept(kept_files_.get(), name_key, generation, relative.get()))
        return -1;
    // Newest first again.
    files = PyDict_GetItem(kept_files_.get(), name_key);
    if (!files || PyList_Sort(files) < 0 || PyList_Reverse(files) < 0) return -1;
    out.original = Ref::borrow(current);
    out.kept = true;
    out.recorded = false;
    return PyDict_SetItem(taken_.get(), name, current) == 0 ? 1 : -1;
}

bool Keeper::commit() {
    const std::vector<std::string> hexes = digests_.finish();
    for (size_t i = 0; i < hexes.size() && i < awaiting_digest_.size(); ++i) {
        Ref hex = Ref::steal(PyUnicode_FromStringAndSize(hexes[i].data(), static_cast<Py_ssize_t>(hexes[i].size())));
        if (!hex || PyDict_SetItemString(awaiting_digest_[i].first.get(), "sha256", hex.get()) < 0) return false;
    }
    awaiting_digest_.clear();
    if (!changed_) return true;
    for (const Ref& dir : to_sync_)
        if (!py::fsync_folder(dir.get())) return false;
    to_sync_.clear();
    if (!persist(self_, sounds_.get()) || !ExtraOptionsApp::originals_manifest.set(self_, sounds_)) return false;
    changed_ = false;
    return true;
}

int is_kept(PyObject* self, PyObject* name, PyObject* orig_data) {
    Ref taken = ExtraOptionsApp::originals_kept.get(self);
    if (!taken) return -1;
    PyObject* original = PyDict_Check(taken.get()) ? PyDict_GetItem(taken.get(), name) : nullptr;
    return original == orig_data;
}

Ref not_kept_why(PyObject* self, PyObject* name) {
    Ref taken = ExtraOptionsApp::originals_kept.get(self);
    if (!taken) return {};
    PyObject* why = PyDict_Check(taken.get()) ? PyDict_GetItem(taken.get(), name) : nullptr;
    if (why && PyUnicode_Check(why)) return Ref::borrow(why);
    return py::str("its original was not kept at the load");
}

}  // namespace vd::app::options::originals
