// One machinery for the app module's classes: heap types from PyType_FromSpec
// whose instances keep their named attributes in fixed slots. An unbound
// attribute reads as AttributeError, as in a Python class; every attribute is
// readable, settable and deletable from Python.
#pragma once

#include "common/py/ref.h"

#include <cstddef>
#include <iterator>

namespace vd::py {

// Most attributes any class of the module holds.
constexpr std::size_t kMaxAttributes = 20;

struct ClassDef {
    const char* qualified_name;                  // "module.Class"; must outlive the type
    const char* const* attributes;               // names, in the order they come into being
    std::size_t attribute_count;
    PyMethodDef* methods;                        // static, terminated by a zeroed entry
    int (*init)(PyObject* self, PyObject* args, PyObject* kwargs);
    const char* doc;
};

// A new class; the definition must stay alive as long as the class.
Ref make_class(const ClassDef& def);

}  // namespace vd::py

namespace vd::py {

// PyMethodDef stores every C function as PyCFunction; METH_KEYWORDS and METH_O
// functions have other signatures, which the flags tell the interpreter about.
template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace vd::py
