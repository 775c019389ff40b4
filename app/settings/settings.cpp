// The settings store: the sounds level in an INI file of the app's own folder,
// kept through the interpreter's configparser.
#include "app/module/module.h"
#include "app/module/module_names.h"
#include "codec/wav_codec.h"
#include "common/py/runtime.h"

#include <cstring>

namespace vd::app {
namespace {

using py::Ref;

using S = Settings;

constexpr const char* kSection = "Penalty_System";
constexpr const char* kKey = "sounds_level";

Ref new_parser() {
    Ref parser_class = py::attr(py::global(names::configparser), "ConfigParser");
    if (!parser_class) return {};
    Ref prefixes = Ref::steal(Py_BuildValue("(ss)", "#", ";"));
    if (!prefixes) return {};
    return py::call_with_keywords(parser_class.get(), nullptr, {{"inline_comment_prefixes", prefixes.get()}});
}

Ref parsed(PyObject* text) {
    Ref parser = new_parser();
    if (!parser || !py::call_method(parser.get(), "read_string", text)) return {};
    return parser;
}

// Notepad begins a file it saves as UTF-8 with a byte-order mark: such a file
// is read as the UTF-8 it is, without the mark. Any other file is read as
// open() reads text, with the system's encoding.
Ref read_text(PyObject* path) {
    Ref raw = py::read_file(path, "rb");
    char* data;
    Py_ssize_t size;
    if (!raw || PyBytes_AsStringAndSize(raw.get(), &data, &size) < 0) return {};
    if (size < 3 || std::memcmp(data, "\xEF\xBB\xBF", 3) != 0) return py::read_file(path, "r");
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(data + 3, size - 3, "strict"));
    // The line ends open() would have translated.
    Ref crlf = text ? py::str("\r\n") : Ref(), cr = crlf ? py::str("\r") : Ref(), lf = cr ? py::str("\n") : Ref();
    Ref one_end = lf ? py::call_method(text.get(), "replace", crlf.get(), lf.get()) : Ref();
    return py::call_method(one_end, "replace", cr.get(), lf.get());
}

// The file's text is of use only when it parses, holds a section and every
// value interpolates: anything else would fail at every save, or give a level
// nobody wrote. The parse names the file, for the log line.
bool usable(PyObject* text, PyObject* file_path) {
    Ref parser = new_parser();
    if (!parser || !py::call_method(parser.get(), "read_string", text, file_path)) return false;
    Ref sections = py::call_method(parser.get(), "sections");
    Ref iter = sections ? Ref::steal(PyObject_GetIter(sections.get())) : Ref();
    if (!iter) return false;
    bool any = false;
    while (Ref section = Ref::steal(PyIter_Next(iter.get()))) {
        any = true;
        Ref items = py::call_method(parser.get(), "items", section.get());
        if (!items) return false;
    }
    if (PyErr_Occurred()) return false;
    if (!any) PyErr_SetString(PyExc_ValueError, "it holds no section");
    return any;
}

// A file that cannot be used does not stop the app: it starts from nothing, at
// full level, and the first save keeps the file aside before writing its own.
bool note_unreadable(PyObject* self, PyObject* file_path) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    Ref why = py::exception_summary();
    if (!why) return false;
    PyErr_Clear();
    Ref max = why ? py::global(names::SOUNDS_LEVEL_MAX) : Ref();
    Ref line = max ? Ref::steal(PyUnicode_FromFormat(
                         "__init__ - Settings file not read - Path: %U - %U - Level: %S until a save, which keeps "
                         "this file as settings.unreadable beside the new one",
                         file_path, why.get(), max.get()))
                   : Ref();
    return line && S::unreadable.set(self, why) && py::call_method(self, "_ac_log", line.get());
}

int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"app_name", nullptr};
    PyObject* app_name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Settings", const_cast<char**>(kwlist), &app_name)) return -1;

    Ref dir_path = Ref::steal(PyUnicode_FromFormat("apps/python/%S/settings", app_name));
    if (!dir_path || !S::dir_path.set(self, dir_path)) return -1;
    Ref file_path = Ref::steal(PyUnicode_FromFormat("%U/settings", dir_path.get()));
    if (!file_path || !S::file_path.set(self, file_path)) return -1;

    Ref text = py::str("");
    if (!text || !S::unreadable.set(self, Py_None)) return -1;
    int is_dir = py::os_path_test("isdir", dir_path.get());
    if (is_dir < 0) return -1;
    if (is_dir) {
        int is_file = py::os_path_test("isfile", file_path.get());
        if (is_file < 0) return -1;
        if (is_file) {
            Ref read = read_text(file_path.get());
            if (read && usable(read.get(), file_path.get()))
                text = read;
            else if (!note_unreadable(self, file_path.get()))
                return -1;
        }
    }

    Ref config = parsed(text.get());
    if (!config || !S::config.set(self, config)) return -1;
    Ref config_orig = parsed(text.get());
    if (!config_orig || !S::config_orig.set(self, config_orig)) return -1;
    return 0;
}

// The stored level clamped to the module's bounds, looked up on every call.
Ref stored_level(PyObject* self) {
    Ref config = S::config.get(self);
    Ref section, key;
    if (!config || !(section = py::str(kSection)) || !(key = py::str(kKey))) return {};
    Ref level = py::call_method(config.get(), "getint", section.get(), key.get());
    if (!level) return {};
    for (auto [bound, op] : {std::pair{&names::SOUNDS_LEVEL_MIN, Py_LT}, std::pair{&names::SOUNDS_LEVEL_MAX, Py_GT}}) {
        Ref limit = py::global(*bound);
        if (!limit) return {};
        int beyond = PyObject_RichCompareBool(level.get(), limit.get(), op);
        if (beyond < 0) return {};
        if (beyond) return limit;
    }
    return level;
}

