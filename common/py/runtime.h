// The few interpreter services both modules use: the module namespace, calls,
// attribute access, the interpreter's own file and path functions, and the one
// guard that turns a caught exception into a traceback in the host log.
//
// Contract: a function returning a Ref returns an empty Ref with an exception
// set on failure; one returning bool returns false with an exception set; one
// returning int returns -1 with an exception set.
//
// The rule a reviewer checks: no call into the interpreter while an exception
// is set. Each result is checked before the next call (a chain of lookups stops
// at the first that fails), and an error that is to be logged or replaced is
// logged or cleared first. A release interpreter lets a violation pass by luck;
// the debug interpreter (python3.11-dbg, one pass of the test command) aborts.
//
// Error policies, one spelling each. Pass it up: the contract above, the
// default everywhere. Log and go on: `py::guard(ok)`, for the entry points
// whose failure the host must not see; the traceback goes to the host log and
// the call returns as if it had worked (a load or save that records why a file
// was left calls log_exception_to_host() itself, the reason in hand). Keep the
// first error: `then_cleanup(ok, cleanup)` and close_file(file, ok), where a
// failed step is followed by one that must run anyway and the earlier failure
// is the one reported. Clean up with the error set aside: `ErrorScope`, for a
// release or repair that runs while an error is pending and must neither see it
// nor replace it. The entry points that only log and go on:
//   Sound_File._set_new_play_data      the record keeps its old play data
//   Settings._save                     the old INI file stays
//   Extra_Options_App._create_new_sounds  the sound comes back unscaled
//   Extra_Options_App._sounds_level_changed, _change_sounds_level (its write)
//   Sound_Player._worker               a failed play; anything else ends it
//   _write_ac_log, _write_ac_console   a failed host call, logged with ac.log
#pragma once

#include "common/py/ref.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace vd::py {

// The namespace of the module this binary defines. Set once by its PyInit_.
void set_module_namespace(PyObject* dict);
PyObject* module_namespace();

// A name of the module namespace, looked up now. NameError when unbound,
// as for a global of a Python module.
Ref global(const char* name);
bool set_global(const char* name, PyObject* value);
// A name of the interpreter's builtins (open, ...), looked up now; NameError when unbound.
Ref builtin(const char* name);
// import name; `from module import name` when name is given.
Ref import(const char* module, const char* name = nullptr);

Ref str(const char* text);
Ref integer(long value);
Ref floating(double value);
Ref none();
Ref boolean(bool value);

