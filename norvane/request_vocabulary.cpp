// Request vocabulary: HTTP methods, output extensions and MIME types,
// reserved URL parameters, separators and wildcard, and the patterns for
// output extensions and SQL query parameters.
#include "definition_values.hpp"
#include "definitions.hpp"

namespace nv {
namespace {

// The alternatives of the extension pattern: "\.{}$".format(e) for each
// element e of EXTENSIONS, in order, collected in a list.
Ref extension_alternatives() noexcept {
    Ref extensions = lookup("EXTENSIONS");
    if (!extensions) return {};
    Ref format = getattr(text("\\.{}$"), "format");
    Ref out = new_list(0);
    if (!format || !out) return {};
    bool ok = for_each(extensions.get(), [&](PyObject* element) {
        Ref alternative = call(format, borrow(element));
        return alternative && PyList_Append(out.get(), alternative.get()) == 0;
    });
    return ok ? static_cast<Ref&&>(out) : Ref{};
}

}  // namespace

bool define_std_http_methods() noexcept {
    return bind("STD_HTTP_METHODS", str_tuple(packed<value::STD_HTTP_METHODS>), line::STD_HTTP_METHODS);
}

bool define_extensions() noexcept {
    return bind("EXTENSIONS", str_list(packed<value::EXTENSIONS>), line::EXTENSIONS);
}

bool define_mime_types() noexcept {
    return bind("MIME_TYPES", str_list(packed<value::MIME_TYPES>), line::MIME_TYPES);
}

bool define_reserved_url_params() noexcept {
    return bind("RESERVED_URL_PARAMS", str_list(packed<value::RESERVED_URL_PARAMS>),
                line::RESERVED_URL_PARAMS);
}

// The generator's entry beneath the module's names the same line: the
// generator expression is on the definition's line.
bool define_regex_or_extensions() noexcept {
    at_line(line::regex_or_extensions);
    Ref alternatives = extension_alternatives();
    if (!alternatives) {
        add_traceback("genexpr");
        return false;
    }
    // "|".join(...) as the expression reads: the str's own method, called.
    return store("regex_or_extensions", call(getattr(text("|"), "join"), alternatives));
}

bool define_regex_extension_case_insensitive() noexcept {
    return bind("regex_extension_case_insensitive",
                compile_named("regex_or_extensions", value::regex_extension_case_insensitive__flag),
                line::regex_extension_case_insensitive);
}

bool define_regex_extension() noexcept {
    return bind("regex_extension", compile_named("regex_or_extensions", value::regex_extension__flag),
                line::regex_extension);
}

bool define_regex_all_params() noexcept {
    return bind("regex_all_params", compile_text(value::regex_all_params, value::regex_all_params__flag),
                line::regex_all_params);
}

bool define_regex_excluded_params() noexcept {
    return bind("regex_excluded_params",
                compile_text(value::regex_excluded_params, value::regex_excluded_params__flag),
                line::regex_excluded_params);
}

bool define_max_header_len() noexcept {
    return bind("MAX_HEADER_LEN", integer(value::MAX_HEADER_LEN), line::MAX_HEADER_LEN);
}

bool define_separators_and_wildcard() noexcept {
    return bind("DEFAULT_SEPARATOR", text(value::DEFAULT_SEPARATOR), line::DEFAULT_SEPARATOR)
           && bind("ALT_SEPARATOR", text(value::ALT_SEPARATOR), line::ALT_SEPARATOR)
           && bind("DEFAULT_WILDCARD", text(value::DEFAULT_WILDCARD), line::DEFAULT_WILDCARD);
}

}  // namespace nv
