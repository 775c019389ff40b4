// Heap types for the app module's classes, built over the limited API of 3.3.
#include "common/py/class_def.h"

#include <structmember.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace vd::py {

namespace {

InstanceHead* head(PyObject* self) noexcept { return reinterpret_cast<InstanceHead*>(self); }

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Py_VISIT(head(self)->dict);
    PyObject** slots = instance_slots(self);
    for (Py_ssize_t i = 0; i < head(self)->slot_count; ++i) Py_VISIT(slots[i]);
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(head(self)->dict);
    PyObject** slots = instance_slots(self);
    for (Py_ssize_t i = 0; i < head(self)->slot_count; ++i) Py_CLEAR(slots[i]);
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

// Before 3.9 a type made from a spec cannot be given a dict offset, so the
// type's own attribute hooks keep the attributes not declared in the instance's
// dict. What Python finds first stays as for a plain class: the declared
// attributes (data descriptors: a set goes to the slot and never to the dict),
// then the instance's dict, then the class's methods and attributes.
PyObject* get_attribute(PyObject* self, PyObject* name) {
    if (PyObject* dict = head(self)->dict) {
        PyObject* value = PyDict_GetItem(dict, name);  // borrowed
        if (value) {
            Py_INCREF(value);
            return value;
        }
    }
    return PyObject_GenericGetAttr(self, name);
}

int set_attribute(PyObject* self, PyObject* name, PyObject* value) {
    PyObject*& dict = head(self)->dict;
    // A name already in the dict is no data descriptor of the class: set or delete it there.
    if (dict && PyDict_GetItem(dict, name)) return value ? PyDict_SetItem(dict, name, value) : PyDict_DelItem(dict, name);
    if (PyObject_GenericSetAttr(self, name, value) == 0) return 0;
    // The class has no data descriptor of that name: as a plain class, the instance takes it.
    if (!value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    if (!dict && !(dict = PyDict_New())) return -1;
    return PyDict_SetItem(dict, name, value);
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
std::vector<std::unique_ptr<PyMemberDef[]>>& member_tables() {
    static std::vector<std::unique_ptr<PyMemberDef[]>> tables;
    return tables;
}

// Gives the table's entries their fast forms.
void use_fast_forms(PyMethodDef* methods, const FastMethod* fast) {
    for (; fast && fast->name; ++fast)
        for (PyMethodDef* m = methods; m->ml_name; ++m)
            if (std::strcmp(m->ml_name, fast->name) == 0) {
                m->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fast->function));
                m->ml_flags = kFastcallWithKeywords;
            }
}

}  // namespace

PyObject* call_with_tuple(PyObject* (*function)(PyObject*, PyObject*, PyObject*), PyObject* self,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SetItem(tuple.get(), i, args[i]);  // steals
    }
    Ref kwargs;
    Py_ssize_t keywords = kwnames ? PyObject_Size(kwnames) : 0;
    if (keywords < 0) return nullptr;
    if (keywords > 0) {
        if (!(kwargs = Ref::steal(PyDict_New()))) return nullptr;
        for (Py_ssize_t i = 0; i < keywords; ++i)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0) return nullptr;
    }
    return function(self, tuple.get(), kwargs.get());
}

// The classes are not base types: an instance is of the class itself.
bool Attribute::is_instance(PyObject* o) const noexcept {
    PyObject* cls = *type_;
    return cls && reinterpret_cast<PyObject*>(Py_TYPE(o)) == cls;
}

Ref Attribute::get(PyObject* o) const {
    PyObject* value = is_instance(o) ? instance_slots(o)[index_] : nullptr;
    // Unbound, or not an instance: the interpreter's own lookup, with its own error.
    if (!value) return Ref::steal(PyObject_GetAttrString(o, name_));
    return Ref::borrow(value);
}

int Attribute::truth(PyObject* o) const {
    if (is_instance(o) && instance_slots(o)[index_]) return PyObject_IsTrue(instance_slots(o)[index_]);
    Ref value = get(o);
    return value ? PyObject_IsTrue(value.get()) : -1;
}

bool Attribute::set(PyObject* o, PyObject* value) const {
    if (!is_instance(o)) return PyObject_SetAttrString(o, name_, value) == 0;
    PyObject*& slot = instance_slots(o)[index_];
    Py_XINCREF(value);
    // The old value goes last: its release may run code that reads the slot.
    PyObject* old = slot;
    slot = value;
    Py_XDECREF(old);
    return true;
}

Ref make_class(const ClassDef& def) {
    auto& tables = member_tables();
    tables.push_back(std::make_unique<PyMemberDef[]>(def.attribute_count + 2));
    PyMemberDef* members = tables.back().get();
    std::size_t n = 0;
    for (; n < def.attribute_count; ++n) {
        members[n] = PyMemberDef{};
        members[n].name = api_text(def.attributes[n]);
        members[n].type = T_OBJECT_EX;
        members[n].offset = static_cast<Py_ssize_t>(sizeof(InstanceHead) + n * sizeof(PyObject*));
    }
    members[n] = members[n + 1] = PyMemberDef{};
    int has_dictoffset = interpreter_at_least(0x03090000);
    if (has_dictoffset < 0) return {};
    if (has_dictoffset) {
        members[n].name = api_text("__dictoffset__");
        members[n].type = T_PYSSIZET;
        members[n].offset = static_cast<Py_ssize_t>(offsetof(InstanceHead, dict));
        members[n].flags = READONLY;
    }

    int has_fastcall = interpreter_at_least(0x030a0000);
    if (has_fastcall < 0) return {};
    if (has_fastcall) use_fast_forms(def.methods, def.fast_methods);

    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(def.new_instance)},
        {Py_tp_init, reinterpret_cast<void*>(def.init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
        {Py_tp_members, members},
        {Py_tp_methods, def.methods},
    };
    if (def.doc) slots.push_back({Py_tp_doc, api_text(def.doc)});
    if (!has_dictoffset) {
        slots.push_back({Py_tp_getattro, reinterpret_cast<void*>(get_attribute)});
        slots.push_back({Py_tp_setattro, reinterpret_cast<void*>(set_attribute)});
    }
    slots.push_back({0, nullptr});
    PyType_Spec spec = {def.qualified_name,
                        static_cast<int>(sizeof(InstanceHead) + def.attribute_count * sizeof(PyObject*)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots.data()};
    Ref cls = Ref::steal(PyType_FromSpec(&spec));
    if (!cls) return {};
    // Kept for as long as the process, by a reference of its own: the accessors compare with *def.type.
    Py_INCREF(cls.get());
    Py_XDECREF(*def.type);
    *def.type = cls.get();
    return cls;
}

}  // namespace vd::py
