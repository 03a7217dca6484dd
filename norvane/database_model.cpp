// Database model vocabulary: the three constant classes of connection
// states, attribute kinds and table reflection states, and the display
// names of the database types.
#include "definition_values.hpp"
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
    using namespace value;
    ConstantClass c("ConnectStatus", line::ConnectStatus, ConnectStatus__doc);
    return c.member("ON", line::ConnectStatus__ON, text(ConnectStatus__ON))
           && c.member("OFF", line::ConnectStatus__OFF, text(ConnectStatus__OFF))
           && c.member("CONNECTING", line::ConnectStatus__CONNECTING, text(ConnectStatus__CONNECTING))
           && c.member("FAILED", line::ConnectStatus__FAILED, text(ConnectStatus__FAILED)) && c.define();
}

bool define_attr_type() noexcept {
    using namespace value;
    ConstantClass c("AttrType", line::AttrType, AttrType__doc);
    return c.member("COLUMN", line::AttrType__COLUMN, integer(AttrType__COLUMN))
           && c.member("TOONE", line::AttrType__TOONE, integer(AttrType__TOONE))
           && c.member("TOMANY", line::AttrType__TOMANY, integer(AttrType__TOMANY)) && c.define();
}

bool define_table_reflect_status() noexcept {
    using namespace value;
    ConstantClass c("TableReflectStatus", line::TableReflectStatus, TableReflectStatus__doc);
    return c.member("LISTED", line::TableReflectStatus__LISTED, integer(TableReflectStatus__LISTED))
           && c.member("REFLECTED", line::TableReflectStatus__REFLECTED,
                       integer(TableReflectStatus__REFLECTED))
           && c.member("MAPPED", line::TableReflectStatus__MAPPED, integer(TableReflectStatus__MAPPED))
           && c.member("FAILED", line::TableReflectStatus__FAILED, integer(TableReflectStatus__FAILED))
           && c.define();
}

namespace {

constexpr const auto& kDbTypes = value::USERFRIENDLY_DBTYPES;

constexpr std::size_t kDbTypeCount = sizeof kDbTypes / sizeof kDbTypes[0];

// The table's texts in its order, key then display name, to be packed.
struct DbTypeTexts {
    Text texts[2 * kDbTypeCount];
};
consteval DbTypeTexts db_type_texts() {
    DbTypeTexts out{};
    for (std::size_t i = 0; i < kDbTypeCount; ++i) {
        out.texts[2 * i] = kDbTypes[i].key;
        out.texts[2 * i + 1] = kDbTypes[i].value;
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
