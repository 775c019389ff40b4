// The interpreter's own command line, as a program embedding Debian's
// libpython. Built -m32 it gives a 32-bit Python on a machine where the i386
// interpreter program cannot be installed beside the 64-bit one; the test suite
// runs inside it as it does under /usr/bin/python3.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
