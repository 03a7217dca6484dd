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


@pytest.mark.parametrize("version, label", [
    ("10.11.18-MariaDB-0+deb12u1", "MariaDB 10.11"),
    ("11.8.9-MariaDB-4", "MariaDB 11.8"),
    ("9.7.4-2", "MySQL 9.7"),
    ("unknown", None),
])
def test_server_label(version, label):
    assert tool.server_label(version) == label


def row(charset, aliases, samples, known=True, server_name=None, set_names=True):
    return {"charset": charset, "aliases": aliases, "known": known, "server_name": server_name or charset,
            "set_names": set_names, "samples": samples}


# The host's own bytes for the rows below, so that only the server's side is made up.
EURO_CP1252 = "\u20ac".encode("cp1252").hex().upper()


@pytest.mark.parametrize("r, facts", [
    (row("latin1", ["latin1"], {"Az": ("417A", True), "\u20ac": (EURO_CP1252, True)}),
     ["`\u20ac` stored, the codec cannot"]),
    (row("utf8", ["utf8"], {"Az": ("417A", True), "\U0001f600": ("3F", False)}, server_name="utf8mb3"),
     ["is `utf8mb3`", "`\U0001f600` replaced"]),
    (row("utf16", ["utf-16"], {"Az": ("0041007A", True), "\u00e9": ("00E9", True)}, set_names=False),
     ["not for connections", "every text other bytes"]),
    # Aliases of two codecs: only the one that differs is named.
    (row("sjis", ["sjis", "shift_jis_2004"], {"Az": ("417A", True), "\u2460": ("3F", False)}),
     ["`\u2460` replaced (shift_jis_2004)"]),
    (row("gb18030", ["gb18030"], {}, known=False), ["unknown"]),
    (row("ascii", ["ascii"], {"Az": ("417A", True), "\u00e9": ("3F", False)}), ["same"]),
])
def test_server_facts(r, facts):
    assert tool.server_facts(r) == facts


class FakeDriver:
    """A driver module that records what reaches its connections."""

    class Error(Exception):
        pass

    class OperationalError(Error):
        pass

    def __init__(self, refuse=None, lose=()):
        self.refuse, self.lose, self.sent, self.table = refuse, lose, [], []

    def connect(self, **kw):
        if self.refuse:
            raise self.OperationalError(self.refuse, "refused")
        self.sent.append(("connect", kw))
        return self

    def cursor(self):
        return self

    def close(self):
        pass

    def execute(self, sql, params=None):
        self.sent.append((sql, params))
        if sql.startswith("INSERT"):
            self.table = ["?" if params[0] in self.lose else params[0]]

    def fetchone(self):
        return (self.table[0],)


SAMPLES_HELD = {"Az": ("417A", True), "\u00e9": ("E9", True), "\u20ac": ("3F", False)}


@pytest.mark.parametrize("driver, outcome", [
    (FakeDriver(), "kept"),
    (FakeDriver(lose={"\u00e9"}), "lost `\u00e9`"),
    (FakeDriver(refuse=2019), "unknown to the driver"),   # CR_CANT_READ_CHARSET, the client's
    (FakeDriver(refuse=1115), "refused by the server"),   # ER_UNKNOWN_CHARACTER_SET
    (FakeDriver(refuse=-1), "unknown to the driver"),     # not in mysql-connector-python's own table
    (FakeDriver(refuse=1231), "refused by the server"),   # ER_WRONG_VALUE_FOR_VAR: SET NAMES utf16
])
def test_driver_outcome(driver, outcome):
    assert tool.driver_outcome(driver, "/nowhere.sock", "root", "", "db", row("latin1", ["latin1"], SAMPLES_HELD)) \
        == outcome
    # Only the samples the server's character set holds are written.
    written = [params[0] for sql, params in driver.sent if sql.startswith("INSERT")]
    assert written in ([], ["Az", "\u00e9"])


def test_driver_outcome_sends_no_name_not_of_the_shape():
    driver = FakeDriver()
    hostile = row("latin1) ENGINE=x; DROP TABLE t; --", ["latin1"], SAMPLES_HELD)
    assert tool.driver_outcome(driver, "/nowhere.sock", "root", "", "db", hostile) == \
        "not a character-set name; not sent to the server"
    assert driver.sent == []


@pytest.mark.parametrize("where", ["missing", "file"])
def test_no_server_is_one_line(tmp_path, where):
    """Pointed at no socket, or at a file that is none: one line, status 1."""
    import subprocess
    import sys

    pytest.importorskip("pymysql")
    path = tmp_path / "mysqld.sock"
    if where == "file":
        path.write_text("not a socket\n")
    proc = subprocess.run([sys.executable, tool.__file__, "--socket", str(path), "--user", "probe"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120,
                          env=dict(os.environ, MYSQL_PWD=""))
    lines = proc.stderr.splitlines()
    assert proc.returncode == 1 and proc.stdout == "" and len(lines) == 1, proc.stderr
    assert lines[0].startswith("check_mysql_names.py: no server reached at the socket %s as probe: (2003) " % path)
