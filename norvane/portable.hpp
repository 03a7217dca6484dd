// The compiler extensions the sources use, each with a plain form where the
// compiler lacks it: the build then loses what the extension bought, never
// its correctness. Asked of the compiler itself (__has_attribute), never
// guessed from the system.
#pragma once

#ifdef __has_attribute
#define NV_HAS_ATTRIBUTE(x) __has_attribute(x)
#else
#define NV_HAS_ATTRIBUTE(x) 0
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
