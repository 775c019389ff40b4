// One machinery for the app module's classes: heap types from PyType_FromSpec
// made from one declaration per class, VD_PY_CLASS(Name, LIST), where LIST is
// an X-macro of the attributes:
//
//     #define VD_SOUND_FILE_ATTRIBUTES(X) X(file_name) X(orig_data) ...
//     VD_PY_CLASS(SoundFile, VD_SOUND_FILE_ATTRIBUTES)
//
// It gives the member table (each attribute readable, settable and deletable
// from Python; an unbound one reads as AttributeError, as in a Python class),
// an instance layout with exactly that many slots, and a typed accessor per
// attribute, SoundFile::file_name.get(o) / .set(o, v), so that a misspelt name
// fails to compile. Any attribute not declared lives in a per-instance dict, as
// in a plain Python class, on every interpreter from 3.3 on.
#pragma once

#include "common/py/ref.h"

#include <cstddef>

namespace vd::py {

// What every instance starts with; the class's slots follow it.
struct InstanceHead {
    PyObject_HEAD
    PyObject* dict;          // the attributes not declared, made at the first one
    Py_ssize_t slot_count;   // the class's declared attributes, set when the instance is made
};

inline PyObject** instance_slots(PyObject* self) noexcept {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(InstanceHead));
}

// The declared attribute `index` of an instance of the class whose type is
// made into *type: read from its slot when o is such an instance, else
// through the ordinary attribute protocol (o may be any object that quacks).
class Attribute {
public:
    constexpr Attribute(std::size_t index, const char* name, PyObject* const* type) noexcept
        : index_(index), name_(name), type_(type) {}

    const char* name() const noexcept { return name_; }
    // A new reference, or empty with AttributeError (or the error of the lookup) set.
    Ref get(PyObject* o) const;
    Ref get(const Ref& o) const { return o ? get(o.get()) : Ref(); }
    // The truth of the attribute: 1, 0, or -1 with an exception set.
    int truth(PyObject* o) const;
    bool set(PyObject* o, PyObject* value) const;
    bool set(PyObject* o, const Ref& value) const { return value && set(o, value.get()); }

private:
    bool is_instance(PyObject* o) const noexcept;
    std::size_t index_;
    const char* name_;
    PyObject* const* type_;
};

// The fast calling convention (METH_FASTCALL | METH_KEYWORDS), part of the
// stable ABI from 3.10 on with these values, which 3.3's headers do not name:
// the arguments come as an array, with no tuple made for them.
constexpr int kFastcallWithKeywords = 0x0080 | 0x0002;
using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// A method of the class's table that has a fast form too: make_class puts the
// fast one in the table on interpreters that have the convention.
struct FastMethod {
    const char* name;
    FastFunction function;
};

// For a fast form's uncommon shapes (keywords, a wrong count): the arguments
// made into a tuple and a dict, and the table's own function called with them,
// so that every shape is parsed and reported as before.
PyObject* call_with_tuple(PyObject* (*function)(PyObject*, PyObject*, PyObject*), PyObject* self,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// tp_new of a class of `count` declared attributes.
template <std::size_t count>
PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_GenericNew(type, args, kwargs);
    if (self) reinterpret_cast<InstanceHead*>(self)->slot_count = static_cast<Py_ssize_t>(count);
    return self;
}

struct ClassDef {
    const char* qualified_name;                  // "module.Class"; must outlive the type
    const char* const* attributes;               // names, in the order they come into being
    std::size_t attribute_count;
    PyMethodDef* methods;                        // static, terminated by a zeroed entry
    int (*init)(PyObject* self, PyObject* args, PyObject* kwargs);
    const char* doc;
    PyObject** type;                             // where the made class is kept (a strong reference)
    const FastMethod* fast_methods;              // terminated by a zeroed entry; may be nullptr
    newfunc new_instance;                        // new_instance<attribute_count>
};

// A new class; the definition must stay alive as long as the class.
Ref make_class(const ClassDef& def);

}  // namespace vd::py

#define VD_PY_ATTRIBUTE_INDEX(name) name##_index,
#define VD_PY_ATTRIBUTE_NAME(name) #name,
#define VD_PY_ATTRIBUTE_ACCESSOR(name) \
    static constexpr ::vd::py::Attribute name{name##_index, #name, &type};

#define VD_PY_CLASS(Class, LIST)                                                                   \
    struct Class {                                                                                 \
        enum : std::size_t { LIST(VD_PY_ATTRIBUTE_INDEX) attribute_count };                        \
        static constexpr const char* attribute_names[] = {LIST(VD_PY_ATTRIBUTE_NAME)};             \
        inline static PyObject* type = nullptr;                                                    \
        LIST(VD_PY_ATTRIBUTE_ACCESSOR)                                                             \
        static ::vd::py::ClassDef def(const char* qualified_name, PyMethodDef* methods,            \
                                      int (*init)(PyObject*, PyObject*, PyObject*), const char* doc, \
                                      const ::vd::py::FastMethod* fast_methods = nullptr) {        \
            return {qualified_name, attribute_names, attribute_count, methods, init, doc, &type,   \
                    fast_methods, &::vd::py::new_instance<attribute_count>};                      \
        }                                                                                          \
    }

namespace vd::py {

// PyMethodDef stores every C function as PyCFunction; METH_KEYWORDS and METH_O
// functions have other signatures, which the flags tell the interpreter about.
template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace vd::py
