#!/usr/bin/env python
"""What the encoding tables of norvane.constants mean to a real MySQL or
MariaDB server, and to this interpreter.

Reports, for the server it is pointed at:
  - which character sets named in MYSQL_ENCODINGS the server knows, and by
    which of its own names;
  - which of those it accepts as the connection character set (SET NAMES);
  - for each known one and each sample text (ASCII and beyond), the bytes
    the server makes of it beside the bytes this interpreter's codec of each
    alias makes of it, and every difference, in both directions: what the
    server stores that the codec cannot encode, what the codec encodes that
    the server replaces, and different bytes;
and, without a server, for every alias in PY_ENCODINGS, the codec this
interpreter resolves it to (or none), with the entries whose aliases
resolve to more than one.

    pip install PyMySQL
    python tools/check_mysql_names.py --socket /run/mysqld/mysqld.sock --user root
    python tools/check_mysql_names.py --host db.example --user probe --password
    python tools/check_mysql_names.py --socket /run/mysqld/mysqld.sock --user root --table --database test
    python tools/check_mysql_names.py --codecs-only

With --table it prints, instead, the server's column of the README's tables
(what the server makes of each character set, and what each driver that is
installed, PyMySQL, mysqlclient and mysql-connector-python in its pure and
its C mode, keeps of the samples through a connection and a column of it).
The columns are temporary tables in the database --database names: the user
needs the CREATE TEMPORARY TABLES privilege there and no other, and the
server drops them with the session, however the tool ends (even killed).
Nothing else is created, changed or kept on the server.

The password is read from MYSQL_PWD or, with --password, asked for; it is
never taken from the command line, where other users could read it.
"""
import argparse
import codecs
import gc
import getpass
import os
import re
import sys
import warnings

try:
    import norvane.constants as nc
except ImportError:
    nc = None  # reported by main(), after --help has had its say

SAMPLE = "Az"
# Beyond ASCII: Western European letters and the euro sign (where latin1 and
# Windows-1252 part), Greek and Cyrillic, kana and a CJK ideograph, a Hangul
# syllable outside KS X 1001's 2,350, a circled digit (a vendor extension of
# the Japanese sets) and a character outside the Basic Multilingual Plane.
SAMPLES = [SAMPLE, "\u00e9\u00df", "\u20ac", "\u03a9", "\u0416", "\u3042", "\u4e2d", "\ub620", "\u2460",
           "\U0001f600"]
# A character-set name is spliced into SET NAMES and CONVERT ... USING, which
# take no parameters: only names of this shape, and only those the server
# itself listed, are ever used there.
CHARSET_NAME = re.compile(r"[A-Za-z0-9_]{1,64}")


def aliases_by_charset(mysql_encodings=None):
    """MySQL character set -> the aliases that MYSQL_ENCODINGS maps to it, in table order."""
    table = nc.MYSQL_ENCODINGS if mysql_encodings is None else mysql_encodings
    out = {}
    for alias, charset in table.items():
        out.setdefault(charset, []).append(alias)
    return out


def host_codecs(py_encodings=None):
    """alias -> the canonical name of this interpreter's codec for it, or None."""
    out = {}
    for entry in nc.PY_ENCODINGS if py_encodings is None else py_encodings:
        for alias in entry["aliases"]:
            try:
                out[alias] = codecs.lookup(alias).name
            except LookupError:
                out[alias] = None
    return out


def host_bytes(alias, text=SAMPLE):
    try:
        return text.encode(alias).hex().upper()
    except (LookupError, UnicodeError):
        return None


def difference(server_bytes, server_keeps, host):
    """How the server's and the host codec's forms of one text differ: None
    when they agree (the same bytes, or neither can hold the text), else
    "server only" (the server stores it, the codec cannot encode it), "host
    only" (the codec encodes it, the server replaces it) or "bytes"."""
    if not server_keeps:
        return None if host is None else "host only"
    if host is None:
        return "server only"
    return None if host == server_bytes else "bytes"


