// Messages to the host log and console. Each message is joined and handed to
// the host on a daemon thread of its own, so the caller never waits for it;
// the messages of one load or save go, at its end, to the one batch writer.
#include "app/module/module.h"
#include "app/module/module_names.h"
#include "app/threads/threads.h"
#include "common/py/runtime.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace vd::app {
namespace {

using py::Ref;

// Items joined by " - ", a separator added only after text already built.
Ref reformat_log_msg(PyObject* msg_list) {
    Ref log_msg, separator, items;
    if (!(log_msg = py::str("")) || !(separator = py::str(" - ")) ||
        !(items = Ref::steal(PyObject_GetIter(msg_list))))
        return {};
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (PyObject_Size(log_msg.get()) > 0) {
            log_msg = Ref::steal(PyUnicode_Concat(log_msg.get(), separator.get()));
            if (!log_msg) return {};
        }
        if (!PyUnicode_Check(item.get())) {
            Ref type_name = py::attr(reinterpret_cast<PyObject*>(Py_TYPE(item.get())), "__name__");
            if (!type_name) return {};
            PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%U\") to str", type_name.get());
            return {};
        }
        log_msg = Ref::steal(PyUnicode_Concat(log_msg.get(), item.get()));
        if (!log_msg) return {};
    }
    if (PyErr_Occurred()) return {};
    return log_msg;
}

// Host call for one message; on any failure the traceback goes to ac.log.
// False only when that failed too. The writer is a daemon thread, and the host
// call may wait: see call_method_waiting.
bool write_one(PyObject* msg_list, const char* host_function) {
    Ref line = reformat_log_msg(msg_list);
    Ref ac = line ? py::global(names::ac) : Ref();
    Ref written = ac ? Ref::steal(py::call_method_waiting(std::move(ac), host_function, std::move(line))) : Ref();
    return py::guard(bool(written));
}

PyObject* write_line(PyObject* msg_list, const char* host_function) {
    bool reported = write_one(msg_list, host_function);
    writer_done();
    if (!reported) return nullptr;
    Py_RETURN_NONE;
}

// A daemon writer thread: target(argument), counted on its way until it is done.
PyObject* start_thread(PyObject* target, PyObject* argument) {
    Ref thread_class = py::global(names::Thread);
    if (!thread_class) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, argument));
    Ref thread = args ? py::call_with_keywords(thread_class.get(), nullptr,
                                               {{"target", target}, {"args", args.get()}})
                      : Ref();
    if (!thread || !py::set_attr(thread.get(), "daemon", Py_True) || !expect_writer(thread.get())) return nullptr;
    if (!py::call_method(thread.get(), "start")) return nullptr;
    Py_RETURN_NONE;
}

PyObject* start_writer(PyObject* msg_list, const char* writer) {
    Ref target = py::global(writer);
    return target ? start_thread(target.get(), msg_list) : nullptr;
}

// The log lines of one load or save, gathered on the thread that runs it: a
// thread started per line would cost that thread more than a sound's file
// work. Handed at the end to the batch writer, which writes them in their order.
PyObject* g_batch = nullptr;
PyThreadState* g_batch_thread = nullptr;
int g_batch_depth = 0;

// The batch writer: one long-lived daemon thread of `threading`, started with
// the window (acMain), or at the first batch where there was none, so that a
// load or a save hands its lines on without starting a thread and waiting for
// it to run. It waits for batches outside the interpreter. Where its thread
// never ran (a start that did nothing), the next batch goes to a new writer,
// with what the old one held.
struct BatchWriter {
    std::mutex mutex;
    std::condition_variable changed;
    // Added and released under the interpreter lock; the thread takes one out
    // without it, leaving behind an empty Ref, whose release needs no lock.
    std::deque<Ref> batches;
    int unwritten = 0;              // batches handed over and not yet written
    PyObject* target = nullptr;     // the thread's target, named in a report of what it could not write
};

BatchWriter* writer_of(PyObject* capsule) {
    return static_cast<BatchWriter*>(PyCapsule_GetPointer(capsule, "vd.BatchWriter"));
}

// Writes each message list of `batch` as _write_ac_log writes one.
bool write_batch(PyObject* batch) {
    bool reported = true;
    for (Py_ssize_t i = 0, n = PyList_Check(batch) ? PyList_Size(batch) : 0; reported && i < n; ++i)
        reported = write_one(PyList_GetItem(batch, i), "log");
    return reported;
}

