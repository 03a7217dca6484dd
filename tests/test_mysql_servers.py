"""The MySQL tables against a real server (NORVANE_MYSQL_SOCKET names its
Unix socket; the server sessions of noxfile.py start one in its root): what
the README's tables say for that server, cell by cell, is what the server
and the drivers do. The server is told by its VERSION(), which names the
README's column."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import load_tool

tool = load_tool("check_mysql_names")
README = Path(__file__).resolve().parent.parent / "README.md"
if not README.exists():
    pytest.skip("README.md is not beside these tests (an installed wheel)", allow_module_level=True)
SOCKET = os.environ.get("NORVANE_MYSQL_SOCKET")
USER = os.environ.get("NORVANE_MYSQL_USER", "root")
pytestmark = pytest.mark.skipif(not SOCKET, reason="no server (NORVANE_MYSQL_SOCKET names none)")
HEADING = "### What the encoding tables lose"


def section(text):
    start = text.index("\n" + HEADING + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end]


def readme_tables(text):
    """Every table of the section whose first column is "character set":
    its head and rows, each row's cells by column name."""
    out = []
    lines = section(text).splitlines()
    for i, line in enumerate(lines):
        if line.startswith("| character set |") and lines[i + 1].startswith("|---"):
            head = [c.strip() for c in line.strip().strip("|").split("|")]
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                cells = [c.strip() for c in row.strip().strip("|").split("|")]
                assert len(cells) == len(head), row
                rows.append(dict(zip(head, cells)))
            out.append((head, rows))
    return out


def charset_of(cell):
    m = re.fullmatch(r"`([A-Za-z0-9_]+)`", cell)
    assert m, cell
    return m.group(1)


def facts(cell):
    return set(cell.split("; "))


def parse(text):
    """(the server table: charset -> column -> facts; the driver table:
    (charset, driver) -> column -> outcome; the servers' columns)."""
    [(server_head, server_rows), (driver_head, driver_rows)] = readme_tables(text)
    assert driver_head[1] == "driver"
    columns = [c for c in server_head[1:] if c != "instead"]
    assert driver_head[2:] == columns
    servers = {charset_of(r["character set"]): {c: facts(r[c]) for c in columns} for r in server_rows}
    drivers = {(charset_of(r["character set"]), r["driver"]): {c: r[c] for c in columns} for r in driver_rows}
    instead = {charset_of(r["character set"]): r["instead"] for r in server_rows}
    return servers, drivers, columns, instead


SERVERS, DRIVERS, COLUMNS, INSTEAD = parse(README.read_text(encoding="utf-8"))
# "instead" naming the codec that makes what the server stores.
SERVERS_BYTES = re.compile(r"`([\w-]+)`(?: \([^)]*\))? for the server's bytes")
CODEC_INSTEAD = {c: SERVERS_BYTES.search(text).group(1) for c, text in INSTEAD.items() if SERVERS_BYTES.search(text)}
CHARSETS = list(tool.aliases_by_charset())
DRIVER_NAMES = [name for name, _ in tool.DRIVERS]


def test_rows_name_charsets_of_the_tables_and_known_drivers():
    # A row of a name no table has would be checked against nothing.
    assert set(SERVERS) <= set(CHARSETS)
    assert {c for c, _ in DRIVERS} <= set(CHARSETS) and {d for _, d in DRIVERS} <= set(DRIVER_NAMES)


@pytest.fixture(scope="module")
def conn():
    pymysql = pytest.importorskip("pymysql")
    c = pymysql.connect(unix_socket=SOCKET, user=USER, charset="utf8mb4", autocommit=True)
    yield c
    c.close()