// A name made into an interned str once per module, at its first use, for the
// lookups that run every frame.
class Name {
public:
    constexpr explicit Name(const char* text) noexcept : text_(text) {}
    // Borrowed; nullptr with an exception set when it cannot be made.
    PyObject* get() const;
    constexpr const char* text() const noexcept { return text_; }

private:
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

Ref global(const Name& name);
bool set_global(const Name& name, PyObject* value);
Ref builtin(const Name& name);

// The helpers below also take owning references, for calls that chain: an
// empty Ref (a failed step, its exception set) passes through, and nothing
// after it calls into the interpreter.
inline PyObject* as_object(PyObject* o) noexcept { return o; }
inline PyObject* as_object(const Ref& o) noexcept { return o.get(); }
inline bool present(PyObject*) noexcept { return true; }
inline bool present(const Ref& o) noexcept { return bool(o); }
template <class T>
bool present(const T&) noexcept {
    return true;
}
template <class T>
T as_object(T value) noexcept {
    return value;
}

Ref attr(PyObject* o, const char* name);
Ref attr(PyObject* o, const Name& name);
inline Ref attr(const Ref& o, const char* name) { return o ? attr(o.get(), name) : Ref(); }
inline Ref attr(const Ref& o, const Name& name) { return o ? attr(o.get(), name) : Ref(); }
bool set_attr(PyObject* o, const char* name, PyObject* value);
inline bool set_attr(PyObject* o, const char* name, const Ref& value) { return value && set_attr(o, name, value.get()); }

// a <op> b through the number protocol (PyNumber_Add, PyNumber_Multiply, ...).
inline Ref number(PyObject* (*op)(PyObject*, PyObject*), const Ref& a, const Ref& b) {
    return a && b ? Ref::steal(op(a.get(), b.get())) : Ref();
}

template <class... Args>
Ref call(PyObject* callable, const Args&... args) {
    if (!(present(args) && ...)) return {};
    return Ref::steal(PyObject_CallFunctionObjArgs(callable, as_object(args)..., nullptr));
}
template <class... Args>
Ref call(const Ref& callable, const Args&... args) {
    return callable ? call(callable.get(), args...) : Ref();
}
template <class... Args>
Ref call_method(PyObject* o, const char* name, const Args&... args) {
    if (!(present(args) && ...)) return {};
    return call(attr(o, name), args...);
}
// o.name(args...) as Python looks it up: the object's own, else its class's.
template <class... Args>
Ref call_method(PyObject* o, const Name& name, const Args&... args) {
    PyObject* n = name.get();
    if (!n || !(present(args) && ...)) return {};
    return Ref::steal(PyObject_CallMethodObjArgs(o, n, as_object(args)..., nullptr));
}
template <class N, class... Args>
Ref call_method(const Ref& o, const N& name, const Args&... args) {
    return o ? call_method(o.get(), name, args...) : Ref();
}
// A method of the module global `owner` (ac.log, os.listdir, ...), both looked
// up now; each of owner and name a C string or a Name.
template <class Owner, class N, class... Args>
Ref call_global(const Owner& owner, const N& name, const Args&... args) {
    return call_method(global(owner), name, args...);
}

// callable(*Py_BuildValue(format, args...)): format is that of the arguments'
// tuple, parentheses included ("(Oii)"), each O an object or a Ref.
template <class... Args>
Ref call_format(const Ref& callable, const char* format, const Args&... args) {
    if (!callable || !(present(args) && ...)) return {};
    Ref arguments = Ref::steal(Py_BuildValue(format, as_object(args)...));
    return arguments ? Ref::steal(PyObject_Call(callable.get(), arguments.get(), nullptr)) : Ref();
}

// owner.<name>(first, second), for a call that may wait with the interpreter
// lock released on a daemon thread: if the interpreter ends meanwhile, it
// unwinds the thread from inside the call without the lock, and nothing may be
// released then. So the references leave their Refs before the call and are
// released only once it returns. Empty first/second mean fewer arguments.
// Returns a new reference, or nullptr with an exception set.
PyObject* call_method_waiting(Ref&& owner, const char* name, Ref&& first = Ref(), Ref&& second = Ref());

// callable(*args, **keywords), args a tuple or nullptr for none.
Ref call_with_keywords(PyObject* callable, PyObject* args,
                       std::initializer_list<std::pair<const char*, PyObject*>> keywords);

// Binds name to value in a module namespace; false (with the exception of
// making value, if that failed) when value is empty.
bool bind(PyObject* ns, const char* name, const Ref& value);
// Binds each function of defs, a zero-terminated table, as a function of module.
bool bind_functions(PyObject* module, PyObject* ns, PyMethodDef* defs);

// os.path.<fn>(path) as a truth value: 1, 0, or -1 with an exception set.
int os_path_test(const char* fn, PyObject* path);
// os.path.dirname(path).
Ref dirname(PyObject* path);

// Plain C++ work on bytes the caller holds (immutable, touched by no Python
// code): with the interpreter lock released from kReleaseLockFrom bytes up;
// below that, handing the lock over costs more than it frees.
constexpr std::size_t kReleaseLockFrom = 256 * 1024;
template <class Work>
void without_lock_if_long(std::size_t bytes, Work&& work) {
    if (bytes < kReleaseLockFrom) {
        work();
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(state);
}

// The pending exception set aside for the scope's life: fetched at
// construction (if one is), restored at destruction in place of whatever the
// scope's own calls left set. drop() lets the saved one go where the scope's
// own error must win instead.
class ErrorScope {
public:
    ErrorScope() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorScope() {
        if (!dropped_) PyErr_Restore(type_, value_, traceback_);
    }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

    void drop() noexcept {
        if (dropped_) return;
        dropped_ = true;
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    // The saved exception, borrowed; type() is nullptr when none was pending.
    PyObject* type() const noexcept { return type_; }
    PyObject* value() const noexcept { return value_; }
    PyObject* traceback() const noexcept { return traceback_; }
    void normalize() noexcept { PyErr_NormalizeException(&type_, &value_, &traceback_); }

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
    bool dropped_ = false;
};

// cleanup() after work that returned ok, in every case: the cleanup runs with
// the work's error set aside, and that error, when ok is false, stays the one
// reported; otherwise the cleanup's result is the result.
template <class Cleanup>
bool then_cleanup(bool ok, Cleanup&& cleanup) {
    ErrorScope work_error;
    const bool cleaned = cleanup();
    if (!ok) return false;
    work_error.drop();
    return cleaned;
}

// Argument checks of methods that take nothing, or one argument they do not
// use (acVersion, deltaT); both may also come by keyword, which only then goes
// through the keyword parser.
inline bool no_arguments(PyObject* args, PyObject* kwargs, const char* format) {
    if ((!kwargs || PyDict_Size(kwargs) == 0) && PyTuple_Size(args) == 0) return true;
    static const char* kwlist[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist));
}
inline bool one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    if ((!kwargs || PyDict_Size(kwargs) == 0) && PyTuple_Size(args) == 1) return true;
    const char* kwlist[] = {name, nullptr};
    PyObject* unused;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &unused);
}

