// Interpreter services shared by both modules; see runtime.h for the contract.
#include "common/py/runtime.h"

#include <cstring>

namespace vd::py {

namespace {
PyObject* g_namespace = nullptr;  // strong; the module lives as long as the interpreter
}

void set_module_namespace(PyObject* dict) {
    // The new dict gains its reference before the old one is released, so setting the same dict
    // again cannot free it in between.
    Py_XINCREF(dict);
    Py_XDECREF(g_namespace);
    g_namespace = dict;
}

PyObject* module_namespace() { return g_namespace; }

Ref global(const char* name) {
    // PyDict_GetItemString gives a borrowed reference and swallows lookup errors, so each miss
    // ends as NameError. The caller gets its own reference, which stays valid if the global is
    // rebound meanwhile.
    PyObject* value = g_namespace ? PyDict_GetItemString(g_namespace, name) : nullptr;
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return {};
    }
    return Ref::borrow(value);
}

bool set_global(const char* name, PyObject* value) {
    return PyDict_SetItemString(g_namespace, name, value) == 0;
}

PyObject* Name::get() const {
    // A failed interning leaves object_ null, so the next call tries again. On success the Name
    // keeps the reference, and callers must not release what they get.
    if (!object_) object_ = PyUnicode_InternFromString(text_);
    return object_;
}

Ref global(const Name& name) {
    PyObject* key = name.get();
    if (!key) return {};
    PyObject* value = g_namespace ? PyDict_GetItemWithError(g_namespace, key) : nullptr;
    if (!value) {
        // The lookup returns null both for a missing key and for a failure. Only the first becomes
        // NameError; an error already set is passed up unchanged.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
        return {};
    }
    return Ref::borrow(value);
}

bool set_global(const Name& name, PyObject* value) {
    // There is no test for an unset namespace here, unlike in global(), so set_module_namespace
    // must have run first.
    PyObject* key = name.get();
    return key && PyDict_SetItem(g_namespace, key, value) == 0;
}

namespace {

// With no Python frame running, the interpreter's own builtins.
Ref builtin_named(PyObject* key, const char* text) {
    PyObject* value = key ? PyDict_GetItemWithError(PyEval_GetBuiltins(), key) : nullptr;
    if (value) return Ref::borrow(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", text);
    return {};
}

}  // namespace

Ref builtin(const char* name) {
    Ref key = str(name);
    return builtin_named(key.get(), name);
}

Ref builtin(const Name& name) { return builtin_named(name.get(), name.text()); }

// The two import calls differ in what they return for a dotted name:
// PyImport_ImportModule("os.path") gives the submodule, while the level call without a from-list
// would give the top package, os. Hence the test for a dot. Level 0 makes the import absolute.
Ref import(const char* module, const char* name) {
    // A top-level module that is already imported is found by the import's own
    // C path, which a from-list (PyImport_ImportModule passes one) sends
    // through Python-level code: that cost more than a small file's read.
    Ref m = Ref::steal(std::strchr(module, '.') ? PyImport_ImportModule(module)
                                                : PyImport_ImportModuleLevel(api_text(module), nullptr, nullptr,
                                                                             nullptr, 0));
    if (!m || !name) return m;
    Ref value = attr(m.get(), name);
    // Only a missing name turns into ImportError, as `from module import name` reports it; other
    // errors of the lookup pass up as they are.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    }
    return value;
}

Ref str(const char* text) { return Ref::steal(PyUnicode_FromString(text)); }
Ref integer(long value) { return Ref::steal(PyLong_FromLong(value)); }
Ref floating(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
Ref none() { return Ref::borrow(Py_None); }
Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref attr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }

Ref attr(PyObject* o, const Name& name) {
    PyObject* n = name.get();
    if (!n) return {};
    // What a plain module's lookup finds for a name that is no dunder of the
    // module type: its dict's item. Read there directly, it costs a third.
    const char* text = name.text();
    // The type must be exactly the module type, since a subclass may have its own attribute
    // lookup. Names starting with two underscores take the ordinary path because the type itself
    // may define them. So does a name the dict lacks, which lets PyObject_GetAttr find it
    // elsewhere or raise AttributeError.
    if (reinterpret_cast<PyObject*>(Py_TYPE(o)) == reinterpret_cast<PyObject*>(&PyModule_Type) &&
        !(text[0] == '_' && text[1] == '_')) {
        if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(o), n)) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
    }
    return Ref::steal(PyObject_GetAttr(o, n));
}

bool set_attr(PyObject* o, const char* name, PyObject* value) {
    return PyObject_SetAttrString(o, name, value) == 0;
}

PyObject* call_method_waiting(Ref&& owner, const char* name, Ref&& first, Ref&& second) {
    // The owner must not be empty: it is called on and released without a null check. An empty
    // `first` selects the call without arguments, whatever `second` holds, so a single argument
    // has to come as `first`.
    PyObject* o = owner.release();
    PyObject* a = first.release();
    PyObject* b = second.release();
    PyObject* result = !a   ? PyObject_CallMethod(o, api_text(name), nullptr)
                       : !b ? PyObject_CallMethod(o, api_text(name), api_text("O"), a)
                            : PyObject_CallMethod(o, api_text(name), api_text("OO"), a, b);
    Py_XDECREF(b);
    Py_XDECREF(a);
    Py_DECREF(o);
    return result;
}