// The writer thread's target: never returns.
PyObject* write_log_batches(PyObject* capsule, PyObject*) {
    BatchWriter* writer = writer_of(capsule);
    if (!writer) return nullptr;
    for (;;) {
        PyObject* batch;
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock<std::mutex> lock(writer->mutex);
            writer->changed.wait(lock, [writer] { return !writer->batches.empty(); });
            batch = writer->batches.front().release();
            writer->batches.pop_front();
        }
        Py_END_ALLOW_THREADS
        // What could not be logged, not even its traceback, goes where the
        // interpreter puts what it cannot raise; the next batch is written all the same.
        if (!write_batch(Ref::steal(batch).get())) PyErr_WriteUnraisable(writer->target);
        writer_done();
        {
            std::lock_guard<std::mutex> lock(writer->mutex);
            --writer->unwritten;
        }
        writer->changed.notify_all();
    }
}

// writer.wait_written(timeout): True once every batch handed to it so far is
// written, False if `timeout` seconds (None: no limit) ran out first.
PyObject* wait_written(PyObject* capsule, PyObject* timeout) {
    BatchWriter* writer = writer_of(capsule);
    if (!writer) return nullptr;
    const bool limited = timeout != Py_None;
    double seconds = limited ? PyFloat_AsDouble(timeout) : 0.0;
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    // A day or more is no limit; a time below zero, or NaN, is no wait.
    seconds = seconds > 0.0 ? seconds : 0.0;
    const bool forever = !limited || !(seconds < 86400.0);
    bool written;
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock<std::mutex> lock(writer->mutex);
        auto done = [writer] { return writer->unwritten == 0; };
        if (forever)
            writer->changed.wait(lock, done);
        else
            writer->changed.wait_for(lock, std::chrono::duration<double>(seconds), done);
        written = done();
    }
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(written);
}

PyMethodDef write_log_batches_def = {"_write_log_batches", write_log_batches, METH_NOARGS,
                                     "Write the batches of log lines handed to this writer, in their order."};
PyMethodDef wait_written_def = {"wait_written", wait_written, METH_O,
                                "Wait until every batch handed to this writer is written; False on timeout."};

PyObject* g_writer_thread = nullptr;  // the threading.Thread
BatchWriter* g_writer = nullptr;

// A running batch writer, started if there is none. False with an exception set.
bool batch_writer() {
    // Batches of a writer whose thread never ran (its start did nothing; the
    // target does not return), carried over to the new one.
    std::deque<Ref> carried;
    if (g_writer_thread) {
        static const py::Name is_alive{"is_alive"};
        Ref alive = py::call_method(g_writer_thread, is_alive);
        int running = alive ? PyObject_IsTrue(alive.get()) : -1;
        if (running != 0) return running > 0;
        carried.swap(g_writer->batches);
        Py_CLEAR(g_writer->target);  // it goes once nothing refers to it
        g_writer = nullptr;
        Py_CLEAR(g_writer_thread);
    }
    // The writer and its thread's target hold each other, and so live as long
    // as the process: its thread may be waiting on it as the process ends.
    // Where the thread does not start, the cycle is undone and both go, with
    // whatever batches the writer held.
    auto* writer = new BatchWriter();
    Ref capsule = Ref::steal(PyCapsule_New(writer, "vd.BatchWriter", [](PyObject* c) { delete writer_of(c); }));
    if (!capsule) {
        delete writer;
        return false;
    }
    Ref target = Ref::steal(PyCFunction_NewEx(&write_log_batches_def, capsule.get(), nullptr));
    if (!target) return false;
    writer->target = Ref(target).release();
    Ref waiter = Ref::steal(PyCFunction_NewEx(&wait_written_def, capsule.get(), nullptr));
    Ref thread_class = waiter ? py::global(names::Thread) : Ref();
    Ref thread = thread_class ? py::call_with_keywords(thread_class.get(), nullptr, {{"target", target.get()}}) : Ref();
    bool started = thread && py::set_attr(thread.get(), "daemon", Py_True) &&
                   py::set_attr(thread.get(), "wait_written", waiter.get());
    for (std::size_t i = 0; started && i < carried.size(); ++i) started = expect_writer(thread.get());
    if (started) {
        std::lock_guard<std::mutex> lock(writer->mutex);
        writer->unwritten = static_cast<int>(carried.size());
        writer->batches.swap(carried);
    }
    if (!started || !py::call_method(thread.get(), "start")) {
        py::ErrorScope pending;
        Py_CLEAR(writer->target);
        return false;
    }
    g_writer_thread = thread.release();
    g_writer = writer;
    return true;
}

bool flush_batch(PyObject* batch) {
    if (PyList_Size(batch) == 0) return true;
    if (!batch_writer() || !expect_writer(g_writer_thread)) return false;
    {
        std::lock_guard<std::mutex> lock(g_writer->mutex);
        g_writer->batches.push_back(Ref::borrow(batch));
        ++g_writer->unwritten;
    }
    g_writer->changed.notify_all();
    return true;
}

