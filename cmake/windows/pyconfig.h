/* The interpreter's configuration as the limited API's headers read it on
   Windows, for the MinGW-w64 cross build. The build lays out a copy of the
   installed Python headers with this file in place of their pyconfig.h, since
   Python.h includes "pyconfig.h" from its own folder first. Only what the
   limited headers look at is here: the platform, the sizes of the target's
   types, and that the interpreter is a DLL whose names are imported. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN32)
#error "this pyconfig.h describes a Windows target"
#endif

#define MS_WINDOWS
#define MS_WIN32
#ifdef _WIN64
#define MS_WIN64
#endif

/* Names of the interpreter come from its DLL (__declspec(dllimport)), and the
   module's init function leaves with __declspec(dllexport). */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* Windows is LLP64: long stays 4 bytes on x64, and wchar_t is UTF-16. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_TIME_T 8
#ifdef _WIN64
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#else
#define SIZEOF_VOID_P 4
#define SIZEOF_SIZE_T 4
#endif

/* Older headers declare long long functions and the thread state calls only
   when told these exist; later ones take them as given. */
#define HAVE_LONG_LONG 1
#define WITH_THREAD 1
#define HAVE_WCHAR_H 1

#endif /* Py_CONFIG_H */
