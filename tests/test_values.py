"""Values, kinds, identities and namespace order of every attribute."""
import logging
import re
import threading
import types

import builtins
import pytest

from childlib import SEQUENCE  # noqa: F401  the names in order, shared with the children

# name, exact kind, value
PLAIN = [
    ("STD_HTTP_METHODS", tuple, ("GET", "POST", "PUT", "DELETE")),
    ("EXTENSIONS", list, ["xml", "xsd", "txt", "csv", "json", "html"]),
    ("MIME_TYPES", list, ["text/xml", "application/xml", "text/xsd", "text/csv",
                          "application/json", "text/plain", "text/html"]),
    ("querydef_permissions", list, ["create", "view"]),
    ("RESERVED_URL_PARAMS", list, ["limit", "offset", "depth", "sort", "distinct", "xmlType",
                                   "cardinality", "headers", "count", "wantarray", "separator",
                                   "wildcard", "csvNullStr"]),
    ("regex_or_extensions", str, r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$"),
    ("good_name_human_readable", str, "[-_@~]"),
    ("regex_good_name_str", str, "^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$"),
    ("ID_MAX_LEN", int, 128),
    ("PASSWORD_MAX_LEN", int, 256),
    ("APIKEY_MAX_LEN", int, 128),
    ("DESC_MAX_LEN", int, 4096),
    ("EMAIL_MAX_LEN", int, 1024),
    ("MAX_HEADER_LEN", int, 2000),
    ("DEFAULT_SEPARATOR", str, ","),
    ("ALT_SEPARATOR", str, "^"),
    ("DEFAULT_WILDCARD", str, "*"),
    ("USERFRIENDLY_DBTYPES", dict, {
        "mssql": "Microsoft SQL Server", "oracle": "Oracle", "db2": "DB2",
        "databricks": "Databricks", "snowflake": "Snowflake", "postgresql": "PostgreSQL",
        "mysql": "MySQL", "mariadb": "MariaDB", "sqlite": "SQLite", "sqlcipher": "SQLCipher"}),
]

# name, pattern text, flags beyond UNICODE, number of groups
PATTERNS = [
    ("regex_extension_case_insensitive", r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$", re.I, 0),
    ("regex_extension", r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$", 0, 0),
    ("regex_version", r"^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)", 0, 2),
    ("regex_name_forbidden_chars", "[^a-zA-Z0-9_-]", 0, 0),
    ("regex_good_name", "^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$", 0, 0),
    ("regex_all_params", ":([\\w\\$]+)(?![:\\w\\$])", 0, 1),
    ("regex_excluded_params", "[:\\w\\$\\x5c]:([\\w\\$]+)(?![:\\w\\$])", 0, 1),
]


def test_docstring(nc):
    assert nc.__doc__ == "Module with application wide common elements.\n\nStatic, regex, useful classes.\n\n"
    assert len(nc.__doc__) == 79


def test_namespace_order(nc):
    names = list(vars(nc))
    start = names.index("__builtins__")
    assert names[start:] == ["__builtins__", *SEQUENCE, "__test__"]
    assert set(names[:start]) <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                                  "__file__", "__path__", "__cached__"}


@pytest.mark.parametrize("attr, kind, value", PLAIN, ids=[p[0] for p in PLAIN])
def test_plain_values(nc, attr, kind, value):
    got = getattr(nc, attr)
    assert type(got) is kind
    assert got == value
    if kind in (list, tuple, dict):
        assert all(type(x) is str for x in got)
    if kind is dict:
        assert list(got) == list(value) and all(type(v) is str for v in got.values())


@pytest.mark.parametrize("attr, text, flags, groups", PATTERNS, ids=[p[0] for p in PATTERNS])
def test_compiled_patterns(nc, attr, text, flags, groups):
    pattern = getattr(nc, attr)
    assert isinstance(pattern, re.Pattern)
    assert pattern.pattern == text
    assert pattern.flags == re.UNICODE | flags
    assert pattern.groups == groups and pattern.groupindex == {}


def test_pattern_texts_lengths(nc):
    assert [len(p.pattern) for p in (nc.regex_extension, nc.regex_version, nc.regex_name_forbidden_chars,
                                     nc.regex_good_name, nc.regex_all_params, nc.regex_excluded_params)] \
        == [43, 37, 14, 43, 21, 32]
    assert nc.regex_good_name.pattern is nc.regex_good_name_str


def test_frame_attributes(nc):
    assert nc.logging is logging and nc.re is re and nc.threading is threading
    assert nc.__builtins__ is builtins
    assert nc.log is logging.getLogger("norvane")
    assert nc.__test__ == {} and type(nc.__test__) is dict
    lock = nc.push_pull_semaphore
    assert type(lock) is type(threading.RLock())
    # Unlocked, and re-entrant for its holder.
    assert lock.acquire(blocking=False)
    assert lock.acquire(blocking=False)
    lock.release()
    lock.release()
    results = []

    def other():
        took = lock.acquire(blocking=False)
        results.append(took)
        if took:
            lock.release()  # a dead thread must not hold it for the tests after this one

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert results == [True]  # another thread could take it: we released both levels


def test_identities(nc):
    assert nc.querydef_permissions is nc.userdef_permissions is nc.dbdef_permissions
    # One pattern text, shared by both patterns made from it, as the names
    # of a plain module would share it.
    assert nc.regex_extension.pattern is nc.regex_or_extensions
    assert nc.regex_extension_case_insensitive.pattern is nc.regex_or_extensions


def test_permission_list_is_shared(fresh):
    assert fresh.child("child_import", "shared_permission_list") == [["create", "view", "delete"]] * 2


CLASSES = [
    ("ConnectStatus", "Class attribute which indicate database connection state while reflecting.",
     [("ON", "Connected"), ("OFF", "Disconnected"), ("CONNECTING", "Connecting"), ("FAILED", "Failed")]),
    ("AttrType",
     "Class attribute which identifies types of object attributes.\n\n"
     "    It's needed by renderer to distinguish between columns,\n"
     "    many-to-one relation and one-to-many relation.\n\n"
     "    Used by IModel.get_attr_type method.\n\n    ",
     [("COLUMN", 1), ("TOONE", 2), ("TOMANY", 3)]),
    ("TableReflectStatus", "Class attributes which indicate reflection state of a table.",
     [("LISTED", 0), ("REFLECTED", 1), ("MAPPED", 2), ("FAILED", 3)]),
]


@pytest.mark.parametrize("cls_name, doc, members", CLASSES, ids=[c[0] for c in CLASSES])
def test_constant_classes(nc, cls_name, doc, members):
    cls = getattr(nc, cls_name)
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__name__ == cls.__qualname__ == cls_name
    assert cls.__module__ == "norvane.constants"
    assert cls.__doc__ == doc
    ns = list(vars(cls))
    assert ns[:2] == ["__module__", "__doc__"]  # type() takes __qualname__ out of the namespace
    assert [(k, vars(cls)[k]) for k in ns if not k.startswith("_")] == members
    # The kinds of the class's own values: True == 1 would pass an equality.
    assert [type(vars(cls)[k]) for k, _ in members] == [type(v) for _, v in members]
    assert set(ns) - {k for k, _ in members} == {"__module__", "__doc__", "__dict__", "__weakref__"}


def test_attr_type_doc_length(nc):
    assert len(nc.AttrType.__doc__) == 220 and nc.AttrType.__doc__.endswith("\n    ")


def test_default_auth_cfg(nc):
    cfg = nc.DEFAULT_AUTH_CFG
    assert cfg == {"authentication_policies": {
        "jwt": {"enabled": False, "priority": 10, "gui": {"visible": True}, "identity_providers": None},
        "login_form": {"enabled": True, "priority": 20, "gui": {"visible": True}},
        "apikey": {"enabled": True, "priority": 10, "appid_name": "appid", "apikey_name": "apikey",
                   "gui": {"visible": False}},
        "basic": {"enabled": False, "priority": 30},
        "cookie": {"enabled": True, "priority": 50},
    }}
    policies = cfg["authentication_policies"]
    # Order at every level, and bools that are bools.
    assert list(policies) == ["jwt", "login_form", "apikey", "basic", "cookie"]
    assert list(policies["jwt"]) == ["enabled", "priority", "gui", "identity_providers"]
    assert list(policies["apikey"]) == ["enabled", "priority", "appid_name", "apikey_name", "gui"]
    for p in policies.values():
        assert type(p["enabled"]) is bool and type(p["priority"]) is int
        if "gui" in p:
            assert type(p["gui"]["visible"]) is bool
    guis = [policies[k]["gui"] for k in ("jwt", "login_form", "apikey")]
    assert len({id(g) for g in guis}) == 3
    seen = set()

    def walk(d):
        assert id(d) not in seen
        seen.add(id(d))
        for v in d.values():
            if isinstance(v, dict):
                walk(v)
    walk(cfg)
    assert len(seen) == 10  # outer, policies, five policies, three gui


def test_dbtypes_exact_keys(nc):
    with pytest.raises(KeyError):
        nc.USERFRIENDLY_DBTYPES["MySQL"]
    with pytest.raises(KeyError):
        nc.USERFRIENDLY_DBTYPES["MYSQL"]


def test_reserved_params_case(nc):
    assert "xmlType" in nc.RESERVED_URL_PARAMS and "csvNullStr" in nc.RESERVED_URL_PARAMS
    assert not {"xmltype", "XMLTYPE", "csvnullstr", "CSVNULLSTR"} & set(nc.RESERVED_URL_PARAMS)
    assert len(set(nc.RESERVED_URL_PARAMS)) == 13


def test_module_has_no_functions(nc):
    assert not [v for v in vars(nc).values() if isinstance(v, (types.FunctionType, types.BuiltinFunctionType))]
