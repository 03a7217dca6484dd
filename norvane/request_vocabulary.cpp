// Request vocabulary: HTTP methods, output extensions and MIME types,
// reserved URL parameters, separators and wildcard, and the patterns for
// output extensions and SQL query parameters.
#include "definitions.hpp"

namespace nv {
namespace {

constexpr Text kHttpMethods[] = {"GET", "POST", "PUT", "DELETE"};

constexpr Text kExtensions[] = {"xml", "xsd", "txt", "csv", "json", "html"};

constexpr Text kMimeTypes[] = {
    "text/xml", "application/xml", "text/xsd", "text/csv", "application/json", "text/plain", "text/html",
};

constexpr Text kReservedUrlParams[] = {
    "limit",   "offset", "depth",     "sort",      "distinct", "xmlType",    "cardinality",
    "headers", "count",  "wantarray", "separator", "wildcard", "csvNullStr",
};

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
    return bind("STD_HTTP_METHODS", str_tuple(packed<kHttpMethods>), line::STD_HTTP_METHODS);
}

bool define_extensions() noexcept {
    return bind("EXTENSIONS", str_list(packed<kExtensions>), line::EXTENSIONS);
}

bool define_mime_types() noexcept {
    return bind("MIME_TYPES", str_list(packed<kMimeTypes>), line::MIME_TYPES);
}

bool define_reserved_url_params() noexcept {
    return bind("RESERVED_URL_PARAMS", str_list(packed<kReservedUrlParams>), line::RESERVED_URL_PARAMS);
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
    return bind("regex_extension_case_insensitive", compile_named("regex_or_extensions", "IGNORECASE"),
                line::regex_extension_case_insensitive);
}

bool define_regex_extension() noexcept {
    return bind("regex_extension", compile_named("regex_or_extensions"), line::regex_extension);
}

bool define_regex_all_params() noexcept {
    return bind("regex_all_params", compile_text(R"(:([\w\$]+)(?![:\w\$]))", "UNICODE"),
                line::regex_all_params);
}

bool define_regex_excluded_params() noexcept {
    return bind("regex_excluded_params", compile_text(R"([:\w\$\x5c]:([\w\$]+)(?![:\w\$]))", "UNICODE"),
                line::regex_excluded_params);
}

bool define_max_header_len() noexcept { return bind("MAX_HEADER_LEN", integer(2000), line::MAX_HEADER_LEN); }

bool define_separators_and_wildcard() noexcept {
    return bind("DEFAULT_SEPARATOR", text(","), line::DEFAULT_SEPARATOR)
           && bind("ALT_SEPARATOR", text("^"), line::ALT_SEPARATOR)
           && bind("DEFAULT_WILDCARD", text("*"), line::DEFAULT_WILDCARD);
}

}  // namespace nv