Ref call_with_keywords(PyObject* callable, PyObject* args,
                       std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
    // PyObject_Call demands a tuple even when there are no positional arguments, so nullptr
    // becomes an empty one.
    Ref positional = args ? Ref::borrow(args) : Ref::steal(PyTuple_New(0));
    if (!positional) return {};
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return {};
    for (const auto& [name, value] : keywords)
        if (PyDict_SetItemString(kwargs.get(), name, value) < 0) return {};
    return Ref::steal(PyObject_Call(callable, positional.get(), kwargs.get()));
}

bool bind(PyObject* ns, const char* name, const Ref& value) {
    return value && PyDict_SetItemString(ns, name, value.get()) == 0;
}

bool bind_functions(PyObject* module, PyObject* ns, PyMethodDef* defs) {
    Ref module_name = attr(module, "__name__");
    if (!module_name) return false;
    // Each function object keeps a pointer to its PyMethodDef, so the table must outlive the
    // functions. The module is passed as their self, and its name becomes their __module__. A
    // failure stops the loop with the earlier functions already bound.
    for (PyMethodDef* def = defs; def->ml_name; ++def)
        if (!bind(ns, def->ml_name, Ref::steal(PyCFunction_NewEx(def, module, module_name.get())))) return false;
    return true;
}

int os_path_test(const char* fn, PyObject* path) {
    // `os` is looked up in the module namespace, not imported here, so the module must have bound
    // it. If any step of the chain fails, the empty Ref runs through to the -1.
    Ref result = call_method(attr(global("os"), "path"), fn, path);
    return result ? PyObject_IsTrue(result.get()) : -1;
}

Ref dirname(PyObject* path) { return call_method(attr(global("os"), "path"), "dirname", path); }

// The names the file helpers look up for every file.
const Name kOs{"os"}, kOpen{"open"}, kRead{"read"}, kWrite{"write"}, kFlush{"flush"}, kClose{"close"},
    kFileno{"fileno"}, kFsync{"fsync"}, kGetpid{"getpid"}, kReplace{"replace"}, kRemove{"remove"};

Ref open_file(PyObject* path, const char* mode) {
    Ref open = builtin(kOpen);
    if (!open) return {};
    Ref mode_text = str(mode);
    if (!mode_text) return {};
    return call(open.get(), path, mode_text.get());
}

bool close_file(PyObject* file, bool ok) {
    return then_cleanup(ok, [&] { return bool(call_method(file, kClose)); });
}

Ref read_file(PyObject* path, const char* mode) {
    Ref data;
    if (!with_open_file(path, mode, [&](PyObject* file) { return bool(data = call_method(file, kRead)); }))
        return {};
    return data;
}

bool write_file(PyObject* path, const char* mode, PyObject* data) {
    return with_open_file(path, mode, [&](PyObject* file) { return bool(call_method(file, kWrite, data)); });
}

bool write_file_durably(PyObject* path, const char* mode, PyObject* data) {
    return with_open_file(path, mode, [&](PyObject* file) {
        if (!call_method(file, kWrite, data) || !call_method(file, kFlush)) return false;
        Ref fileno = call_method(file, kFileno);
        return fileno && call_global(kOs, kFsync, fileno.get());
    });
}

bool fsync_folder(PyObject* folder) {
    Ref os = global("os");
    if (!os) return false;
    Ref directory_flag = attr(os.get(), "O_DIRECTORY");
    if (!directory_flag) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    Ref read_only = attr(os.get(), "O_RDONLY");
    // With O_DIRECTORY in the flags, the open fails if the path is not a folder. An error in any
    // of these three steps leaves fd empty, so there is nothing to close yet.
    Ref flags = read_only ? Ref::steal(PyNumber_Or(read_only.get(), directory_flag.get())) : Ref();
    Ref fd = flags ? call_method(os.get(), "open", folder, flags.get()) : Ref();
    if (!fd) return false;
    // The descriptor is closed in every case; a failed fsync stays the error reported.
    return then_cleanup(bool(call_method(os.get(), "fsync", fd.get())),
                        [&] { return bool(call_method(os.get(), "close", fd.get())); });
}

Ref temporary_name(PyObject* path) {
    if (!PyUnicode_Check(path)) {
        PyErr_SetString(PyExc_TypeError, "a path must be a str");
        return {};
    }
    // Every write holds the interpreter lock while it takes its number.
    static unsigned long count = 0;
    Ref pid = call_global(kOs, kGetpid);
    return pid ? Ref::steal(PyUnicode_FromFormat("%U.%S.%lu.tmp", path, pid.get(), ++count)) : Ref();
}

