// Database model vocabulary: the three constant classes of connection
// states, attribute kinds and table reflection states, and the display
// names of the database types.
#include "definitions.hpp"

namespace nv {
namespace {

// Builds one constant class: a namespace with __module__, __qualname__ and
// __doc__, then the members in order, then type(name, (), namespace) bound
// under the name. As a class statement does, __module__ is the module's
// __name__ read by name, and one interned str is both the name passed to
// type() (its __name__) and __qualname__. A failure names the line of the
// member being stored, or else the line of the class statement.
class ConstantClass {
public:
    ConstantClass(Text class_name, int line, Text doc) noexcept : name_(class_name), line_(line) {
        at_line(line_);
        ok_ = ns_.set("__module__", lookup("__name__")) && ns_.set("__qualname__", name(class_name))
              && ns_.set("__doc__", text(doc));
    }
    bool member(Text member_name, int line, const Ref& value) noexcept {
        if (!ok_) return false;  // the namespace's own failure keeps the class's line
        at_line(line);
        return (ok_ = ns_.set(member_name, value));
    }
    bool define() noexcept {
        at_line(line_);
        if (!ok_) return false;
        Ref bases = new_tuple(0);
        Ref cls = call(borrow(reinterpret_cast<PyObject*>(&PyType_Type)), name(name_), bases, ns_.take());
        return store(name_, cls);
    }

private:
    Text name_;
    int line_;
    DictBuilder ns_;
    bool ok_ = false;
};

}  // namespace

bool define_connect_status() noexcept {
    ConstantClass c("ConnectStatus", line::ConnectStatus,
                    "Class attribute which indicate database connection state while reflecting.");
    return c.member("ON", line::ConnectStatus__ON, text("Connected"))
           && c.member("OFF", line::ConnectStatus__OFF, text("Disconnected"))
           && c.member("CONNECTING", line::ConnectStatus__CONNECTING, text("Connecting"))
           && c.member("FAILED", line::ConnectStatus__FAILED, text("Failed")) && c.define();
}

bool define_attr_type() noexcept {
    ConstantClass c("AttrType", line::AttrType,
                    "Class attribute which identifies types of object attributes.\n"
                    "\n"
                    "    It's needed by renderer to distinguish between columns,\n"
                    "    many-to-one relation and one-to-many relation.\n"
                    "\n"
                    "    Used by IModel.get_attr_type method.\n"
                    "\n"
                    "    ");
    return c.member("COLUMN", line::AttrType__COLUMN, integer(1))
           && c.member("TOONE", line::AttrType__TOONE, integer(2))
           && c.member("TOMANY", line::AttrType__TOMANY, integer(3)) && c.define();
}

bool define_table_reflect_status() noexcept {
    ConstantClass c("TableReflectStatus", line::TableReflectStatus,
                    "Class attributes which indicate reflection state of a table.");
    return c.member("LISTED", line::TableReflectStatus__LISTED, integer(0))
           && c.member("REFLECTED", line::TableReflectStatus__REFLECTED, integer(1))
           && c.member("MAPPED", line::TableReflectStatus__MAPPED, integer(2))
           && c.member("FAILED", line::TableReflectStatus__FAILED, integer(3)) && c.define();
}

namespace {

struct DbType {
    Text key;
    Text display;
};

constexpr DbType kDbTypes[] = {
    {"mssql", "Microsoft SQL Server"},
    {"oracle", "Oracle"},
    {"db2", "DB2"},
    {"databricks", "Databricks"},
    {"snowflake", "Snowflake"},
    {"postgresql", "PostgreSQL"},
    {"mysql", "MySQL"},
    {"mariadb", "MariaDB"},
    {"sqlite", "SQLite"},
    {"sqlcipher", "SQLCipher"},
};

constexpr std::size_t kDbTypeCount = sizeof kDbTypes / sizeof kDbTypes[0];

// The table's texts in its order, key then display name, to be packed.
struct DbTypeTexts {
    Text texts[2 * kDbTypeCount];
};
consteval DbTypeTexts db_type_texts() {
    DbTypeTexts out{};
    for (std::size_t i = 0; i < kDbTypeCount; ++i) {
        out.texts[2 * i] = kDbTypes[i].key;
        out.texts[2 * i + 1] = kDbTypes[i].display;
    }
    return out;
}
constexpr DbTypeTexts kDbTypeTexts = db_type_texts();
constexpr auto kDbTypesPacked = pack<chars_of(kDbTypeTexts.texts)>(kDbTypeTexts.texts);

}  // namespace

bool define_userfriendly_dbtypes() noexcept {
    at_line(line::USERFRIENDLY_DBTYPES);
    DictBuilder d;
    const auto& t = kDbTypesPacked;
    for (std::size_t i = 0; i < kDbTypeCount; ++i) {
        if (!d.set(unpack(t.chars, t.texts[2 * i]), text(unpack(t.chars, t.texts[2 * i + 1])))) return false;
    }
    return store("USERFRIENDLY_DBTYPES", d.take());
}

}  // namespace nv