def connect(args):
    try:
        import pymysql
    except ImportError:
        sys.exit("check_mysql_names.py: PyMySQL is needed to reach a server (pip install PyMySQL), "
                 "or give --codecs-only")
    password = os.environ.get("MYSQL_PWD")
    if args.password:
        password = getpass.getpass("password for %s: " % args.user)
    kw = {"user": args.user, "password": password or "", "charset": "utf8mb4", "autocommit": True}
    if args.socket:
        kw["unix_socket"] = args.socket
        where = "the socket %s" % args.socket
    else:
        kw.update(host=args.host, port=args.port)
        where = "%s port %d" % (args.host, args.port)
    with warnings.catch_warnings():
        # PyMySQL leaves the socket of a failed connection to the collector,
        # which warns of it where ResourceWarning is shown (-X dev).
        warnings.simplefilter("ignore", ResourceWarning)
        try:
            return pymysql.connect(**kw), password
        except pymysql.MySQLError as e:
            # The driver's traceback says no more than its message.
            failure = error_text(e)
        gc.collect()
    sys.exit("check_mysql_names.py: no server reached at %s as %s: %s" % (where, args.user, failure))


def error_text(e):
    """A driver error as one line: "(code) message"."""
    if len(e.args) == 2:
        return "(%s) %s" % e.args
    return str(e) or type(e).__name__


def server_report(conn):
    error = conn.Error  # the DB-API extension: the driver's base exception
    with conn.cursor() as cur:
        cur.execute("SELECT VERSION()")
        version = cur.fetchone()[0]
        rows = []
        for charset, aliases in aliases_by_charset().items():
            row = {"charset": charset, "aliases": aliases, "known": False, "server_name": None,
                   "set_names": None, "server_bytes": None, "error": None}
            rows.append(row)
            if not CHARSET_NAME.fullmatch(charset):
                row["error"] = "not a character-set name; not sent to the server"
                continue
            # Known: the server converts to it (a name it lists, or an alias
            # of one, such as utf8 for utf8mb3).
            try:
                cur.execute("SELECT CHARSET(CONVERT(%s USING " + charset + ")), HEX(CONVERT(%s USING "
                            + charset + "))", (SAMPLE, SAMPLE))
            except error as e:
                row["error"] = e.args[-1]
                continue
            row["known"] = True
            row["server_name"], row["server_bytes"] = cur.fetchone()
            # Each sample: the server's bytes, and whether it keeps the text
            # (converted back, it is the text again; else it was replaced).
            row["samples"] = {}
            for text in SAMPLES:
                cur.execute("SELECT HEX(CONVERT(%s USING " + charset + ")), CONVERT(CONVERT(%s USING "
                            + charset + ") USING utf8mb4) = %s COLLATE utf8mb4_bin", (text, text, text))
                hex_bytes, keeps = cur.fetchone()
                row["samples"][text] = (hex_bytes, bool(keeps))
            try:
                cur.execute("SET NAMES " + charset)
                row["set_names"] = True
            except error as e:
                row["set_names"], row["error"] = False, e.args[-1]
            finally:
                cur.execute("SET NAMES utf8mb4")
    return version, rows


def print_server_report(version, rows):
    print("server %s" % version)
    print("MYSQL_ENCODINGS: %d aliases to %d character sets" % (len(nc.MYSQL_ENCODINGS), len(rows)))
    fmt = "  %-10s %-8s %-10s %-12s %s"
    print(fmt % ("charset", "server", "SET NAMES", "server bytes", "host codec bytes, by alias"))
    for r in rows:
        host = ", ".join("%s=%s" % (a, host_bytes(a) or "-") for a in r["aliases"])
        names = {None: "-", True: "accepted", False: "refused"}[r["set_names"]]
        print(fmt % (r["charset"], r["server_name"] or "UNKNOWN", names, r["server_bytes"] or "-", host))
        if r["error"]:
            print("  %-10s   %s" % ("", r["error"]))
    print("(bytes of the text %r, in hexadecimal)" % SAMPLE)
    print("differences beyond it, by character set (the host's codec of each group of aliases):")
    for r in rows:
        for line in differences(r):
            print("  %-10s %s" % (r["charset"], line))


