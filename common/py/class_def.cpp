// Heap types for the app module's classes, built over the limited API of 3.3.
#include "common/py/class_def.h"

#include <structmember.h>

#include <array>
#include <memory>
#include <vector>

namespace vd::py {

namespace {

struct Instance {
    PyObject_HEAD
    PyObject* dict;  // a __dict__ for any other attribute, where the interpreter supports it
    PyObject* slots[kMaxAttributes];
};

int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<Instance*>(self);
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Py_VISIT(o->dict);
    for (PyObject* slot : o->slots) Py_VISIT(slot);
    return 0;
}

int clear(PyObject* self) {
    auto* o = reinterpret_cast<Instance*>(self);
    Py_CLEAR(o->dict);
    for (PyObject*& slot : o->slots) Py_CLEAR(slot);
    return 0;
}

void dealloc(PyObject* self) {
    // Instances of a heap type hold a reference to it (PyType_GenericAlloc took it).
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    PyObject_GC_UnTrack(self);
    clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// 1 or 0; -1 with an exception set when sys.hexversion is not a usable int.
int interpreter_at_least(long hexversion) {
    PyObject* v = PySys_GetObject(api_text("hexversion"));  // borrowed
    if (!v) return 0;
    long running = PyLong_AsLong(v);
    if (running == -1 && PyErr_Occurred()) return -1;
    return running >= hexversion;
}

// Member tables must outlive their types; one per class made.
using MemberTable = std::array<PyMemberDef, kMaxAttributes + 2>;
std::vector<std::unique_ptr<MemberTable>>& member_tables() {
    static std::vector<std::unique_ptr<MemberTable>> tables;
    return tables;
}

}  // namespace

Ref make_class(const ClassDef& def) {
    if (def.attribute_count > kMaxAttributes) {
        PyErr_SetString(PyExc_SystemError, "class has more attributes than slots");
        return {};
    }
    auto& tables = member_tables();
    tables.push_back(std::make_unique<MemberTable>());
    MemberTable& members = *tables.back();
    members.fill(PyMemberDef{});
    std::size_t n = 0;
    for (; n < def.attribute_count; ++n) {
        members[n].name = api_text(def.attributes[n]);
        members[n].type = T_OBJECT_EX;
        members[n].offset = static_cast<Py_ssize_t>(offsetof(Instance, slots) + n * sizeof(PyObject*));
    }
    // Before 3.9 this entry would only show up as an attribute of its own.
    int has_dictoffset = interpreter_at_least(0x03090000);
    if (has_dictoffset < 0) return {};
    if (has_dictoffset) {
        members[n].name = api_text("__dictoffset__");
        members[n].type = T_PYSSIZET;
        members[n].offset = static_cast<Py_ssize_t>(offsetof(Instance, dict));
        members[n].flags = READONLY;
    }

    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {Py_tp_init, reinterpret_cast<void*>(def.init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
        {Py_tp_members, members.data()},
        {Py_tp_methods, def.methods},
        {def.doc ? Py_tp_doc : 0, api_text(def.doc)},
        {0, nullptr},
    };
    PyType_Spec spec = {def.qualified_name, static_cast<int>(sizeof(Instance)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    return Ref::steal(PyType_FromSpec(&spec));
}

}  // namespace vd::py