PyObject* fn_reformat_log_msg(PyObject*, PyObject* msg_list) { return reformat_log_msg(msg_list).release(); }
PyObject* fn_ac_log(PyObject*, PyObject* msg_list) { return start_writer(msg_list, "_write_ac_log"); }
PyObject* fn_write_ac_log(PyObject*, PyObject* msg_list) { return write_line(msg_list, "log"); }
PyObject* fn_ac_console(PyObject*, PyObject* msg_list) { return start_writer(msg_list, "_write_ac_console"); }
PyObject* fn_write_ac_console(PyObject*, PyObject* msg_list) { return write_line(msg_list, "console"); }

// The app's name for a message prefix: the object's own, else that of the
// running app object (Settings and Sound_File records keep none), else "".
Ref prefix_app_name(PyObject* self) {
    Ref name = py::attr(self, "ac_app_name");
    if (name || !PyErr_ExceptionMatches(PyExc_AttributeError)) return name;
    PyErr_Clear();
    Ref app = Ref::borrow(PyDict_GetItemString(py::module_namespace(), "extra_options_app_obj"));
    if (app && app.get() != self) {
        name = py::attr(app.get(), "ac_app_name");
        if (name || !PyErr_ExceptionMatches(PyExc_AttributeError)) return name;
        PyErr_Clear();
    }
    return py::str("");
}

PyObject* class_message(PyObject* self, PyObject* args, PyObject* kwargs, const char* module_function) {
    static const char* kwlist[] = {"msg", nullptr};
    PyObject* msg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(kwlist), &msg)) return nullptr;
    Ref app_name = prefix_app_name(self);
    if (!app_name) return nullptr;
    Ref class_name = py::attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
    if (!class_name) return nullptr;
    Ref msg_list = Ref::steal(PyList_New(0));
    if (!msg_list || PyList_Append(msg_list.get(), app_name.get()) < 0 ||
        PyList_Append(msg_list.get(), class_name.get()) < 0 || PyList_Append(msg_list.get(), msg) < 0)
        return nullptr;
    if (g_batch && g_batch_thread == PyThreadState_Get() && std::strcmp(module_function, "_ac_log") == 0) {
        if (PyList_Append(g_batch, msg_list.get()) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    Ref function = py::global(module_function);
    if (!function || !py::call(function.get(), msg_list.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject* method_ac_log(PyObject* self, PyObject* args, PyObject* kwargs) {
    return class_message(self, args, kwargs, "_ac_log");
}
PyObject* method_ac_console(PyObject* self, PyObject* args, PyObject* kwargs) {
    return class_message(self, args, kwargs, "_ac_console");
}

}  // namespace

bool start_log_writer() {
    if (batch_writer()) return true;
    PyErr_Clear();  // the first batch tries again, and reports what stops it
    return false;
}

bool begin_log_batch() {
    if (g_batch_depth++ > 0) return true;
    g_batch = PyList_New(0);
    g_batch_thread = PyThreadState_Get();
    if (g_batch) return true;
    g_batch_depth = 0;
    return false;
}

bool end_log_batch() {
    if (--g_batch_depth > 0) return true;
    Ref batch = Ref::steal(g_batch);
    g_batch = nullptr;
    g_batch_thread = nullptr;
    return !batch || flush_batch(batch.get());
}

PyMethodDef* logging_functions() {
    static PyMethodDef defs[] = {
        {names::_reformat_log_msg.text(), fn_reformat_log_msg, METH_O, "Join a message list into one log line."},
        {names::_ac_log.text(), fn_ac_log, METH_O, "Write a message list to the host log on a thread of its own."},
        {names::_write_ac_log.text(), fn_write_ac_log, METH_O, "Write a message list to the host log now."},
        {names::_ac_console.text(), fn_ac_console, METH_O,
         "Write a message list to the console on a thread of its own."},
        {names::_write_ac_console.text(), fn_write_ac_console, METH_O, "Write a message list to the console now."},
        {nullptr, nullptr, 0, nullptr},
    };
    return defs;
}

PyMethodDef class_ac_log_method() {
    return {"_ac_log", py::as_cfunction(method_ac_log), METH_VARARGS | METH_KEYWORDS,
            "Log msg prefixed with the app's name and the class name."};
}

PyMethodDef class_ac_console_method() {
    return {"_ac_console", py::as_cfunction(method_ac_console), METH_VARARGS | METH_KEYWORDS,
            "Show msg on the console prefixed with the app's name and the class name."};
}

}  // namespace vd::app