def differences(row):
    """Lines naming every sample on which the server and a host codec of the
    row's aliases differ."""
    out = []
    codecs_of = host_codecs([{"aliases": row["aliases"]}])
    groups = {}
    for alias in row["aliases"]:
        groups.setdefault(codecs_of[alias], []).append(alias)
    for codec, aliases in groups.items():
        if codec is None:
            continue
        for text, (server_bytes, keeps) in row.get("samples", {}).items():
            host = host_bytes(aliases[0], text)
            kind = difference(server_bytes, keeps, host)
            if kind is not None:
                out.append("%-11s %-8s server %-14s %s %s (%s)" % (
                    kind, ascii(text), server_bytes if keeps else "replaced", codec, host or "cannot encode",
                    ", ".join(aliases)))
    return out


# How a difference reads in the README's table of a server.
KIND_WORDS = {"server only": "stored, the codec cannot", "host only": "replaced", "bytes": "other bytes"}
# The drivers a server's own code connects with: (the README's name, the
# module, what its connect() is given besides). Oracle's driver is two: its
# pure-Python protocol, and its C extension (the wheel's own client library).
DRIVERS = [("PyMySQL", "pymysql", {}), ("mysqlclient", "MySQLdb", {}),
           ("mysql-connector-python (pure)", "mysql.connector", {"use_pure": True}),
           ("mysql-connector-python (C)", "mysql.connector", {"use_pure": False})]
# The driver checks' temporary table: a name of its own, since a temporary
# table hides a table of the same name for the session.
COLUMN_TABLE = "norvane_check_column"


def server_label(version):
    """The README's column of a server, by its VERSION(): "MariaDB 10.11", "MySQL 9.7"."""
    m = re.match(r"(\d+)\.(\d+)\.", version)
    if m is None:
        return None
    return "%s %s.%s" % ("MariaDB" if "mariadb" in version.lower() else "MySQL", m.group(1), m.group(2))


def server_facts(row):
    """What a server makes of one character set, as the README's table cell
    says it: the facts, or ["same"] (known by this name, accepted for
    connections, and the same bytes as every alias's codec for every
    sample, or neither holds it)."""
    if not row["known"]:
        return ["unknown"]
    facts = []
    if row["server_name"] != row["charset"]:
        facts.append("is `%s`" % row["server_name"])
    if row["set_names"] is False:
        facts.append("not for connections")
    codecs_of = host_codecs([{"aliases": row["aliases"]}])
    groups = {}
    for alias in row["aliases"]:
        if codecs_of[alias] is not None:
            groups.setdefault(codecs_of[alias], []).append(alias)
    for codec, aliases in groups.items():
        # The codec is named when the aliases' codecs differ on this text.
        kinds = {text: difference(server_bytes, keeps, host_bytes(aliases[0], text))
                 for text, (server_bytes, keeps) in row["samples"].items()}
        if len(set(kinds.values())) == 1 and None not in kinds.values():
            per_text = [("every text", next(iter(kinds.values())))]
        else:
            per_text = [("`%s`" % text, kind) for text, kind in kinds.items() if kind is not None]
        for text, kind in per_text:
            facts.append((text, KIND_WORDS[kind], codec))
    # A codec is named only where the aliases' codecs part.
    plain = [f for f in facts if isinstance(f, str)]
    said = {}
    for text, words, codec in (f for f in facts if not isinstance(f, str)):
        said.setdefault((text, words), []).append(codec)
    for (text, words), named in said.items():
        plain.append("%s %s" % (text, words) + ("" if len(named) == len(groups) else " (%s)" % ", ".join(named)))
    return plain or ["same"]


def driver_connect(module, where, user, password, database, charset, options=None):
    """A connection of the driver module, with charset as its character set."""
    kw = {"user": user, "password": password or "", "charset": charset, "database": database, **(options or {})}
    kw.update({"unix_socket": where} if isinstance(where, str) else {"host": where[0], "port": where[1]})
    return module.connect(**kw)


def error_code(e):
    """The MySQL error number of a driver's exception, or 0."""
    code = getattr(e, "errno", None)  # mysql-connector-python's
    if code is None and e.args and isinstance(e.args[0], int):
        code = e.args[0]
    return code if isinstance(code, int) else 0


