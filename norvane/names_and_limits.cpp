// Names, versions and limits: the patterns for version requirements and
// object names, and the length limits of stored fields.
#include "definitions.hpp"

namespace nv {

bool define_regex_version() noexcept {
    return bind("regex_version", compile_text(R"(^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$))"),
                line::regex_version);
}

bool define_regex_name_forbidden_chars() noexcept {
    return bind("regex_name_forbidden_chars", compile_text("[^a-zA-Z0-9_-]"),
                line::regex_name_forbidden_chars);
}

bool define_good_name_human_readable() noexcept {
    return bind("good_name_human_readable", text("[-_@~]"), line::good_name_human_readable);
}

bool define_regex_good_name_str() noexcept {
    return bind("regex_good_name_str", text("^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$"),
                line::regex_good_name_str);
}

bool define_regex_good_name() noexcept {
    return bind("regex_good_name", compile_named("regex_good_name_str"), line::regex_good_name);
}

// ID_MAX_LEN and APIKEY_MAX_LEN share the host's cached object for 128.
bool define_length_limits() noexcept {
    return bind("ID_MAX_LEN", integer(128), line::ID_MAX_LEN)
           && bind("PASSWORD_MAX_LEN", integer(256), line::PASSWORD_MAX_LEN)
           && bind("APIKEY_MAX_LEN", integer(128), line::APIKEY_MAX_LEN)
           && bind("DESC_MAX_LEN", integer(4096), line::DESC_MAX_LEN)
           && bind("EMAIL_MAX_LEN", integer(1024), line::EMAIL_MAX_LEN);
}

}  // namespace nv
