// Names, versions and limits: the patterns for version requirements and
// object names, and the length limits of stored fields.
#include "definition_values.hpp"
#include "definitions.hpp"

namespace nv {

// Binds the module's version and name patterns and its length limits, each from a constant in the
// value namespace together with its entry in line. Every function returns what bind reports, so a
// false result reaches the caller unchanged. The functions are independent except for the
// good-name pair, where the text has to be bound before the pattern is compiled.
bool define_regex_version() noexcept {
    return bind("regex_version", compile_text(value::regex_version, value::regex_version__flag),
                line::regex_version);
}

bool define_regex_name_forbidden_chars() noexcept {
    return bind("regex_name_forbidden_chars",
                compile_text(value::regex_name_forbidden_chars, value::regex_name_forbidden_chars__flag),
                line::regex_name_forbidden_chars);
}

bool define_good_name_human_readable() noexcept {
    return bind("good_name_human_readable", text(value::good_name_human_readable),
                line::good_name_human_readable);
}

bool define_regex_good_name_str() noexcept {
    return bind("regex_good_name_str", text(value::regex_good_name_str), line::regex_good_name_str);
}

bool define_regex_good_name() noexcept {
    // Passes the name of the text, not its value, so define_regex_good_name_str must have run
    // first; only the flag comes from the value table.
    return bind("regex_good_name", compile_named("regex_good_name_str", value::regex_good_name__flag),
                line::regex_good_name);
}

// ID_MAX_LEN and APIKEY_MAX_LEN share the host's cached object for 128.
bool define_length_limits() noexcept {
    // The chain stops at the first bind that fails: if PASSWORD_MAX_LEN fails, ID_MAX_LEN stays
    // bound and the last three are never tried.
    return bind("ID_MAX_LEN", integer(value::ID_MAX_LEN), line::ID_MAX_LEN)
           && bind("PASSWORD_MAX_LEN", integer(value::PASSWORD_MAX_LEN), line::PASSWORD_MAX_LEN)
           && bind("APIKEY_MAX_LEN", integer(value::APIKEY_MAX_LEN), line::APIKEY_MAX_LEN)
           && bind("DESC_MAX_LEN", integer(value::DESC_MAX_LEN), line::DESC_MAX_LEN)
           && bind("EMAIL_MAX_LEN", integer(value::EMAIL_MAX_LEN), line::EMAIL_MAX_LEN);
}

}  // namespace nv
