/* What CPython's own pyconfig.h for 64-bit Windows (PC/pyconfig.h) tells its headers, reduced to
   what a stable-ABI extension module compiled by clang for x86_64-windows-gnu needs: the sizes
   of the C types on that platform, and that the interpreter is a DLL whose functions and data are
   imported (so that PyAPI_FUNC and PyAPI_DATA carry __declspec(dllimport) and PyMODINIT_FUNC
   __declspec(dllexport)). The other headers of CPython are the same on every platform; this file
   replaces the build machine's pyconfig.h for a cross build of the module (tools/cross-module). */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_PID_T SIZEOF_INT
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8
#define HAVE_SSIZE_T 1
#define HAVE_WCHAR_H 1
#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long
#define HAVE_LARGEFILE_SUPPORT

#endif /* !Py_CONFIG_H */
