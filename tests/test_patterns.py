"""The match tables of the extension, query parameter, version and name
patterns. Their cases are the README's tables (readme_tables reads every
row) and the few more below that the README does not show; each check here
runs over both."""
import pytest
from readme_tables import README, rows_of

if not README.exists():
    pytest.skip("README.md is not beside these tests (an installed wheel)", allow_module_level=True)


def cases(readme_rows, extra):
    """pytest params of the README's rows (by README line) and the extra
    cases (by text)."""
    return ([pytest.param(*row[:-1], id="README.md:%d" % row[-1]) for row in readme_rows]
            + [pytest.param(*case, id=repr(case[0])) for case in extra])


# Beyond the README's rows: text, regex_extension match (or None),
# regex_extension_case_insensitive match (or None)
EXTENSION_CASES = [
    ("t.Json", None, ".Json"),
    ("t.xsd", ".xsd", ".xsd"),
    ("t.html", ".html", ".html"),
    ("t.htm", None, None),
]


@pytest.mark.parametrize("text, exact, folded",
                         cases(rows_of("regex_extension", "regex_extension_case_insensitive"), EXTENSION_CASES))
def test_extension_patterns(nc, text, exact, folded):
    for pattern, expected in ((nc.regex_extension, exact), (nc.regex_extension_case_insensitive, folded)):
        m = pattern.search(text)
        assert (m and m.group()) == expected if expected else m is None
    if text.startswith(".") and exact:
        assert nc.regex_extension.match(text)


# Beyond the README's rows: query text, names of regex_all_params, names of
# regex_excluded_params
PARAM_CASES = [
    ("':x'", ["x"], []),
    (":id::int", ["int"], ["int"]),
    ("::", [], []),
]


@pytest.mark.parametrize("query, all_names, excluded",
                         cases(rows_of("regex_all_params", "regex_excluded_params"), PARAM_CASES))
def test_query_parameter_patterns(nc, query, all_names, excluded):
    assert nc.regex_all_params.findall(query) == all_names
    assert nc.regex_excluded_params.findall(query) == excluded
    # Every excluded match ends where a match of the first pattern ends.
    ends = {m.end() for m in nc.regex_all_params.finditer(query)}
    assert all(m.end() in ends for m in nc.regex_excluded_params.finditer(query))


# Beyond the README's rows: text, (group 1, group 2) or None
VERSION_CASES = [
    ("==1.2.3", ("==", "1.2.3")),
    (">1x2y3", (">", "1x2y3")),
    (">123456", (">", "123456")),
    (">1234567", (">", "1234567")),
    (">=1.2.345", None),
    ("1.2.3", None),
    (">=1\n2.3", None),
]


@pytest.mark.parametrize("text, groups", cases(rows_of("regex_version"), VERSION_CASES))
def test_version_pattern(nc, text, groups):
    m = nc.regex_version.match(text)
    assert (m.groups() if m else None) == groups
    assert bool(nc.regex_version.search(text)) == bool(m)


def test_version_operators(nc):
    ops = "<=>"
    passing = [a + b for a in ops for b in ["", *ops]]
    assert all(nc.regex_version.match(op + "1.2.3").group(1) == op for op in passing)


# Beyond the README's rows: text, the match of regex_good_name (or None)
NAME_CASES = [(t, t) for t in ["a", "x", "XM", "a-b", "a@b", "a_b"]] + [
    (t, None) for t in ["XML", "Xml", "xMl", "xmlfoo", "xmL_", "\u00e9"]]


@pytest.mark.parametrize("text, match", cases(rows_of("regex_good_name"), NAME_CASES))
def test_good_name_pattern(nc, text, match):
    m = nc.regex_good_name.match(text)
    assert (m and m.group()) == match if match else m is None
    assert bool(nc.regex_good_name.search(text)) is bool(m)


# Beyond the README's rows: text, what regex_name_forbidden_chars finds
FORBIDDEN_CASES = [("a@b", ["@"]), ("\u00e9", ["\u00e9"]), ("a\nb", ["\n"]), ("\u0661", ["\u0661"])]


@pytest.mark.parametrize("text, forbidden", cases(rows_of("regex_name_forbidden_chars"), FORBIDDEN_CASES))
def test_forbidden_chars(nc, text, forbidden):
    assert nc.regex_name_forbidden_chars.findall(text) == forbidden
    # What it finds is exactly the characters it finds one by one.
    assert [c for c in text if nc.regex_name_forbidden_chars.fullmatch(c)] == forbidden


def test_forbidden_chars_allow_exactly_64(nc):
    allowed = [chr(c) for c in range(0x300) if not nc.regex_name_forbidden_chars.search(chr(c))]
    assert len(allowed) == 64 and "-" in allowed and "_" in allowed