@pytest.fixture(scope="module")
def column(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT VERSION()")
        version = cur.fetchone()[0]
    label = tool.server_label(version)
    assert label in COLUMNS, "the README has no column for %s (VERSION() %r)" % (label, version)
    return label


@pytest.fixture(scope="module")
def rows(conn):
    _, found = tool.server_report(conn)
    tool.ensure_scratch(conn)
    return {r["charset"]: r for r in found}


def said(charset, column):
    return SERVERS.get(charset, {}).get(column, {"same"})


@pytest.mark.parametrize("charset", CHARSETS)
def test_known_by_the_name_the_readme_says(conn, column, charset):
    """Asked directly: the character set the server converts to, by its own name."""
    assert tool.CHARSET_NAME.fullmatch(charset)  # spliced into the statement
    with conn.cursor() as cur:
        try:
            cur.execute("SELECT CHARSET(CONVERT('' USING " + charset + "))")
            found = cur.fetchone()[0]
        except conn.Error as e:
            assert "nknown character set" in str(e), e
            found = None
    facts = said(charset, column)
    named = [f[len("is `"):-1] for f in facts if f.startswith("is `")]
    expected = None if "unknown" in facts else (named or [charset])[0]
    assert found == expected


@pytest.mark.parametrize("charset", CHARSETS)
def test_accepted_for_connections_as_the_readme_says(conn, column, charset):
    assert tool.CHARSET_NAME.fullmatch(charset)
    with conn.cursor() as cur:
        try:
            cur.execute("SET NAMES " + charset)
            accepted = True
        except conn.Error:
            accepted = False
        finally:
            cur.execute("SET NAMES utf8mb4")
    facts = said(charset, column)
    assert accepted == ("unknown" not in facts and "not for connections" not in facts)


@pytest.mark.parametrize("charset", CHARSETS)
def test_bytes_as_the_readme_says(rows, column, charset):
    """The server's bytes of every sample against every alias's codec: each
    difference is one the README names for this server, and no other."""
    ignore = re.compile(r"unknown|is `\w+`|not for connections|same")
    found = {f for f in tool.server_facts(rows[charset]) if not ignore.fullmatch(f)}
    expected = {f for f in said(charset, column) if not ignore.fullmatch(f)}
    assert found == expected


@pytest.mark.parametrize("charset, codec", CODEC_INSTEAD.items())
def test_the_codec_the_readme_gives_instead_makes_the_servers_bytes(rows, charset, codec):
    held = {text: server_bytes for text, (server_bytes, keeps) in rows[charset]["samples"].items() if keeps}
    assert held and {text: tool.host_bytes(codec, text) for text in held} == held


@pytest.mark.parametrize("driver", DRIVER_NAMES)
@pytest.mark.parametrize("charset", CHARSETS)
def test_driver_keeps_what_the_readme_says(rows, column, charset, driver):
    module = pytest.importorskip(dict(tool.DRIVERS)[driver])
    outcome = tool.driver_outcome(module, SOCKET, USER, "", rows[charset])
    assert outcome == DRIVERS.get((charset, driver), {}).get(column, "kept")


def test_a_name_not_of_the_shape_never_reaches_the_server(conn, rows):
    """Through a real driver: the name is refused before any SQL."""
    pymysql = pytest.importorskip("pymysql")
    hostile = dict(rows["latin1"], charset="latin1 COLLATE latin1_bin; DROP DATABASE %s" % tool.SCRATCH)
    assert tool.driver_outcome(pymysql, SOCKET, USER, "", hostile) == \
        "not a character-set name; not sent to the server"
    with conn.cursor() as cur:
        cur.execute("SHOW DATABASES LIKE %s", (tool.SCRATCH,))
        assert cur.fetchall()


def test_wrong_password_is_one_line(tmp_path):
    pytest.importorskip("pymysql")
    script = Path(tool.__file__)
    env = dict(os.environ, MYSQL_PWD="not-the-password")
    proc = subprocess.run([sys.executable, str(script), "--socket", SOCKET, "--user", USER], env=env,
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    lines = proc.stderr.splitlines()
    assert proc.returncode == 1 and proc.stdout == "" and len(lines) == 1, proc.stderr
    assert lines[0].startswith("check_mysql_names.py: no server reached at the socket %s as %s: (1045) "
                               % (SOCKET, USER)), lines