def driver_errors(module):
    """What the driver raises: its base exception and, for
    mysql-connector-python, its C extension's, which is none of it (raised
    where the extension cannot convert a parameter)."""
    cext = sys.modules.get("_mysql_connector") if getattr(module, "__name__", "") == "mysql.connector" else None
    return (module.Error,) + ((cext.MySQLError,) if cext is not None else ())


def driver_outcome(module, where, user, password, database, row, options=None):
    """What the driver keeps of one character set of MYSQL_ENCODINGS: "kept"
    (every sample the server's character set holds, written through a
    connection of that character set into a column of it, reads back
    intact), "refused by the server", "unknown to the driver" or "lost"
    followed by the samples that did not come back. The name reaches SQL
    only after the shape check; the samples travel as parameters."""
    charset = row["charset"]
    if not CHARSET_NAME.fullmatch(charset):
        return "not a character-set name; not sent to the server"
    holds = [text for text, (_, keeps) in row.get("samples", {}).items() if keeps]
    errors = driver_errors(module)
    table = getattr(getattr(module, "charset", None), "charset_by_name", None)
    if table is not None and table(charset) is None:
        # PyMySQL's own table of names, which it reads before connecting.
        return "unknown to the driver"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        try:
            conn = driver_connect(module, where, user, password, database, charset, options)
        except errors as e:
            # A client error (2000 and up: "Can't initialize character set";
            # mysql-connector-python's own table: -1, "unsupported") is the
            # driver's; a server's code is below 2000.
            code = error_code(e)
            if code >= 2000 or code < 0:
                return "unknown to the driver"
            return "refused by the server"
        except LookupError:
            # PyMySQL looks the name's codec up in Python's before it connects.
            return "unknown to the driver"
    lost = []
    try:
        cur = conn.cursor()
        try:
            cur.execute("CREATE TEMPORARY TABLE " + COLUMN_TABLE + " (v TEXT CHARACTER SET " + charset + ")")
        except errors:
            return "refused by the server"
        except LookupError:
            # Connected, but the driver has no codec of that name for its
            # statements (mysqlclient takes the name for Python's).
            return "unknown to the driver"
        for text in holds:
            try:
                cur.execute("DELETE FROM " + COLUMN_TABLE)
                cur.execute("INSERT INTO " + COLUMN_TABLE + " VALUES (%s)", (text,))
                cur.execute("SELECT v FROM " + COLUMN_TABLE)
                back = cur.fetchone()[0]
            except (*errors, UnicodeError):
                back = None
            if isinstance(back, (bytes, bytearray)):
                back = None  # the driver could not decode what it read
            if back != text:
                lost.append(text)
    finally:
        conn.close()
    return "lost " + " ".join("`%s`" % t for t in lost) if lost else "kept"


def check_temporary_tables(conn, user, database):
    """Fails, as one line, unless the connection's user may make temporary
    tables in database (the privilege the driver checks need, and the only
    one): a temporary table made and dropped there. The name travels as the
    protocol's own field, never spliced into SQL."""
    try:
        conn.select_db(database)
        with conn.cursor() as cur:
            cur.execute("CREATE TEMPORARY TABLE " + COLUMN_TABLE + " (v INT)")
            cur.execute("DROP TEMPORARY TABLE " + COLUMN_TABLE)
    except conn.Error as e:
        sys.exit("check_mysql_names.py: --table needs a database in which %s may create temporary tables "
                 "(the CREATE TEMPORARY TABLES privilege); in %s: %s" % (user, database, error_text(e)))


def driver_module(module, options):
    """The driver module, or None where it is not installed or (its C mode)
    its C extension does not load."""
    import importlib

    try:
        found = importlib.import_module(module)
    except ImportError:
        return None
    if options.get("use_pure") is False and not getattr(found, "HAVE_CEXT", False):
        return None
    return found


def drivers():
    """The drivers installed here: (name, module, options)."""
    out = []
    for name, module, options in DRIVERS:
        found = driver_module(module, options)
        if found is not None:
            out.append((name, found, options))
    return out