PyObject* get_sounds_level(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!py::no_arguments(args, kwargs, ":_get_sounds_level")) return nullptr;
    Ref level = stored_level(self);
    if (level) return level.release();
    // No usable value: full loudness, without a word.
    PyErr_Clear();
    Ref max = py::global(names::SOUNDS_LEVEL_MAX);
    if (!max) {
        PyErr_Clear();
        max = py::integer(wav::kLevelMax);
    }
    return max.release();
}

PyObject* set_sounds_level(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"sounds_level", nullptr};
    PyObject* sounds_level;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_set_sounds_level", const_cast<char**>(kwlist), &sounds_level))
        return nullptr;
    Ref config = S::config.get(self);
    Ref section, key;
    if (!config || !(section = py::str(kSection)) || !(key = py::str(kKey))) return nullptr;
    Ref has = py::call_method(config.get(), "has_section", section.get());
    if (!has) return nullptr;
    int present = PyObject_IsTrue(has.get());
    if (present < 0) return nullptr;
    if (!present && !py::call_method(config.get(), "add_section", section.get())) return nullptr;
    Ref whole = py::to_int(sounds_level);
    if (!whole) return nullptr;
    Ref text = Ref::steal(PyObject_Str(whole.get()));
    if (!text || !py::call_method(config.get(), "set", section.get(), key.get(), text.get())) return nullptr;
    Py_RETURN_NONE;
}

// Every section and key the file held when loaded goes back into the working
// copy, without overwriting what the working copy already has.
bool merge_loaded(PyObject* config, PyObject* config_orig) {
    Ref sections = py::call_method(config_orig, "sections");
    Ref section_iter = sections ? Ref::steal(PyObject_GetIter(sections.get())) : Ref();
    if (!section_iter) return false;
    while (Ref section = Ref::steal(PyIter_Next(section_iter.get()))) {
        Ref has = py::call_method(config, "has_section", section.get());
        if (!has) return false;
        int present = PyObject_IsTrue(has.get());
        if (present < 0 || (!present && !py::call_method(config, "add_section", section.get()))) return false;
        Ref items = py::call_method(config_orig, "items", section.get());
        Ref item_iter = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
        if (!item_iter) return false;
        while (Ref item = Ref::steal(PyIter_Next(item_iter.get()))) {
            PyObject *key, *value;
            if (!PyArg_ParseTuple(item.get(), "OO", &key, &value)) return false;
            Ref has_option = py::call_method(config, "has_option", section.get(), key);
            if (!has_option) return false;
            int option_present = PyObject_IsTrue(has_option.get());
            if (option_present < 0 || (!option_present && !py::call_method(config, "set", section.get(), key, value)))
                return false;
        }
        if (PyErr_Occurred()) return false;
    }
    return !PyErr_Occurred();
}

// The file the construction could not read goes aside, once, replacing an
// earlier one set aside: what the player typed stays for them to look at.
bool set_aside_unreadable(PyObject* self, PyObject* dir_path, PyObject* file_path) {
    Ref why = S::unreadable.get(self);
    if (!why || why.get() == Py_None) return bool(why);
    int present = py::os_path_test("lexists", file_path);
    if (present < 0) return false;
    Ref aside = Ref::steal(PyUnicode_FromFormat("%U/settings.unreadable", dir_path));
    if (!aside || (present && !py::call_global(names::os, "replace", file_path, aside.get()))) return false;
    return S::unreadable.set(self, Py_None);
}

bool write_config(PyObject* self) {
    Ref config = S::config.get(self);
    if (!config) return false;
    Ref config_orig = S::config_orig.get(self);
    if (!config_orig || !merge_loaded(config.get(), config_orig.get())) return false;
    Ref dir_path = S::dir_path.get(self);
    if (!dir_path) return false;
    int is_dir = py::os_path_test("isdir", dir_path.get());
    if (is_dir < 0 || (!is_dir && !py::call_global(names::os, "mkdir", dir_path.get()))) return false;

    // The whole text first, then one replacing write: a crash never leaves a
    // torn settings file, which would keep the app from starting.
    Ref io = py::import("io");
    Ref buffer = py::call_method(io, "StringIO");
    if (!buffer || !py::call_method(config.get(), "write", buffer.get())) return false;
    Ref text = py::call_method(buffer.get(), "getvalue");
    if (!text) return false;
    Ref file_path = S::file_path.get(self);
    return file_path && set_aside_unreadable(self, dir_path.get(), file_path.get()) &&
           py::write_file_atomically(file_path.get(), "w", text.get());
}

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!py::no_arguments(args, kwargs, ":_save")) return nullptr;
    if (!py::guard(write_config(self))) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

const py::ClassDef& settings_class() {
    static PyMethodDef methods[] = {
        {"_get_sounds_level", py::as_cfunction(get_sounds_level), METH_VARARGS | METH_KEYWORDS,
         "The stored sounds level, SOUNDS_LEVEL_MIN to SOUNDS_LEVEL_MAX; the maximum when the file gives no "
         "usable value."},
        {"_set_sounds_level", py::as_cfunction(set_sounds_level), METH_VARARGS | METH_KEYWORDS,
         "Set the sounds level in the working copy (cut to a whole number)."},
        {"_save", py::as_cfunction(save), METH_VARARGS | METH_KEYWORDS,
         "Write the settings file; failures go to the host log."},
        class_ac_log_method(),
        class_ac_console_method(),
        {nullptr, nullptr, 0, nullptr},
    };
    static const py::ClassDef def =
        S::def("vd_extra_option_app.Settings", methods, init, "The settings store of the app: the sounds level.");
    return def;
}

}  // namespace vd::app
