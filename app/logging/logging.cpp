// Messages to the host log and console. Each message is joined and handed to
// the host on a daemon thread of its own, so the caller never waits for it;
// the messages of one load or save share one thread, started at its end.
#include "app/module/module.h"
#include "app/module/module_names.h"
#include "app/threads/threads.h"
#include "common/py/runtime.h"

#include <cstring>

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
// work. Handed to one writer at the end, which writes them in their order.
PyObject* g_batch = nullptr;
PyThreadState* g_batch_thread = nullptr;
int g_batch_depth = 0;

// Writes each message list of `batch` as _write_ac_log writes one. Named as
// the writer it stands for, which is what its thread's target reports.
PyObject* write_batch(PyObject*, PyObject* batch) {
    bool reported = true;
    for (Py_ssize_t i = 0, n = PyList_Check(batch) ? PyList_Size(batch) : 0; reported && i < n; ++i)
        reported = write_one(PyList_GetItem(batch, i), "log");
    writer_done();
    if (!reported) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef write_batch_def = {"_write_ac_log", write_batch, METH_O, "Write message lists to the host log now."};

bool flush_batch(PyObject* batch) {
    if (PyList_Size(batch) == 0) return true;
    Ref target = Ref::steal(PyCFunction_NewEx(&write_batch_def, nullptr, nullptr));
    return target && Ref::steal(start_thread(target.get(), batch));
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
