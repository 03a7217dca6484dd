// The compiler extensions the sources use, each with a plain form where the
// compiler lacks it: the build then loses what the extension bought, never
// its correctness. Asked of the compiler itself (__has_attribute,
// __has_builtin), never guessed from the system.
#pragma once

#include <cstring>

#ifdef __has_attribute
#define NV_HAS_ATTRIBUTE(x) __has_attribute(x)
#else
#define NV_HAS_ATTRIBUTE(x) 0
#endif
#ifdef __has_builtin
#define NV_HAS_BUILTIN(x) __has_builtin(x)
#else
#define NV_HAS_BUILTIN(x) 0
#endif

// Symbol visibility. CMake builds with hidden as the default where the
// compiler has it; the entry is exported explicitly (3.8's PyMODINIT_FUNC
// does not mark it), and a symbol only the C library reads stays hidden.
#if defined(_WIN32)
#define NV_EXPORT __declspec(dllexport)
#define NV_HIDDEN
#elif NV_HAS_ATTRIBUTE(visibility)
#define NV_EXPORT __attribute__((visibility("default")))
#define NV_HIDDEN __attribute__((visibility("hidden")))
#else
#define NV_EXPORT
#define NV_HIDDEN
#endif

// A function kept out of line (the profile build's steps).
#if NV_HAS_ATTRIBUTE(noinline)
#define NV_NOINLINE __attribute__((noinline))
#else
#define NV_NOINLINE
#endif

// A reference the dynamic linker leaves null where no library defines it.
// Without it, such a symbol is simply not used.
#if NV_HAS_ATTRIBUTE(weak) && !defined(_WIN32)
#define NV_HAS_WEAK 1
#else
#define NV_HAS_WEAK 0
#endif

// A copy of a size known at compile time, which the builtin makes a single
// move; the C library's memcpy is an import the loader would bind.
#if NV_HAS_BUILTIN(__builtin_memcpy)
#define NV_MEMCPY(to, from, n) __builtin_memcpy(to, from, n)
#else
#define NV_MEMCPY(to, from, n) std::memcpy(to, from, n)
#endif
