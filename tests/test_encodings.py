"""The encoding catalogue and the two tables derived from it."""
import pytest

MYSQL_POSITIONS = [0, 1, 9, 10, 20, 24, 30, 31, 36, 37, *range(39, 46), 54, 55, 60, 61, 62, 64,
                   68, 69, 73, 74, 77, 78, 80, 82, 84]


def test_catalogue_shape(nc):
    cat = nc.PY_ENCODINGS
    assert type(cat) is list and len(cat) == 85
    assert sum(len(e["aliases"]) for e in cat) == 263
    for e in cat:
        assert type(e) is dict and list(e) == ["aliases", "mysql"]
        assert type(e["aliases"]) is list and 1 <= len(e["aliases"]) <= 9
        assert all(type(a) is str for a in e["aliases"])
        assert e["mysql"] is None or (type(e["mysql"]) is str and e["mysql"])
    assert len({id(e) for e in cat}) == 85 and len({id(e["aliases"]) for e in cat}) == 85
    aliases = [a for e in cat for a in e["aliases"]]
    assert len({a.lower() for a in aliases}) == 263  # unique, even ignoring case
    assert [i for i, e in enumerate(cat) if e["mysql"] is not None] == MYSQL_POSITIONS
    assert len({e["mysql"] for e in cat if e["mysql"]}) == 29
    sizes = [len(e["aliases"]) for e in cat]
    assert [i for i, n in enumerate(sizes) if n == 1] == [7, 12, 22, 23, 27, 68, 69]
    assert [sizes.count(n) for n in range(1, 10)] == [7, 22, 30, 19, 4, 0, 0, 1, 2]


@pytest.mark.parametrize("position, aliases, mysql", [
    (0, ["ascii", "646", "us-ascii"], "ascii"),
    (7, ["cp737"], None),
    (42, ["euckr", "euc_kr", "korean", "ksc5601", "ks_c-5601", "ks_c-5601-1987", "ksx1001", "ks_x-1001"], "euckr"),
    (43, ["gb2312", "chinese", "csiso58gb231280", "euc-cn", "euccn", "eucgb2312-cn", "gb2312-1980",
          "gb2312-80", "iso-ir-58"], "gb2312"),
    (54, ["iso-8859-1", "iso8859_1", "latin1", "L1", "latin_1", "iso8859-1", "8859", "cp819", "latin"], "latin1"),
    (56, ["iso-8859-3", "iso8859_3", "latin3", "L3"], None),
    (64, ["iso-8859-13", "iso8859_13"], "latin7"),
    (68, ["koi8_r"], "koi8r"),
    (73, ["mac_latin2", "maclatin2", "maccentraleurope"], "macce"),
    (81, ["utf-16-be", "utf_16_be", "UTF-16BE"], None),
    (82, ["utf-16-le", "utf_16_le", "UTF-16LE"], "utf16le"),
    (84, ["utf-8", "utf_8", "U8", "UTF", "utf8"], "utf8"),
])
def test_catalogue_rows(nc, position, aliases, mysql):
    assert nc.PY_ENCODINGS[position] == {"aliases": aliases, "mysql": mysql}


@pytest.mark.parametrize("position, label", [
    (39, "ujis"), (40, "eucjis2004"), (45, "gb18030-2000"), (46, "hz-gb-2312"), (47, "iso-2022-jp"),
    (54, "iso-8859-1"), (67, "cp1361"), (68, "koi8_r"), (77, "shiftjis"), (84, "utf-8"),
])
def test_labels(nc, position, label):
    assert nc.PY_ENCODINGS[position]["aliases"][0] == label


def test_gui_encodings(nc):
    gui = nc.GUI_ENCODINGS
    assert type(gui) is list and len(gui) == 85
    for choice, entry in zip(gui, nc.PY_ENCODINGS):
        assert type(choice) is dict and list(choice) == ["label", "mysql"]
        assert choice["label"] is entry["aliases"][0]
        assert choice["mysql"] is (entry["mysql"] is not None)
    assert [i for i, c in enumerate(gui) if c["mysql"]] == MYSQL_POSITIONS
    assert [gui[i] for i in (0, 2, 45, 84)] == [
        {"label": "ascii", "mysql": True}, {"label": "big5hkscs", "mysql": False},
        {"label": "gb18030-2000", "mysql": True}, {"label": "utf-8", "mysql": True}]


