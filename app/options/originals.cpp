// The keep folder of the parent app's original sounds and its manifest; see
// originals.h for what is kept and how a file is told apart.
#include "app/options/originals.h"

namespace vd::app::options::originals {

using py::Ref;

namespace {

constexpr long kManifestFormat = 1;

Ref folder(PyObject* self) {
    Ref dir = py::attr(self, "originals_dir_path");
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

bool ensure_folder(PyObject* self) {
    Ref dir = folder(self);
    if (!dir) return false;
    int is_dir = py::os_path_test("isdir", dir.get());
    return is_dir > 0 || (is_dir == 0 && py::call_global("os", "mkdir", dir.get()));
}

Ref digest(PyObject* data) {
    Ref hashlib = py::import("hashlib");
    Ref hash = hashlib ? py::call_method(hashlib.get(), "sha256", data) : Ref();
    return hash ? py::call_method(hash.get(), "hexdigest") : Ref();
}

// The manifest's record of one sound, or nullptr (borrowed; no exception) when none.
PyObject* entry_of(PyObject* sounds, PyObject* name) {
    PyObject* entry = PyDict_GetItem(sounds, name);
    return entry && PyDict_Check(entry) ? entry : nullptr;
}

// entry[key] == value, for str digests; a missing key or None matches nothing.
bool field_is(PyObject* entry, const char* key, PyObject* value) {
    PyObject* field = PyDict_GetItemString(entry, key);
    return field && PyUnicode_Check(field) && PyUnicode_Compare(field, value) == 0;
}

bool has_field(PyObject* entry, const char* key) {
    PyObject* field = PyDict_GetItemString(entry, key);
    return field && field != Py_None;
}

Ref read_manifest(PyObject* self) {
    Ref path = manifest_path(self);
    if (!path) return {};
    int exists = py::os_path_test("isfile", path.get());
    if (exists <= 0) return exists == 0 ? Ref::steal(PyDict_New()) : Ref();
    Ref text = py::read_file(path.get(), "r");
    Ref json = py::import("json");
    Ref document = text && json ? py::call_method(json.get(), "loads", text.get()) : Ref();
    if (!document) return {};
    PyObject* sounds = PyDict_Check(document.get()) ? PyDict_GetItemString(document.get(), "sounds") : nullptr;
    if (!sounds || !PyDict_Check(sounds)) {
        PyErr_Format(PyExc_ValueError, "%U holds no record of sounds", path.get());
        return {};
    }
    return Ref::borrow(sounds);
}

bool persist(PyObject* self) {
    Ref sounds = manifest(self);
    if (!sounds || !ensure_folder(self)) return false;
    Ref document = Ref::steal(Py_BuildValue("{s:l,s:O}", "format", kManifestFormat, "sounds", sounds.get()));
    Ref json = py::import("json");
    Ref dumps = json ? py::attr(json.get(), "dumps") : Ref();
    Ref args = document ? Ref::steal(PyTuple_Pack(1, document.get())) : Ref();
    Ref indent = py::integer(1);
    if (!dumps || !args || !indent) return false;
    Ref text = py::call_with_keywords(dumps.get(), args.get(), {{"sort_keys", Py_True}, {"indent", indent.get()}});
    Ref path = manifest_path(self);
    return text && path && py::write_file_atomically(path.get(), "w", text.get());
}

Ref new_entry(PyObject* original) {
    return Ref::steal(Py_BuildValue("{s:O,s:O,s:O}", "original", original, "written", Py_None, "pending", Py_None));
}

// `data` becomes the kept original of `name`: the copy first, then its record.
bool keep(PyObject* self, PyObject* sounds, PyObject* name, PyObject* data, PyObject* data_digest) {
    Ref path = in_folder(self, name);
    Ref entry = new_entry(data_digest);
    return path && entry && ensure_folder(self) && py::write_file_atomically(path.get(), "wb", data) &&
           PyDict_SetItem(sounds, name, entry.get()) == 0 && persist(self);
}

// The kept copy of `name` when it is intact, else an empty Ref and an exception.
Ref kept_copy(PyObject* self, PyObject* name, PyObject* entry) {
    Ref path = in_folder(self, name);
    Ref data = path ? py::read_file(path.get(), "rb") : Ref();
    Ref data_digest = data ? digest(data.get()) : Ref();
    if (!data_digest) return {};
    if (!field_is(entry, "original", data_digest.get())) {
        PyErr_Format(PyExc_RuntimeError, "the kept original %U is damaged", path.get());
        return {};
    }
    return data;
}

bool choose_source(PyObject* self, PyObject* name, PyObject* current, Source& out) {
    Ref sounds = manifest(self);
    Ref current_digest = digest(current);
    if (!sounds || !current_digest) return false;
    PyObject* entry = entry_of(sounds.get(), name);
    if (entry) {
        bool untouched = field_is(entry, "original", current_digest.get());
        bool ours = field_is(entry, "written", current_digest.get()) || has_field(entry, "pending");
        if (untouched || ours) {
            Ref copy = kept_copy(self, name, entry);
            if (copy) {
                out.data = copy;
                out.kept = true;
                return true;
            }
            // An untouched original is still at hand: keep it again.
            if (!untouched) return false;
            PyErr_Clear();
        }
    }
    // First met, or changed behind the app's back: what the file holds now is the original.
    if (!keep(self, sounds.get(), name, current, current_digest.get())) return false;
    out.kept = true;
    return true;
}

}  // namespace

Ref manifest(PyObject* self) {
    Ref sounds = py::attr(self, "originals_manifest");
    if (!sounds || sounds.get() != Py_None) return sounds;
    sounds = read_manifest(self);
    if (!sounds) {
        if (!py::log_exception_to_host()) return {};
        sounds = Ref::steal(PyDict_New());
    }
    if (!sounds || !py::set_attr(self, "originals_manifest", sounds)) return {};
    return sounds;
}

bool source_of(PyObject* self, PyObject* name, PyObject* current, Source& out) {
    out.data = Ref::borrow(current);
    out.kept = false;
    if (choose_source(self, name, current, out)) return true;
    out.data = Ref::borrow(current);
    out.kept = false;
    return py::log_exception_to_host();
}

int is_kept(PyObject* self, PyObject* name, PyObject* orig_data) {
    Ref sounds = manifest(self);
    Ref data_digest = sounds ? digest(orig_data) : Ref();
    if (!data_digest) return -1;
    PyObject* entry = entry_of(sounds.get(), name);
    return entry && field_is(entry, "original", data_digest.get());
}

bool mark_pending(PyObject* self, std::vector<Write>& writes) {
    Ref sounds = manifest(self);
    if (!sounds) return false;
    for (Write& write : writes) {
        write.digest = digest(write.data.get());
        PyObject* entry = write.digest ? entry_of(sounds.get(), write.name.get()) : nullptr;
        if (!write.digest) return false;
        if (!entry) {
            PyErr_Format(PyExc_RuntimeError, "no kept original of %U", write.name.get());
            return false;
        }
        if (PyDict_SetItemString(entry, "pending", write.digest.get()) < 0) return false;
    }
    return writes.empty() || persist(self);
}

bool mark_written(PyObject* self, const std::vector<Write>& completed) {
    Ref sounds = manifest(self);
    if (!sounds) return false;
    for (const Write& write : completed) {
        PyObject* entry = entry_of(sounds.get(), write.name.get());
        if (!entry || !write.digest) continue;
        if (PyDict_SetItemString(entry, "written", write.digest.get()) < 0 ||
            PyDict_SetItemString(entry, "pending", Py_None) < 0)
            return false;
    }
    return completed.empty() || persist(self);
}

}  // namespace vd::app::options::originals
