// Character encodings: the catalogue of encodings with their aliases and
// MySQL character sets, and the GUI and MySQL tables derived from it.
#include "definition_values.hpp"
#include "definitions.hpp"

#include <cstdint>

namespace nv {
namespace {

// The catalogue, as the text lists it (definition_values.hpp).
constexpr const auto& kCatalogue = value::PY_ENCODINGS;

constexpr Py_ssize_t kEntries = sizeof kCatalogue / sizeof kCatalogue[0];

constexpr int alias_count(const Encoding& e) {
    int n = 0;
    while (n < kMaxAliases && e.aliases[n].s != nullptr) ++n;
    return n;
}

constexpr bool same_text(Text a, Text b) {
    if (a.n != b.n) return false;
    for (Py_ssize_t i = 0; i < a.n; ++i)
        if (a.s[i] != b.s[i]) return false;
    return true;
}

// Where a MySQL name is already a text of the catalogue (one of the entry's
// own aliases, or the MySQL name of an earlier entry), that very str is used
// again, as a plain module's compiler shares its equal constants.
struct Source {
    int entry = -1;  // -1: a str of its own
    int alias = -1;  // -1: that entry's MySQL name
};

struct Sources {
    Source of[kEntries];
};

consteval Sources mysql_sources() {
    Sources out{};
    for (int i = 0; i < kEntries; ++i) {
        const Text m = kCatalogue[i].mysql;
        if (m.s == nullptr) continue;
        for (int j = 0; j < alias_count(kCatalogue[i]); ++j)
            if (same_text(kCatalogue[i].aliases[j], m)) out.of[i] = {i, j};
        for (int k = 0; k < i && out.of[i].entry < 0; ++k)
            if (kCatalogue[k].mysql.s != nullptr && same_text(kCatalogue[k].mysql, m)) out.of[i] = {k, -1};
    }
    return out;
}

constexpr Sources kMysqlSources = mysql_sources();

consteval bool aliases_only_own() {
    for (int i = 0; i < kEntries; ++i)
        if (kMysqlSources.of[i].alias >= 0 && kMysqlSources.of[i].entry != i) return false;
    return true;
}
static_assert(aliases_only_own(), "an alias is shared only within its own entry");
static_assert(kMaxAliases <= kMaxSequence);

// The catalogue as the built module holds it: every text packed into one
// array of characters at compile time, and each row as offsets into it
// (the table above is read by the compiler only).
struct PackedRow {
    PackedText aliases[kMaxAliases];
    PackedText mysql;
    std::uint8_t count = 0;  // aliases
};

consteval std::size_t catalogue_chars() {
    std::size_t n = 0;
    for (const Encoding& e : kCatalogue) n += chars_of(e.aliases) + static_cast<std::size_t>(e.mysql.n);
    return n;
}

struct PackedCatalogue {
    char chars[catalogue_chars()];
    PackedRow rows[kEntries];
};

consteval PackedCatalogue pack_catalogue() {
    static_assert(catalogue_chars() < PackedText::kNoText, "every offset fits beside the mark of no text");
    PackedCatalogue out{};
    std::size_t at = 0;
    for (int i = 0; i < kEntries; ++i) {
        const Encoding& e = kCatalogue[i];
        PackedRow& row = out.rows[i];
        row.count = static_cast<std::uint8_t>(alias_count(e));
        for (int j = 0; j < row.count; ++j) row.aliases[j] = pack_into(out.chars, at, e.aliases[j]);
        row.mysql = pack_into(out.chars, at, e.mysql);
    }
    return out;
}

constexpr PackedCatalogue kPacked = pack_catalogue();

// container[key], as the subscript operator does it, with a shortcut for
// the plain dicts and lists that the catalogue is made of.
Ref item(PyObject* container, PyObject* key) noexcept {
    if (is_exact(container, &PyDict_Type)) {
        if (PyObject* v = PyDict_GetItemWithError(container, key)) return borrow(v);
        if (PyErr_Occurred()) return {};
        // A miss: the KeyError the subscript raises, without a second
        // lookup (a colliding key's __eq__ would run twice). An exact dict
        // has no __missing__; the key goes in a tuple, as the host does, so
        // that a tuple key is not taken for the exception's arguments.
        if (Ref args = tuple_of_one(key)) PyErr_SetObject(PyExc_KeyError, args.get());
        return {};
    }
    return steal(PyObject_GetItem(container, key));
}

// container[0], with the shortcut for a plain non-empty list.
Ref first_item(PyObject* container) noexcept {
    if (g_own_runtime && is_exact(container, &PyList_Type) && own::list_size(container) > 0)
        return borrow(own::list_item(container, 0));
    Ref zero = integer(0);
    return zero ? steal(PyObject_GetItem(container, zero.get())) : Ref{};  // the host decides
}

Ref alias_list(const PackedRow& row) noexcept {
    return str_sequence(kPacked.chars, row.aliases, row.count, false);
}

}  // namespace

static_assert(sizeof line::PY_ENCODINGS__items / sizeof line::PY_ENCODINGS__items[0] == kEntries,
              "norvane/constants lists as many encodings as the catalogue");

bool define_py_encodings() noexcept {
    at_line(line::PY_ENCODINGS);
    Ref key_aliases = name("aliases");
    Ref key_mysql = name("mysql");
    if (!key_aliases || !key_mysql) return false;
    // The entries first, the list last, as the list display does. The MySQL
    // strs that later entries use again are held here, not borrowed from the
    // entries: code the collector runs may take them out of the entries.
    Ref entries[kEntries];
    Ref mysql_of[kEntries];
    for (Py_ssize_t i = 0; i < kEntries; ++i) {
        at_line(line::PY_ENCODINGS__items[i]);  // the entry's own display
        const PackedRow& e = kPacked.rows[i];
        const Source src = kMysqlSources.of[i];
        Ref aliases = alias_list(e);
        if (!aliases) return false;
        // One of the entry's own aliases is read from the list just made,
        // before anything else can run.
        Ref mysql = e.mysql.at == PackedText::kNoText ? none()
                    : src.entry < 0                   ? text(unpack(kPacked.chars, e.mysql))
                    : src.alias < 0                   ? borrow(mysql_of[src.entry].get())
                                                      : fresh_list_item(aliases.get(), src.alias);
        if (!mysql) return false;
        mysql_of[i] = borrow(mysql.get());
        DictBuilder entry;
        if (!entry.set(key_aliases.get(), aliases) || !entry.set(key_mysql.get(), mysql)) return false;
        entries[i] = entry.take();
    }
    at_line(line::PY_ENCODINGS);
    return store("PY_ENCODINGS", list_of(entries, kEntries));
}

// [{"label": e["aliases"][0], "mysql": e["mysql"] is not None} for e in PY_ENCODINGS]
bool define_gui_encodings() noexcept {
    at_line(line::GUI_ENCODINGS);
    Ref catalogue = lookup("PY_ENCODINGS");
    Ref key_aliases = name("aliases");
    Ref key_mysql = name("mysql");
    Ref key_label = name("label");
    // Grown as the comprehension grows its list: never a slot unfilled.
    Ref choices = new_list(0);
    if (!catalogue || !key_aliases || !key_mysql || !key_label || !choices) return false;
    bool ok = for_each(catalogue.get(), [&](PyObject* entry) {
        Ref aliases = item(entry, key_aliases.get());
        Ref label = aliases ? first_item(aliases.get()) : Ref{};
        Ref mysql = label ? item(entry, key_mysql.get()) : Ref{};
        if (!mysql) return false;
        DictBuilder choice;
        if (!choice.set(key_label.get(), label)
            || !choice.set(key_mysql.get(), boolean(mysql.get() != Py_None)))
            return false;
        return PyList_Append(choices.get(), choice.take().get()) == 0;
    });
    return ok && store("GUI_ENCODINGS", choices);
}

bool define_mysql_encodings() noexcept { return bind("MYSQL_ENCODINGS", new_dict(), line::MYSQL_ENCODINGS); }

// for enc in PY_ENCODINGS:
//     if enc["mysql"]:
//         for alias in enc["aliases"]:
//             MYSQL_ENCODINGS[alias] = enc["mysql"]
// Every name is read from, and the loop variables bound in, the namespace.
// Each of the four statements names its own line, as the plain loop's would.
bool fill_mysql_encodings() noexcept {
    at_line(line::enc);
    Ref catalogue = lookup("PY_ENCODINGS");
    Ref key_enc = name("enc");
    Ref key_alias = name("alias");
    Ref key_table = name("MYSQL_ENCODINGS");
    Ref key_aliases = name("aliases");
    Ref key_mysql = name("mysql");
    if (!catalogue || !key_enc || !key_alias || !key_table || !key_aliases || !key_mysql) return false;
    auto enc_item = [&](PyObject* key) {
        Ref enc = lookup(key_enc.get());
        return enc ? item(enc.get(), key) : Ref{};
    };
    // Each pass ends back on its loop's line: the iterator's next item is
    // the for statement's.
    return for_each(catalogue.get(), [&](PyObject* entry) {
        if (!store(key_enc.get(), entry)) return false;
        at_line(line::enc__if);
        Ref mysql = enc_item(key_mysql.get());
        if (!mysql) return false;
        const int truth = PyObject_IsTrue(mysql.get());
        if (truth < 0) return false;
        if (truth == 0) {
            at_line(line::enc);
            return true;
        }
        at_line(line::alias);
        Ref aliases = enc_item(key_aliases.get());
        const bool ok = aliases && for_each(aliases.get(), [&](PyObject* alias) {
                            if (!store(key_alias.get(), alias)) return false;
                            at_line(line::MYSQL_ENCODINGS__item);
                            Ref value = enc_item(key_mysql.get());
                            Ref table = value ? lookup(key_table.get()) : Ref{};
                            Ref key = table ? lookup(key_alias.get()) : Ref{};
                            if (!key) return false;
                            if ((is_exact(table.get(), &PyDict_Type)
                                     ? PyDict_SetItem(table.get(), key.get(), value.get())
                                     : PyObject_SetItem(table.get(), key.get(), value.get()))
                                != 0)
                                return false;
                            at_line(line::alias);
                            return true;
                        });
        if (!ok) return false;
        at_line(line::enc);
        return true;
    });
}

}  // namespace nv
