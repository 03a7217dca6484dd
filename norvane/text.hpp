// A text of the module's data: pointer and length, both known at compile
// time, and whether it consists of name characters ([A-Za-z0-9_]), decided
// at compile time too: a plain module's compiler interns exactly those of
// its str constants (every CPython 3.8-3.15 with a GIL), so the module's
// strs of such texts are the host's interned ones, as there. Plain data:
// nothing here knows of Python objects.
#pragma once

#include <cstddef>

namespace nv {

struct Text {
    const char* s = nullptr;  // null: no text (None where a table allows it)
    int n = 0;                // an int beside the flag keeps a table entry at two words
    bool name_chars = false;
    constexpr Text() noexcept = default;
    template <std::size_t N>
    consteval Text(const char (&lit)[N]) noexcept  // NOLINT(google-explicit-constructor)
        : s(lit), n(static_cast<int>(N - 1)), name_chars(all_name_chars(lit, N - 1)) {}

private:
    static consteval bool all_name_chars(const char* p, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                return false;
        }
        return true;
    }
};

}  // namespace nv