def print_table(version, rows, outcomes):
    """The server's column of the README's two tables, a row for every
    character set: what the server makes of it, and what each driver keeps."""
    label = server_label(version)
    print("| character set | %s |" % label)
    print("|---|---|")
    for r in rows:
        print("| `%s` | %s |" % (r["charset"], "; ".join(server_facts(r))))
    print()
    print("| character set | driver | %s |" % label)
    print("|---|---|---|")
    for r in rows:
        for name, found in outcomes.items():
            print("| `%s` | %s | %s |" % (r["charset"], name, found[r["charset"]]))


def print_codec_report():
    found = host_codecs()
    missing = [a for a, name in found.items() if name is None]
    print("PY_ENCODINGS: %d aliases; this interpreter (%s) has a codec for %d" % (
        len(found), sys.version.split()[0], len(found) - len(missing)))
    for alias in missing:
        print("  no codec named %r" % alias)
    for entry in nc.PY_ENCODINGS:
        resolved = {a: found[a] for a in entry["aliases"]}
        print("  %-16s %s" % (entry["aliases"][0], ", ".join("%s->%s" % (a, c or "-") for a, c in resolved.items())))
        if len({c for c in resolved.values() if c is not None}) > 1:
            print("  %-16s ^ these aliases resolve to more than one codec" % "")


def main(argv=None):
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0].replace("\n", " "),
        epilog="The password comes from MYSQL_PWD or, with --password, is asked for; never from the command "
               "line. Without --codecs-only, PyMySQL is needed.")
    ap.add_argument("--socket", metavar="PATH", help="the server's Unix socket (instead of --host and --port)")
    ap.add_argument("--host", default="localhost", help="the server's host name (default %(default)s)")
    ap.add_argument("--port", type=int, default=3306, help="the server's TCP port (default %(default)s)")
    ap.add_argument("--user", default=os.environ.get("USER", "root"),
                    help="the user to connect as (default: $USER, %(default)s)")
    ap.add_argument("--password", action="store_true", help="ask for the password (else MYSQL_PWD)")
    ap.add_argument("--codecs-only", action="store_true", help="only the interpreter's codecs, no server")
    ap.add_argument("--table", action="store_true",
                    help="print the server's column of the README's tables (with every driver installed here); "
                         "needs --database")
    ap.add_argument("--database", metavar="NAME",
                    help="with --table: an existing database in which the user may create temporary tables (the "
                         "CREATE TEMPORARY TABLES privilege, the only one needed); the checks' columns are "
                         "temporary tables there, gone with the connection, so nothing is left on the server")
    args = ap.parse_args(argv)
    if args.table and not args.database:
        ap.error("--table needs --database NAME (a database in which the user may create temporary tables)")
    if nc is None:
        sys.exit("check_mysql_names.py: norvane.constants is not installed for %s (pip install .)" % sys.executable)
    if not args.codecs_only:
        conn, password = connect(args)
        try:
            if args.table:
                check_temporary_tables(conn, args.user, args.database)
            report = server_report(conn)
            if args.table:
                where = args.socket or (args.host, args.port)
                outcomes = {name: {r["charset"]: driver_outcome(module, where, args.user, password, args.database,
                                                                r, options)
                                   for r in report[1]} for name, module, options in drivers()}
        except (conn.Error, *(e for _, module, _ in drivers() for e in driver_errors(module))) as e:  # noqa: B030  a tuple
            sys.exit("check_mysql_names.py: the server failed the report: %s" % error_text(e))
        finally:
            conn.close()
        if args.table:
            print_table(*report, outcomes)
            return 0
        print_server_report(*report)
    print_codec_report()
    return 0


def run(main):
    """main() as a command: ^C and a closed standard output (`| head`) end
    it quietly, with the shell's status for them."""
    try:
        try:
            status = main()
        except SystemExit as e:  # --help, a usage error: their output is flushed below too
            status = e.code
        sys.stdout.flush()
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The interpreter flushes stdout again at exit: into /dev/null, not
        # into the closed pipe, where it would print another error.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    return status


if __name__ == "__main__":
    sys.exit(run(main))
