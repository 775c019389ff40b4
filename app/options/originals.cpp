// The keep folder of the parent app's original sounds and its manifest; see
// originals.h for what is kept and how a file is told apart.
#include "app/options/originals.h"

#include "app/frame/classes.h"
#include "app/options/digests.h"
#include "codec/wav_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vd::app::options::originals {

using py::Ref;

namespace {

constexpr long kManifestFormat = 2;
// About 16 KB, a whole number of samples of every width (1, 2, 3, 4 and 8 bytes).
constexpr size_t kChunk = 24 * 682;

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

Ref manifest_path(PyObject* self) {
    Ref name = py::str("manifest.json");
    return name ? in_folder(self, name.get()) : Ref();
}

// mkdir when missing; a new folder is a new name in its parent, to be synced.
int make_folder(PyObject* dir) {
    int is_dir = py::os_path_test("isdir", dir);
    if (is_dir != 0) return is_dir > 0 ? 0 : -1;
    return py::call_global("os", "mkdir", dir) ? 1 : -1;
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
// kAtLevel: its scaling at the level asked for; kOriginal: at level 10, the kept bytes themselves.
enum Match { kOther = 0, kOurs = 1, kAtLevel = 2, kOriginal = 3 };

bool is_prefix(const uint8_t* whole, size_t whole_size, const uint8_t* part, size_t part_size) {
    return part_size <= whole_size && std::memcmp(whole, part, part_size) == 0;
}

// Whether part is the start (or the whole) of `in` as the app scales it at `level`.
bool is_prefix_of_scaled(const wav::Image& in, const uint8_t* part, size_t part_size, long level) {
    if (part_size > wav::output_size(in)) return false;
    // A header that keeps the fmt chunk as read has no fixed size.
    const size_t header_size = wav::header_size(in);
    std::vector<uint8_t> header(header_size);
    wav::write_header(in, header.data());
    if (std::memcmp(header.data(), part, std::min(part_size, header_size)) != 0) return false;
    if (part_size <= header_size) return true;
    const uint8_t* frames = part + header_size;
    const size_t count = part_size - header_size;
    const double factor = static_cast<double>(level) / 10.0;
    uint8_t buffer[kChunk];
    // Chunk by chunk, so that another level is given up after its first chunk.
    for (size_t offset = 0; offset < count; offset += kChunk) {
        const size_t length = std::min(kChunk, in.frames_size - offset);
        wav::scale_samples(in.frames + offset, buffer, length, in.format.sample_width, factor, in.format.encoding);
        if (std::memcmp(buffer, frames + offset, std::min(length, count - offset)) != 0) return false;
    }
    return true;
}

Match match(const uint8_t* kept, size_t kept_size, const uint8_t* file, size_t file_size, long level) {
    if (file_size == 0) return kOurs;
    if (is_prefix(kept, kept_size, file, file_size))
        return file_size == kept_size && level == 10 ? kOriginal : kOurs;
    wav::Image image;
    std::string why;
    // What cannot be parsed the app never scales: only the original itself is ours.
    if (!wav::parse(kept, kept_size, image, why)) return kOther;
    // At full level only the kept bytes themselves will do: the app writes them back as they are.
    if (is_prefix_of_scaled(image, file, file_size, level))
        return file_size == wav::output_size(image) && level != 10 ? kAtLevel : kOurs;
    for (long other = 0; other <= 10; ++other)
        if (other != level && is_prefix_of_scaled(image, file, file_size, other)) return kOurs;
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

Ref read_manifest(PyObject* self) {
    Ref path = manifest_path(self);
    if (!path || !py::no_special_file(path.get())) return {};
    int exists = py::os_path_test("isfile", path.get());
    if (exists <= 0) return exists == 0 ? Ref::steal(PyDict_New()) : Ref();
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
    Ref indent = args ? py::integer(1) : Ref();
    if (!indent) return false;
    Ref text = py::call_with_keywords(dumps.get(), args.get(), {{"sort_keys", Py_True}, {"indent", indent.get()}});
    Ref path = text ? manifest_path(self) : Ref();
    return path && py::write_file_atomically(path.get(), "w", text.get());
}

// Appends (generation, relative path) to kept[name].
bool add_kept(PyObject* kept, PyObject* name, long generation, PyObject* relative) {
    PyObject* files = PyDict_GetItem(kept, name);  // borrowed
    Ref owned;
    if (!files) {
        owned = Ref::steal(PyList_New(0));
        if (!owned || PyDict_SetItem(kept, name, owned.get()) < 0) return false;
        files = owned.get();
    }
    Ref item = Ref::steal(Py_BuildValue("(lO)", generation, relative));
    return item && PyList_Append(files, item.get()) == 0;
}

// Every name of `dir`, or an empty list when it is no folder.
Ref names_in(PyObject* dir) {
    int is_dir = py::os_path_test("isdir", dir);
    if (is_dir <= 0) return is_dir == 0 ? Ref::steal(PyList_New(0)) : Ref();
    return py::call_global("os", "listdir", dir);
}

}  // namespace

Ref manifest(PyObject* self, Ref* rebuilt) {
    Ref sounds = ExtraOptionsApp::originals_manifest.get(self);
    if (!sounds || sounds.get() != Py_None) return sounds;
    Ref path = manifest_path(self);
    int present = path ? py::os_path_test("lexists", path.get()) : -1;
    if (present < 0) return {};
    sounds = read_manifest(self);
    if (!sounds) {
        Ref why = py::exception_summary();
        if (!why || !py::log_exception_to_host()) return {};
        if (rebuilt) *rebuilt = why;
        sounds = Ref::steal(PyDict_New());
    } else if (!present && rebuilt) {
        *rebuilt = py::str("it is missing");
        if (!*rebuilt) return {};
    }
    if (!sounds || !ExtraOptionsApp::originals_manifest.set(self, sounds)) return {};
    return sounds;
}

// The keep folder's files by sound: originals/<name> is generation 1,
// originals/<n>/<name> generation n. Only names found here are ever read, so
// the manifest cannot point outside the folder.
bool Keeper::scan() {
    Ref kept_files = Ref::steal(PyDict_New());
    Ref dir = folder(self_);
    Ref names = dir && kept_files ? names_in(dir.get()) : Ref();
    Ref iter = names ? Ref::steal(PyObject_GetIter(names.get())) : Ref();
    if (!iter) return false;
    while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
        if (!PyUnicode_Check(name.get())) continue;
        Ref path = Ref::steal(PyUnicode_FromFormat("%U/%U", dir.get(), name.get()));
        Ref decimal = path ? py::call_method(name.get(), "isdecimal") : Ref();
        int numbered = decimal ? PyObject_IsTrue(decimal.get()) : -1;
        if (numbered > 0) numbered = py::os_path_test("isdir", path.get());
        if (numbered < 0) return false;
        if (!numbered) {
            if (!add_kept(kept_files.get(), name.get(), 1, name.get())) return false;
            continue;
        }
        Ref number = py::to_int(name.get());
        long generation = number ? PyLong_AsLong(number.get()) : -1;
        if (generation == -1 && PyErr_Occurred()) return false;
        if (generation < 2) continue;
        Ref inner = names_in(path.get());
        Ref inner_iter = inner ? Ref::steal(PyObject_GetIter(inner.get())) : Ref();
        if (!inner_iter) return false;
        while (Ref file = Ref::steal(PyIter_Next(inner_iter.get()))) {
            if (!PyUnicode_Check(file.get())) continue;
            Ref relative = Ref::steal(PyUnicode_FromFormat("%U/%U", name.get(), file.get()));
            if (!relative || !add_kept(kept_files.get(), file.get(), generation, relative.get())) return false;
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
    if (!sounds_) {
        // This load's own copy: its changes reach the app's record only once written.
        Ref rebuilt;
        Ref shared = manifest(self_, &rebuilt);
        sounds_ = shared ? Ref::steal(PyDict_Copy(shared.get())) : Ref();
        if (!sounds_ || (rebuilt && !log_rebuilt(rebuilt.get()))) return false;
    }
    if (choose(name, current, whole_level, out)) return true;
    out = Taken();
    out.original = Ref::borrow(current);
    out.why = py::exception_summary();
    return out.why && py::log_exception_to_host();
}

// One line for a manifest read afresh, once the kept files are known; a
// missing one with nothing kept is a first start, and says nothing.
bool Keeper::log_rebuilt(PyObject* why) {
    // A folder that cannot be listed is met again, and logged, with the first sound.
    if (!kept_files_ && !scan()) PyErr_Clear();
    // The folder holds the manifest too, and maybe a crash's temporary files: only sounds count.
    Ref suffix = py::str(".wav");
    if (!suffix) return false;
    Py_ssize_t found = 0;
    PyObject *name, *files;
    for (Py_ssize_t position = 0; kept_files_ && PyDict_Next(kept_files_.get(), &position, &name, &files);)
        if (PyUnicode_Check(name) && PyUnicode_Tailmatch(name, suffix.get(), 0, PY_SSIZE_T_MAX, 1) == 1)
            found += PyList_Size(files);
    Ref missing = py::str("it is missing");
    int first_start = missing ? PyObject_RichCompareBool(why, missing.get(), Py_EQ) : -1;
    if (first_start < 0) return false;
    if (first_start && found == 0) return true;
    Ref path = manifest_path(self_);
    Ref line = path ? Ref::steal(PyUnicode_FromFormat(
                          "acUpdate - Verdicta originals manifest rebuilt from the kept files - Path: %U - %U - "
                          "Originals found: %zd",
                          path.get(), why, found))
                    : Ref();
    return line && py::call_method(self_, "_ac_log", line.get());
}

bool Keeper::choose(PyObject* name, PyObject* current, long level, Taken& out) {
    if (!taken_) {
        taken_ = ExtraOptionsApp::originals_kept.get(self_);
        if (taken_ && !PyDict_Check(taken_.get())) {
            PyErr_SetString(PyExc_TypeError, "originals_kept must be a dict");
            taken_ = Ref();
        }
        if (!taken_) return false;
    }
    if (!kept_files_ && !scan()) return false;
    PyObject* entry = entry_of(sounds_.get(), name);
    PyObject* current_file = text_field(entry, "file");
    PyObject* files = PyDict_GetItem(kept_files_.get(), name);  // borrowed; newest first
    Ref candidates = Ref::steal(PyList_New(0));
    if (!candidates) return false;
    // The manifest's current copy first, then the others, newest first.
    for (int pass = 0; files && pass < 2; ++pass)
        for (Py_ssize_t i = 0, n = PyList_Size(files); i < n; ++i) {
            PyObject* relative = PyTuple_GetItem(PyList_GetItem(files, i), 1);
            bool is_current = current_file && PyUnicode_Compare(relative, current_file) == 0;
            if (is_current == (pass == 0) && PyList_Append(candidates.get(), relative) < 0) return false;
        }

    Ref current_copy;  // the manifest's current copy, read and matching nothing
    for (Py_ssize_t i = 0, n = PyList_Size(candidates.get()); i < n; ++i) {
        PyObject* relative = PyList_GetItem(candidates.get(), i);
        Ref path = in_folder(self_, relative);
        int regular = path ? py::os_path_test("isfile", path.get()) : -1;
        if (regular <= 0) {
            if (regular < 0) return false;
            continue;
        }
        Ref copy = py::read_file(path.get(), "rb");
        if (!copy) {
            if (!py::log_exception_to_host()) return false;
            continue;
        }
        int found = classify(copy.get(), current, level);
        if (found < 0) return false;
        bool is_current = current_file && PyUnicode_Compare(relative, current_file) == 0;
        if (found == kOther) {
            if (is_current) current_copy = copy;
            continue;
        }
        if (!is_current) {  // rebuilt, or back to an earlier original: the manifest learns which
            Ref copy_digest = digest(copy.get());
            Ref record = copy_digest ? new_entry(relative, copy_digest.get()) : Ref();
            // Its name may come from a load that stopped before it synced the folder.
            Ref copy_dir = record ? py::dirname(path.get()) : Ref();
            if (!copy_dir || !sync_later(copy_dir.get()) || PyDict_SetItem(sounds_.get(), name, record.get()) < 0)
                return false;
            changed_ = true;
            out.recorded = false;
        }
        // The file is the original itself: one copy of the bytes serves as both.
        out.original = found == kOriginal ? Ref::borrow(current) : copy;
        out.kept = true;
        out.at_level = found != kOurs;
        return PyDict_SetItem(taken_.get(), name, out.original.get()) == 0;
    }

    // No kept file is its source: a new original, unless the manifest's copy is
    // gone or damaged, when the file may be a scaling of it and is left alone.
    Ref current_digest;
    if (current_file) {
        PyObject* recorded = text_field(entry, "sha256");
        // With no digest on record, a kept copy at hand is taken as intact.
        Ref kept_digest = current_copy && recorded ? digest(current_copy.get()) : Ref();
        if (current_copy && recorded && !kept_digest) return false;
        bool intact = current_copy && (!recorded || PyUnicode_Compare(kept_digest.get(), recorded) == 0);
        if (!intact) {
            current_digest = digest(current);
            if (!current_digest) return false;
            if (!recorded || PyUnicode_Compare(current_digest.get(), recorded) != 0) {
                Ref kept_path = in_folder(self_, current_file);
                if (kept_path)
                    PyErr_Format(PyExc_RuntimeError,
                                 "the kept original %U is missing or damaged, and the parent's %U is neither it nor "
                                 "its scaling: the file is left as it is",
                                 kept_path.get(), name);
                return false;
            }
        }
    }
    out.at_level = level == 10;
    return keep_new(name, current, current_digest, out);
}

// The SHA-256 of a new original is worked out on a thread of this load's own
// while the load reads and keeps the other files; commit() waits for it
// before the manifest is written.
bool Keeper::digest_later(PyObject* entry, PyObject* data) {
    if (!digests_.add(data)) return false;
    awaiting_digest_.push_back({Ref::borrow(entry), Ref::borrow(data)});
    return true;
}

// `current` becomes the current original of `name`, under a name of its own:
// the next generation's, so that no kept file is ever written over.
bool Keeper::keep_new(PyObject* name, PyObject* current, Ref current_digest, Taken& out) {
    PyObject* files = PyDict_GetItem(kept_files_.get(), name);  // borrowed; newest first
    long generation = 1;
    if (files && PyList_Size(files) > 0) {
        generation = PyLong_AsLong(PyTuple_GetItem(PyList_GetItem(files, 0), 0));
        if (generation == -1 && PyErr_Occurred()) return false;
        ++generation;
    }
    Ref dir = folder(self_);
    Ref app_dir = dir ? py::dirname(dir.get()) : Ref();
    int made = app_dir ? make_folder(dir.get()) : -1;
    if (made < 0 || (made && !sync_later(app_dir.get()))) return false;
    Ref relative = generation == 1 ? Ref::borrow(name) : Ref::steal(PyUnicode_FromFormat("%ld/%U", generation, name));
    Ref path = relative ? in_folder(self_, relative.get()) : Ref();
    Ref kept_dir = path ? py::dirname(path.get()) : Ref();
    if (!kept_dir) return false;
    if (generation > 1) {
        made = make_folder(kept_dir.get());
        if (made < 0 || (made && !sync_later(dir.get()))) return false;
    }
    if (!py::write_file_atomically(path.get(), "wb", current, false) || !sync_later(kept_dir.get())) return false;
    Ref record = new_entry(relative.get(), current_digest ? current_digest.get() : Py_None);
    if (!record || (!current_digest && !digest_later(record.get(), current)) ||
        PyDict_SetItem(sounds_.get(), name, record.get()) < 0 ||
        !add_kept(kept_files_.get(), name, generation, relative.get()))
        return false;
    // Newest first again.
    files = PyDict_GetItem(kept_files_.get(), name);
    if (!files || PyList_Sort(files) < 0 || PyList_Reverse(files) < 0) return false;
    changed_ = true;
    out.original = Ref::borrow(current);
    out.kept = true;
    out.recorded = false;
    return PyDict_SetItem(taken_.get(), name, current) == 0;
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
