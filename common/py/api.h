// The interpreter's headers, and what it takes for one source to build against
// those of 3.3 as well as those of every later version.
#pragma once

#include <Python.h>

namespace vd::py {

// 3.3's headers take char* where later ones take const char* (the name and the
// format of PyObject_CallMethod, the name of a PyMemberDef, ...); a const char*
// there is an error in C++. The interpreter only reads these texts.
inline char* api_text(const char* text) noexcept { return const_cast<char*>(text); }

}  // namespace vd::py

// A module's init function. 3.3's PyMODINIT_FUNC carries no visibility on
// Linux, and the modules build with hidden visibility, so it is exported here.
#ifdef _WIN32
#define VD_PYMODINIT_FUNC PyMODINIT_FUNC
#else
#define VD_PYMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#endif