// open(path, mode) with the interpreter's open.
Ref open_file(PyObject* path, const char* mode);
// file.close(); a pending failure `ok == false` stays the one reported.
bool close_file(PyObject* file, bool ok);
// open(path, mode), body(file), close: as a with-block, the file is closed in every case.
template <class Body>
bool with_open_file(PyObject* path, const char* mode, Body&& body) {
    Ref file = open_file(path, mode);
    if (!file) return false;
    return close_file(file.get(), body(file.get()));
}

// open(path, mode) and read it whole, closing the file in every case.
Ref read_file(PyObject* path, const char* mode);
// open(path, mode), one write of data, close: the file is closed in every case.
bool write_file(PyObject* path, const char* mode, PyObject* data);

// open(path, mode), one write of data, flush, os.fsync, close: once it returns
// true the bytes are on the disk, not only in the system's cache.
bool write_file_durably(PyObject* path, const char* mode, PyObject* data);

// os.fsync of a folder, so that the renames and new names in it survive a
// power loss. Where the interpreter cannot open a folder (Windows, which has no
// os.O_DIRECTORY), os.replace is what it offers and this does nothing.
bool fsync_folder(PyObject* folder);

// A name beside path for a temporary file of this write only:
// <path>.<process id>.<count>.tmp, so that two processes, or two writes of one,
// never share one.
Ref temporary_name(PyObject* path);

// Writes data to path so that a crash at any moment leaves either the old file
// or the new one: a temporary file beside it, flushed to disk, then renamed
// over it (os.replace), then the folder synced unless the caller syncs it
// later itself (sync_folder false).
bool write_file_atomically(PyObject* path, const char* mode, PyObject* data, bool sync_folder = true);

// write_file_durably, except where the file has other names (hard links):
// those keep their bytes, and path gets a new file, moved into place as
// write_file_atomically does.
bool rewrite_file_durably(PyObject* path, const char* mode, PyObject* data);
// rewrite_file_durably's choice for a file whose names the caller has just
// counted (os.stat's st_nlink > 1: linked), with no os.stat of its own, and
// with no sync of a file written in place: for a file whose every torn or lost
// state the next start recognises and writes again.
bool rewrite_file(PyObject* path, const char* mode, PyObject* data, bool linked);

// Fails with OSError when something other than a regular file is at path: a
// FIFO or a device would block the reading thread forever. A missing path
// passes, for open() to report.
bool no_special_file(PyObject* path);

// The guard of every operation that must not fail outward: formats the pending
// exception with the interpreter's traceback module and hands the text to the
// host log with one direct ac.log call on this thread. Returns true with no
// exception pending; false if the logging itself failed (that error is set).
bool log_exception_to_host();
// Log and go on: true when ok; otherwise the pending exception goes to the host
// log, and only a failure of that logging is false (its error set).
inline bool guard(bool ok) { return ok || log_exception_to_host(); }

// The pending exception in one line, "Type: message", as the traceback
// module ends its report, with the message's own line breaks folded into
// blanks: what a log line says of why. The exception stays pending; should
// formatting it fail, the text is the type's name alone.
Ref exception_summary();

// Whether the pending exception is an instance of the builtin exception class
// `name` (FileExistsError, ...: 3.3's stable ABI exports no such class): 1 or
// 0 with the exception still set, -1 with the lookup's error set in its place.
int pending_error_is(const char* name);
// Clears the pending exception when it is the builtin `name`: true then, false
// with it (or the lookup's error) still set otherwise.
bool clear_error_if(const char* name);

// int(x) truncated toward zero, as Python's int() does for a number.
Ref to_int(PyObject* x);

}  // namespace vd::py
