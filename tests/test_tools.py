"""tools/check_mysql_names.py: its tables, its handling of names, and (when a
server is given in NORVANE_MYSQL_SOCKET) what a real server says."""
import os

import pytest
from conftest import load_tool

tool = load_tool("check_mysql_names")


def test_groups_every_alias_under_its_character_set(nc):
    groups = tool.aliases_by_charset()
    assert sum(map(len, groups.values())) == len(nc.MYSQL_ENCODINGS) == 114
    assert groups["ujis"][:4] == ["ujis", "euc_jp", "eucjp", "u-jis"] and len(groups["ujis"]) == 9
    assert all(nc.MYSQL_ENCODINGS[a] == cs for cs, aliases in groups.items() for a in aliases)


def test_host_lacks_only_the_codec_sjis2004():
    found = tool.host_codecs()
    assert len(found) == 263
    assert [a for a, codec in found.items() if codec is None] == ["sjis2004"]


class FakeError(Exception):
    pass


class FakeConnection:
    """Records what would reach a server; every name converts, no SET NAMES fails."""
    Error = FakeError

    def __init__(self):
        self.sent = []

    def cursor(self):
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def execute(self, sql, params=None):
        self.sent.append((sql, params))

    def fetchone(self):
        sql = self.sent[-1][0]
        return ("10.x",) if "VERSION" in sql else ("cs", "417A")


def test_names_that_are_not_charset_names_never_reach_the_server(nc, monkeypatch):
    hostile = "latin1; DROP TABLE t; --"
    monkeypatch.setitem(nc.MYSQL_ENCODINGS, "evil", hostile)
    conn = FakeConnection()
    _, rows = tool.server_report(conn)
    [row] = [r for r in rows if r["charset"] == hostile]
    assert not row["known"] and "not sent" in row["error"]
    assert not any(hostile in sql for sql, _ in conn.sent)
    # The sample texts travel as parameters, never in the statement.
    converts = [(sql, params) for sql, params in conn.sent if "CONVERT" in sql]
    assert converts and all(params and set(params) <= set(tool.SAMPLES) for _, params in converts)
    assert not any(text in sql for sql, _ in converts for text in tool.SAMPLES)


@pytest.mark.parametrize("server_bytes, keeps, host, kind", [
    ("80", True, None, "server only"),            # latin1's euro sign: Windows-1252 on the server
    ("3F", False, "F09F9880", "host only"),       # utf8mb3 replaces a character beyond the BMP
    ("8C63", True, "A4D4A4A8A4C7A4B1", "bytes"),  # a Hangul syllable: UHC on the server, make-up in euc_kr
    ("8740", True, "8740", None),                 # cp932's circled digit: the same bytes
    ("3F", False, None, None),                    # neither can hold it
])
def test_difference_in_both_directions(server_bytes, keeps, host, kind):
    assert tool.difference(server_bytes, keeps, host) == kind


def test_codec_report_names_entries_split_between_codecs(capsys):
    import sys

    tool.print_codec_report()
    lines = capsys.readouterr().out.splitlines()
    flagged = [lines[i - 1].split()[0] for i, line in enumerate(lines) if "more than one codec" in line]
    assert flagged == (["euckr"] if sys.version_info >= (3, 15) else [])
    assert "  utf-8            utf-8->utf-8, utf_8->utf-8, U8->utf-8, UTF->utf-8, utf8->utf-8" in lines


@pytest.mark.skipif(not os.environ.get("NORVANE_MYSQL_SOCKET"), reason="no server (NORVANE_MYSQL_SOCKET)")
def test_against_a_real_server():
    pymysql = pytest.importorskip("pymysql")
    conn = pymysql.connect(unix_socket=os.environ["NORVANE_MYSQL_SOCKET"], user=os.environ.get("USER", "root"),
                           charset="utf8mb4", autocommit=True)
    try:
        _, rows = tool.server_report(conn)
    finally:
        conn.close()
    by = {r["charset"]: r for r in rows}
    assert not by["gb18030"]["known"]
    assert by["utf16"]["known"] and by["utf16"]["set_names"] is False
    assert by["utf16le"]["known"] and by["utf16le"]["set_names"] is False
    # The server's utf16 is big-endian without a byte-order mark; the host's
    # utf-16 codec writes little-endian after one.
    assert by["utf16"]["server_bytes"] == "0041007A" and tool.host_bytes("utf-16") == "FFFE41007A00"
    # Beyond ASCII, as the README reports it.
    def kind(charset, alias, text):
        server_bytes, keeps = by[charset]["samples"][text]
        return tool.difference(server_bytes, keeps, tool.host_bytes(alias, text))
    assert kind("latin1", "latin1", "\u20ac") == "server only"
    assert kind("utf8", "utf8", "\U0001f600") == "host only"
    assert kind("euckr", "euc_kr", "\ub620") == "bytes"
    assert kind("cp932", "cp932", "\u2460") is None
    assert kind("greek", "greek", "\u20ac") == "host only"
    assert kind("ujis", "euc_jis_2004", "\u00e9\u00df") == "bytes"