def test_mysql_encodings(nc):
    table = nc.MYSQL_ENCODINGS
    assert type(table) is dict and len(table) == 114
    expected = [(a, e["mysql"]) for e in nc.PY_ENCODINGS if e["mysql"] for a in e["aliases"]]
    assert list(table.items()) == expected
    # The values are the catalogue's own objects.
    by_alias = {a: e["mysql"] for e in nc.PY_ENCODINGS for a in e["aliases"]}
    assert all(v is by_alias[k] for k, v in table.items())
    assert list(table)[:6] == ["ascii", "646", "us-ascii", "big5", "big5-tw", "csbig5"]
    assert list(table)[-5:] == ["utf-8", "utf_8", "U8", "UTF", "utf8"]


# (alias, MySQL name), None where the alias is absent from the table.
@pytest.mark.parametrize("alias, mysql", [
    ("646", "ascii"), ("jisx0213", "ujis"), ("sjis2004", "sjis"), ("UTF-16LE", "utf16le"),
    ("iso8859_13", "latin7"), ("maccentraleurope", "macce"), ("iso8859_1", "latin1"),
    ("iso8859-1", "latin1"), ("utf-16", "utf16"), ("utf_16", "utf16"), ("utf16", "utf16"),
    ("utf8", "utf8"), ("latin1", "latin1"),
    ("cp1252", None), ("big5hkscs", None), ("UTF-16BE", None), ("utf-7", None), ("latin3", None),
    ("LATIN1", None), ("latin7", None), ("macce", None), ("koi8r", None),
])
def test_mysql_lookup(nc, alias, mysql):
    assert nc.MYSQL_ENCODINGS.get(alias) == mysql
    assert (alias in nc.MYSQL_ENCODINGS) is (mysql is not None)


def test_loop_variables(nc):
    assert nc.enc is nc.PY_ENCODINGS[-1]
    assert nc.alias == "utf8" and nc.alias is nc.PY_ENCODINGS[-1]["aliases"][-1]


# Aliases the host's codecs do not know: the catalogue keeps them for its
# callers (see the README's encoding section).
UNKNOWN_TO_HOST = {"sjis2004"}


def host_codec(alias):
    import codecs

    try:
        return codecs.lookup(alias).name
    except LookupError:
        return None


def expected_split(entry):
    """Where the host itself parts an entry's aliases: 3.15 maps the generic
    Korean names to cp949, the superset, while euc_kr stays euc_kr."""
    import sys

    if entry["aliases"][0] == "euckr" and sys.version_info >= (3, 15):
        return {"euckr": "euc_kr", "euc_kr": "euc_kr", **{a: "cp949" for a in entry["aliases"][2:]}}
    return None


def test_every_alias_names_one_host_codec_of_its_own(nc):
    # The truth from outside: the host's codec registry. Every alias of an
    # entry resolves to one codec, and no two entries share a codec, so a
    # typo in an alias or aliases swapped between entries shows here.
    owner = {}
    for i, entry in enumerate(nc.PY_ENCODINGS):
        found = {a: host_codec(a) for a in entry["aliases"] if a not in UNKNOWN_TO_HOST}
        assert None not in found.values(), (entry, found)
        split = expected_split(entry)
        if split is not None:
            assert found == split
            found = {a: c for a, c in found.items() if c == "euc_kr"}
        assert len(set(found.values())) == 1, (entry, found)
        [codec] = set(found.values())
        assert codec not in owner, (entry, nc.PY_ENCODINGS[owner.get(codec, 0)])
        owner[codec] = i
    assert {a for e in nc.PY_ENCODINGS for a in e["aliases"] if host_codec(a) is None} == UNKNOWN_TO_HOST


def test_mysql_names_reuse_the_alias_objects(nc):
    # As a plain module's constants would (equal literals of one code object
    # are one object): a MySQL name spelt like an alias is that very str, and
    # equal MySQL names are one str.
    aliases = {a: a for e in nc.PY_ENCODINGS for a in e["aliases"]}
    names = {}
    reused = 0
    for e in nc.PY_ENCODINGS:
        m = e["mysql"]
        if m is None:
            continue
        if m in aliases:
            assert m is aliases[m], e
            reused += 1
        assert names.setdefault(m, m) is m, e
    assert reused == 27  # all but latin7, koi8r, koi8u, macce and utf16le, which no alias spells
