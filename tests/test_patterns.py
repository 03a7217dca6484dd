"""The match tables of the extension, query parameter, version and name patterns."""
import pytest

# text, regex_extension match (or None), regex_extension_case_insensitive match (or None)
EXTENSION_CASES = [
    ("t.json", ".json", ".json"),
    ("t.JSON", None, ".JSON"),
    ("t.Json", None, ".Json"),
    ("t.json\n", ".json", ".json"),
    ("t.json\n\n", None, None),
    ("t.json/", None, None),
    ("t.json?x=1", None, None),
    ("t.json ", None, None),
    ("tjson", None, None),
    ("t.jsonx", None, None),
    ("a.xml.txt", ".txt", ".txt"),
    (".json", ".json", ".json"),
    ("", None, None),
    ("t.j\u017fon", None, ".j\u017fon"),
    ("t.xsd", ".xsd", ".xsd"),
    ("t.html", ".html", ".html"),
    ("t.htm", None, None),
]


@pytest.mark.parametrize("text, exact, folded", EXTENSION_CASES)
def test_extension_patterns(nc, text, exact, folded):
    for pattern, expected in ((nc.regex_extension, exact), (nc.regex_extension_case_insensitive, folded)):
        m = pattern.search(text)
        assert (m and m.group()) == expected if expected else m is None
    if text.startswith(".") and exact:
        assert nc.regex_extension.match(text)


# query text, names of regex_all_params, names of regex_excluded_params
PARAM_CASES = [
    ("select * from t where id = :id and n = :name", ["id", "name"], []),
    ("x = :id and y = :id", ["id", "id"], []),
    ("(:id)", ["id"], []),
    (":id,:id2", ["id", "id2"], []),
    (":a$b", ["a$b"], []),
    (":$", ["$"], []),
    (":1", ["1"], []),
    (":na\u00efve", ["na\u00efve"], []),
    (":a-b and :a.b", ["a", "a"], []),
    ("':x'", ["x"], []),
    (":id\n", ["id"], []),
    ("a::int and ::id", ["int", "id"], ["int", "id"]),
    (":id::int", ["int"], ["int"]),
    ("12:30:45", ["45"], ["45"]),
    ("t[1:2]", ["2"], ["2"]),
    ("\\:id", ["id"], ["id"]),
    ("$:id", ["id"], ["id"]),
    ("\u00e9:x and _:x", ["x", "x"], ["x", "x"]),
    (":a:", [], []),
    (":a:b", ["b"], ["b"]),
    (":", [], []),
    ("::", [], []),
    (":-x", [], []),
]


@pytest.mark.parametrize("query, all_names, excluded", PARAM_CASES)
def test_query_parameter_patterns(nc, query, all_names, excluded):
    assert nc.regex_all_params.findall(query) == all_names
    assert nc.regex_excluded_params.findall(query) == excluded
    # Every excluded match ends where a match of the first pattern ends.
    ends = {m.end() for m in nc.regex_all_params.finditer(query)}
    assert all(m.end() in ends for m in nc.regex_excluded_params.finditer(query))


ARABIC = "\u0661.\u0662.\u0663"
# text, (group 1, group 2) or None
VERSION_CASES = [
    (">=1.2.3", (">=", "1.2.3")),
    (">= 12.34.56", (">=", "12.34.56")),
    ("=1.2.3", ("=", "1.2.3")),
    ("==1.2.3", ("==", "1.2.3")),
    ("<>1.2.3", ("<>", "1.2.3")),
    ("=>1.2.3", ("=>", "1.2.3")),
    (">=1.2.3\n", (">=", "1.2.3")),
    (">=\n1.2.3", (">=", "1.2.3")),
    (">=\u00a01.2.3", (">=", "1.2.3")),
    (">1x2y3", (">", "1x2y3")),
    (">1 2 3", (">", "1 2 3")),
    (">12345", (">", "12345")),
    (">123456", (">", "123456")),
    (">1234567", (">", "1234567")),
    (">12345678", (">", "12345678")),
    (">1234", None),
    (">123456789", None),
    (">=1.2", None),
    (">=1.2.3.4", None),
    (">=123.4.5", None),
    (">=1.2.345", None),
    ("1.2.3", None),
    (">>>1.2.3", None),
    (" >=1.2.3", None),
    (">=1.2.3 ", None),
    (">=1.2.3\n\n", None),
    (">=1.2.3\r\n", None),
    (">=1\n2.3", None),
    (">=" + ARABIC, (">=", ARABIC)),
]


@pytest.mark.parametrize("text, groups", VERSION_CASES)
def test_version_pattern(nc, text, groups):
    m = nc.regex_version.match(text)
    assert (m.groups() if m else None) == groups
    assert bool(nc.regex_version.search(text)) == bool(m)


def test_version_operators(nc):
    ops = "<=>"
    passing = [a + b for a in ops for b in ["", *ops]]
    assert all(nc.regex_version.match(op + "1.2.3").group(1) == op for op in passing)


GOOD_NAMES = ["a", "A1", "_", "x", "xm", "XM", "x_ml", "_xml", "a-b", "a@b", "a~b", "a_b", "a\n"]
BAD_NAMES = ["xml", "XML", "Xml", "xMl", "xmlfoo", "XMLA", "xmL_", "1abc", "-a", "@a", "~a",
             "a.b", "a b", "\u00e9", "a\u00e9", "", "a\n\n"]


NAMES = [(t, True) for t in GOOD_NAMES] + [(t, False) for t in BAD_NAMES]


@pytest.mark.parametrize("text, matches", NAMES)
def test_good_name_pattern(nc, text, matches):
    assert bool(nc.regex_good_name.match(text)) is matches
    assert bool(nc.regex_good_name.search(text)) is matches


@pytest.mark.parametrize("text, forbidden", [
    ("a-b_c1", []), ("ABC", []), ("a b", [" "]), ("a.b", ["."]), ("a@b", ["@"]),
    ("a~b", ["~"]), ("\u00e9", ["\u00e9"]), ("a\nb", ["\n"]), ("\u0661", ["\u0661"]),
])
def test_forbidden_chars(nc, text, forbidden):
    assert nc.regex_name_forbidden_chars.findall(text) == forbidden


def test_forbidden_chars_allow_exactly_64(nc):
    allowed = [chr(c) for c in range(0x300) if not nc.regex_name_forbidden_chars.search(chr(c))]
    assert len(allowed) == 64 and "-" in allowed and "_" in allowed
