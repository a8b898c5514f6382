/* What CPython's pyconfig.h on macOS (arm64 and x86-64 alike: both LP64, little-endian) tells
   its headers, reduced to what a stable-ABI extension module needs: the sizes of the C types.
   The other headers of CPython are the same on every platform; this file replaces the build
   machine's pyconfig.h for a cross build of the module (tools/cross-module), whose feature-test
   macros (_GNU_SOURCE, _POSIX_C_SOURCE) belong to Linux and would hide parts of the macOS SDK. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 8
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 4
#define SIZEOF__BOOL 1
#define SIZEOF_OFF_T 8
#define SIZEOF_FPOS_T 8
#define SIZEOF_PID_T 4
#define SIZEOF_PTHREAD_T 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 16
#define HAVE_SSIZE_T 1
#define HAVE_WCHAR_H 1
#define HAVE_UNISTD_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_PTHREAD_H 1
#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long
#define HAVE_DLOPEN 1
#define HAVE_FORK 1
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1
#define HAVE_CLOCK_GETTIME 1

#endif /* !Py_CONFIG_H */
