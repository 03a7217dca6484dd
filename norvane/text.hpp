// A text of the module's data: pointer and length, both known at compile
// time, and whether it consists of name characters ([A-Za-z0-9_]), decided
// at compile time too: a plain module's compiler interns exactly those of
// its str constants (every CPython 3.8-3.15 with a GIL), so the module's
// strs of such texts are the host's interned ones, as there. Plain data:
// nothing here knows of Python objects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nv {

// None in a table or a value of the source text: no text.
struct NoneType {};

struct Text {
    const char* s = nullptr;  // null: no text (None where a table allows it)
    int n = 0;                // an int beside the flag keeps a table entry at two words
    bool name_chars = false;
    constexpr Text() noexcept = default;
    consteval Text(NoneType) noexcept {}  // NOLINT(google-explicit-constructor)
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

// The rows of the tables that the build reads from the source text
// (tools/definition_values.py writes them into definition_values.hpp).

// An entry of the encodings' catalogue: its aliases in order (the first is
// the label), and its MySQL character set, or no text for None.
constexpr int kMaxAliases = 9;
struct Encoding {
    Text aliases[kMaxAliases];
    Text mysql;
};

// An entry of a dict display of texts to texts.
struct TextPair {
    Text key;
    Text value;
};

// A table's texts as the built module holds them: their characters in one
// array and each text as an offset into it, packed at compile time from a
// table of Text, which then only the compiler reads. A pointer per text
// would cost a load-time relocation each, on pages the loader then writes.
struct PackedText {
    static constexpr std::uint16_t kNoText = 0xFFFF;  // as Text's null: no text
    static constexpr int kMaxLength = 0xFF;           // what n holds: four bytes an entry
    std::uint16_t at = kNoText;
    std::uint8_t n = 0;
    bool name_chars = false;
};

// The text of a packed entry, pointing into its table's characters.
inline Text unpack(const char* chars, PackedText p) noexcept {
    Text t;
    if (p.at != PackedText::kNoText) {
        t.s = chars + p.at;
        t.n = p.n;
        t.name_chars = p.name_chars;
    }
    return t;
}

template <std::size_t N, std::size_t C>
struct PackedTexts {
    char chars[C > 0 ? C : 1] = {};
    PackedText texts[N] = {};
};

template <std::size_t N>
consteval std::size_t chars_of(const Text (&items)[N]) {
    std::size_t c = 0;
    for (const Text& t : items) c += static_cast<std::size_t>(t.n);
    return c;
}

// Never defined, and not constexpr: packing reaches it only for a text too
// long for its entry, and the compile stops there, naming it, rather than
// cutting the text.
void a_packed_table_text_is_longer_than_255_characters() noexcept;

// Packs the texts into `chars` from `at` on; returns the entry.
template <std::size_t C>
consteval PackedText pack_into(char (&chars)[C], std::size_t& at, Text t) {
    PackedText p;
    if (t.s == nullptr) return p;
    if (t.n > PackedText::kMaxLength) a_packed_table_text_is_longer_than_255_characters();
    p.at = static_cast<std::uint16_t>(at);
    p.n = static_cast<std::uint8_t>(t.n);
    p.name_chars = t.name_chars;
    for (int i = 0; i < t.n; ++i) chars[at++] = t.s[i];
    return p;
}

template <std::size_t C, std::size_t N>
consteval PackedTexts<N, C> pack(const Text (&items)[N]) {
    static_assert(C < PackedText::kNoText, "every offset fits beside the mark of no text");
    PackedTexts<N, C> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < N; ++i) out.texts[i] = pack_into(out.chars, at, items[i]);
    return out;
}

// A table of Text packed: str_list(packed<kTable>).
template <const auto& Table>
inline constexpr auto packed =  // NOLINT(bugprone-dynamic-static-initializers): made at compile time
    pack<chars_of(Table)>(Table);

}  // namespace nv
