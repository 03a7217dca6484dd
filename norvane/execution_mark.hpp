// The search for the host's execution mark in a module object: which of its
// pointer-sized words holds the state pointer. Plain words and addresses,
// nothing of Python's (so that it is checked apart from any runtime); the
// mark itself is taken off by drop_execution_mark (execution_mark.cpp).
#pragma once

#include <cstring>

namespace nv::mark {

// The words every runtime's module object has at least: the object header
// (reference count and type), the namespace, the definition (up to 3.14),
// the state pointer, the weak reference list and the name. 3.15's object is
// larger still.
inline constexpr int kModuleObjectWords = 7;

// How many of the first words are searched. The state pointer is the fifth
// word in 3.8-3.14, the fourth in 3.15, and the seventh in a 3.8-3.12 built
// with --with-trace-refs, whose object header begins with two more words
// (the links of the list of all objects; 3.13 keeps that list elsewhere).
// The search stops at the first match: within these words it never reads
// past the object on any of those layouts.
inline constexpr int kStateScanWords = 7;
static_assert(kStateScanWords <= kModuleObjectWords, "the search stays inside every module object");

inline void* word_at(const void* object, int i) noexcept {
    void* w = nullptr;
    std::memcpy(&w, static_cast<const char*>(object) + i * sizeof(void*), sizeof w);
    return w;
}

inline void set_word(void* object, int i, void* w) noexcept {
    std::memcpy(static_cast<char*>(object) + i * sizeof(void*), &w, sizeof w);
}

// The first of the searched words that holds the mark, or -1. A fresh
// block's address is no other field's value (the header's links, the
// namespace, the name and the definition are other objects).
inline int find_word(const void* object, const void* mark) noexcept {
    for (int i = 0; i < kStateScanWords; ++i) {
        if (word_at(object, i) == mark) return i;
    }
    return -1;
}

}  // namespace nv::mark
