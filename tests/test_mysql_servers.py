"""The MySQL tables against a real server (NORVANE_MYSQL_SOCKET names its
Unix socket; the server sessions of noxfile.py start one in its root): what
the README's tables say for that server, cell by cell, is what the server
and the drivers do. The server is told by its VERSION(), which names the
README's column."""
import os
import re
import signal
import subprocess
import sys
import time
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
DRIVER_NAMES = [name for name, _, _ in tool.DRIVERS]
# The database the driver checks make their temporary tables in, made for
# this module and dropped after it.
DATABASE = "norvane_tables_check"
SCRIPT = Path(tool.__file__)
# Every driver imported before any connects, as the tool does: in MySQL's
# root, mysql-connector-python's C extension failed to load ("cannot allocate
# memory in static TLS block", for libstdc++) once mysqlclient had connected.
for _, _module, _options in tool.DRIVERS:
    tool.driver_module(_module, _options)


def test_rows_name_charsets_of_the_tables_and_known_drivers():
    # A row of a name no table has would be checked against nothing.
    assert set(SERVERS) <= set(CHARSETS)
    assert {c for c, _ in DRIVERS} <= set(CHARSETS) and {d for _, d in DRIVERS} <= set(DRIVER_NAMES)


@pytest.fixture(scope="module")
def conn():
    pymysql = pytest.importorskip("pymysql")
    c = pymysql.connect(unix_socket=SOCKET, user=USER, charset="utf8mb4", autocommit=True)
    with c.cursor() as cur:
        cur.execute("CREATE DATABASE " + DATABASE)
    yield c
    with c.cursor() as cur:
        cur.execute("DROP DATABASE " + DATABASE)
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


def driver(name):
    """The driver's module and options; skipped where it is not installed.
    A C extension that the driver's wheel ships but that does not load is a
    failure, not a skip."""
    import importlib.util

    [(module, options)] = [(m, o) for n, m, o in tool.DRIVERS if n == name]
    found = tool.driver_module(module, options)
    if found is None:
        pytest.importorskip(module)
        if importlib.util.find_spec("_mysql_connector") is not None:
            from mysql.connector import connection_cext  # noqa: F401 (raises the loader's reason)
        pytest.skip("%s: no C extension here" % name)
    return found, options


@pytest.mark.parametrize("name", DRIVER_NAMES)
@pytest.mark.parametrize("charset", CHARSETS)
def test_driver_keeps_what_the_readme_says(rows, column, charset, name):
    module, options = driver(name)
    outcome = tool.driver_outcome(module, SOCKET, USER, "", DATABASE, rows[charset], options)
    assert outcome == DRIVERS.get((charset, name), {}).get(column, "kept")


def test_a_name_not_of_the_shape_never_reaches_the_server(conn, rows):
    """Through a real driver: the name is refused before any SQL."""
    module, options = driver("PyMySQL")
    hostile = dict(rows["latin1"], charset="latin1 COLLATE latin1_bin; DROP DATABASE %s" % DATABASE)
    assert tool.driver_outcome(module, SOCKET, USER, "", DATABASE, hostile, options) == \
        "not a character-set name; not sent to the server"
    with conn.cursor() as cur:
        cur.execute("SHOW DATABASES LIKE %s", (DATABASE,))
        assert cur.fetchall()


def server_state(conn):
    """Every database and table the server has, as its privileged user sees them."""
    with conn.cursor() as cur:
        cur.execute("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA")
        found = {"database %s" % name for (name,) in cur.fetchall()}
        cur.execute("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES")
        return found | {"table %s.%s (%s)" % row for row in cur.fetchall()}


def tool_connections(conn):
    """The ids of the other sessions that have the checks' database selected."""
    with conn.cursor() as cur:
        cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = %s AND ID <> CONNECTION_ID()",
                    (DATABASE,))
        return [i for (i,) in cur.fetchall()]


@pytest.fixture
def unprivileged(conn):
    """A user who may read the checks' database but not make temporary tables in it."""
    with conn.cursor() as cur:
        cur.execute("CREATE USER 'norvane_reader'@'localhost'")
        cur.execute("GRANT SELECT ON " + DATABASE + ".* TO 'norvane_reader'@'localhost'")
    yield "norvane_reader"
    with conn.cursor() as cur:
        cur.execute("DROP USER 'norvane_reader'@'localhost'")


def default_sigint():
    # The sessions run the suite with SIGINT ignored, which a child inherits
    # (and Python then leaves so): the tool gets it as a terminal gives it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_table(user, interrupt=None):
    """The tool's --table run as user in a subprocess; interrupt(proc) is
    called while it runs."""
    env = dict(os.environ, MYSQL_PWD="")
    proc = subprocess.Popen([sys.executable, str(SCRIPT), "--socket", SOCKET, "--user", user, "--table",
                             "--database", DATABASE], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=default_sigint)
    try:
        interrupted = interrupt(proc) if interrupt else None
        out, err = proc.communicate(timeout=300)
    finally:
        proc.kill()
        proc.wait()
    return proc.returncode, out, err, interrupted


def signal_mid_way(conn, sig):
    """sig while a driver's connection of the tool is open (its database
    selected, its temporary table made or in the making); True if it was.
    The server lists a closed session a moment longer: the tool is stopped
    (SIGSTOP) while its sessions are counted again."""
    def interrupt(proc):
        deadline = time.monotonic() + 120
        while len(tool_connections(conn)) < 2:
            if proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        proc.send_signal(signal.SIGSTOP)
        time.sleep(0.5)
        mid_way = proc.poll() is None and len(tool_connections(conn)) >= 2
        if mid_way:
            proc.send_signal(sig)
        proc.send_signal(signal.SIGCONT)
        return mid_way
    return interrupt


# A signal mid-way, and how the run ends: ^C quietly with the shell's
# status; SIGTERM as its default action has it (the server drops the
# temporary tables of the closed sessions).
SIGNALS = {"interrupted": (signal.SIGINT, 130), "terminated": (signal.SIGTERM, -signal.SIGTERM)}


@pytest.mark.parametrize("case", ["complete", "interrupted", "terminated", "unprivileged"])
def test_a_run_leaves_the_server_as_it_found_it(request, conn, column, case):
    """Its databases and tables, before and after a run: one that completes,
    one stopped mid-way by SIGINT or SIGTERM, one as a user who lacks the
    privilege."""
    before = server_state(conn)
    if case == "unprivileged":
        user = request.getfixturevalue("unprivileged")
        status, out, err, _ = run_table(user)
        lines = err.splitlines()
        assert (status, out, len(lines)) == (1, "", 1), err
        assert lines[0].startswith("check_mysql_names.py: --table needs a database in which %s may create "
                                   "temporary tables (the CREATE TEMPORARY TABLES privilege); in %s: (1044) "
                                   % (user, DATABASE)), lines
    elif case in SIGNALS:
        sig, expected = SIGNALS[case]
        for _ in range(10):  # the run takes half a second: a few tries
            status, out, err, mid_way = run_table(USER, signal_mid_way(conn, sig))
            if mid_way:
                break
        assert mid_way, "no run was caught mid-way"
        assert (status, err) == (expected, ""), err
    else:
        status, out, err, _ = run_table(USER)
        assert status == 0 and err == "" and out.startswith("| character set | %s |" % column), err
    deadline = time.monotonic() + 30
    while tool_connections(conn) and time.monotonic() < deadline:
        time.sleep(0.05)  # the server ends the sessions of a closed socket a moment later
    assert tool_connections(conn) == []
    after = server_state(conn)
    assert (after - before, before - after) == (set(), set())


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