bool write_file_atomically(PyObject* path, const char* mode, PyObject* data, bool sync_folder) {
    Ref temporary = temporary_name(path);
    if (!temporary) return false;
    if (!write_file_durably(temporary.get(), mode, data) || !call_global(kOs, kReplace, temporary.get(), path)) {
        // A temporary file left behind would be met by the player, or kept
        // there by the next failure; that it may not exist is no error.
        return then_cleanup(false, [&] { return bool(call_global(kOs, kRemove, temporary.get())); });
    }
    if (!sync_folder) return true;
    Ref folder = dirname(path);
    if (!folder) return false;
    int empty = PyObject_Not(folder.get());
    if (empty < 0) return false;
    if (empty) folder = str(".");
    return folder && fsync_folder(folder.get());
}

bool rewrite_file_durably(PyObject* path, const char* mode, PyObject* data) {
    Ref status = call_global("os", "stat", path);
    if (!status) {
        // A file that is not there has no other names.
        if (!clear_error_if("FileNotFoundError")) return false;
        return write_file_durably(path, mode, data);
    }
    Ref links = attr(status, "st_nlink");
    Ref one = links ? integer(1) : Ref();
    // A link count of 1 gives 0 and the file is written in place; 2 gives 1, and path gets a new
    // file while the other name keeps the old bytes. A failure gives -1.
    int linked = one ? PyObject_RichCompareBool(links.get(), one.get(), Py_GT) : -1;
    if (linked < 0) return false;
    return linked ? write_file_atomically(path, mode, data) : write_file_durably(path, mode, data);
}

bool rewrite_file(PyObject* path, const char* mode, PyObject* data, bool linked) {
    return linked ? write_file_atomically(path, mode, data) : write_file(path, mode, data);
}

bool no_special_file(PyObject* path) {
    // Existence is asked only when the path is not a regular file. A regular file gives 1 and 0
    // and passes, a missing path 0 and 0 and passes, a folder or FIFO 0 and 1 and fails.
    int regular = os_path_test("isfile", path);
    int exists = regular == 0 ? os_path_test("exists", path) : 0;
    if (regular < 0 || exists < 0) return false;
    if (!exists) return true;
    PyErr_Format(PyExc_OSError, "%S is not a regular file", path);
    return false;
}

bool log_exception_to_host() {
    PyObject *type, *value, *tb;
    // Fetching also clears the pending exception, which allows the calls below. It is not
    // restored: if a later step fails, that step's error is what remains set.
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return true;
    // A fetched value may not yet be an exception instance, and normalizing makes it one. This can
    // replace all three pointers, so the Refs take ownership only afterwards.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
    // Fetching hands the traceback over separately, so it is attached to the exception again
    // before formatting.
    if (trace && v && PyException_SetTraceback(v.get(), trace.get()) < 0) return false;

    Ref lines = call_global("traceback", "format_exception", t.get(), v ? v.get() : Py_None,
                            trace ? trace.get() : Py_None);
    if (!lines) return false;
    Ref empty = str("");
    if (!empty) return false;
    Ref text = Ref::steal(PyUnicode_Join(empty.get(), lines.get()));
    if (!text) return false;
    return bool(call_global("ac", "log", text.get()));
}

Ref exception_summary() {
    ErrorScope error;
    if (!error.type()) return str("");
    // Normalizing happens inside the scope, so the exception restored at the end is the normalized
    // one.
    error.normalize();
    Ref lines =
        call_global("traceback", "format_exception_only", error.type(), error.value() ? error.value() : Py_None);
    Ref empty = lines ? str("") : Ref();
    Ref joined = empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    // Splitting on runs of whitespace and joining with single blanks turns "ValueError: bad\n
    // value\n" into "ValueError: bad value".
    Ref words = call_method(joined, "split");
    Ref blank = words ? str(" ") : Ref();
    Ref text = blank ? Ref::steal(PyUnicode_Join(blank.get(), words.get())) : Ref();
    if (!text) {
        // The formatting error must be cleared before the attribute lookup below. Whatever that
        // lookup leaves set, the scope's destructor puts the original exception back.
        PyErr_Clear();
        text = attr(error.type(), "__name__");
    }
    return text;
}

int pending_error_is(const char* name) {
    ErrorScope error;
    Ref cls = builtin(name);
    if (!cls) {
        // Dropping the saved exception keeps the destructor from restoring it over the lookup's
        // error, which the -1 promises.
        error.drop();
        return -1;
    }
    // With nothing pending this is 0. Subclasses of the named class match too.
    return error.type() && PyErr_GivenExceptionMatches(error.type(), cls.get());
}

bool clear_error_if(const char* name) {
    // Both 0 and -1 end here with an exception possibly set, so false does not tell a different
    // exception from a failed lookup.
    if (pending_error_is(name) <= 0) return false;
    PyErr_Clear();
    return true;
}

Ref to_int(PyObject* x) { return Ref::steal(PyNumber_Long(x)); }

}  // namespace vd::py
