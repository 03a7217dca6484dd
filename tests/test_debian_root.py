"""tools/debian_root.py against a fake binfmt_misc directory and a fake cache
holding a root with Debian's absolute links: what it leaves of others'
state, and what it writes where. Nothing here needs root or makes a root."""
import errno
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from conftest import load_tool

tool = load_tool("debian_root")
SCRIPT = tool.__file__

OTHERS = {
    # An administrator's disabled entry and another emulator's live one.
    "qemu-aarch64": "disabled\ninterpreter /usr/libexec/qemu-binfmt/aarch64-binfmt-P\nflags: POCF\n",
    "qemu-s390x": "enabled\ninterpreter /usr/bin/qemu-s390x-static\nflags: F\n",
    "status": "enabled\n",
}


class FakeKernel:
    """binfmt_misc as a directory: a line written to register makes its
    entry (EEXIST when the name is taken); -1 written to an entry removes it."""

    def __init__(self, path):
        self.path = path
        self.registered = []
        path.mkdir()
        (path / "register").write_text("")
        for name, text in OTHERS.items():
            (path / name).write_text(text)

    def write_register(self, binfmt, line):
        name = line.split(":")[1]
        if (self.path / name).exists():
            raise OSError(errno.EEXIST, "File exists")
        self.registered.append(line)
        (self.path / name).write_text(f"enabled\ninterpreter {line.split(':')[6]}\nflags: {line.split(':')[7]}\n")

    def untouched(self):
        return all((self.path / n).read_text() == t for n, t in OTHERS.items())


@pytest.fixture
def kernel(tmp_path, monkeypatch):
    k = FakeKernel(tmp_path / "binfmt_misc")
    monkeypatch.setattr(tool, "write_register", k.write_register)
    return k


@pytest.fixture
def emulator(tmp_path):
    """An unpacked emulator in a fake cache, with Debian's registration line."""
    qemu = tmp_path / "cache" / "qemu-trixie-0123456789ab"
    (qemu / "usr/lib/binfmt.d").mkdir(parents=True)
    (qemu / "usr/lib/binfmt.d/qemu-aarch64.conf").write_text(
        "# comment\n:qemu-aarch64:M::\\x7fELF\\x02:\\xff\\xff:/usr/libexec/qemu-binfmt/aarch64-binfmt-P:POCF\n")
    return qemu


def test_registers_its_own_entry_and_leaves_every_other(kernel, emulator):
    name, line = tool.binfmt_line(str(emulator), "qemu-aarch64")
    assert name.startswith(tool.ENTRY_PREFIX) and name != "qemu-aarch64"
    tool.register(str(kernel.path), name, line)
    tool.register(str(kernel.path), name, line)  # already there: nothing written
    assert kernel.registered == [line]
    assert f"interpreter {emulator}/usr/libexec/qemu-binfmt/aarch64-binfmt-P\n" in (kernel.path / name).read_text()
    assert kernel.untouched()


def test_a_registration_waits_for_the_lock(kernel, emulator):
    name, line = tool.binfmt_line(str(emulator), "qemu-aarch64")
    done = threading.Event()
    with tool.binfmt_lock(str(kernel.path)):
        t = threading.Thread(target=lambda: (tool.register(str(kernel.path), name, line), done.set()))
        t.start()
        assert not done.wait(0.5) and kernel.registered == []
    t.join(10)
    assert done.is_set() and kernel.registered == [line]


def test_a_registration_made_meanwhile_elsewhere_is_taken(kernel, emulator):
    # Another namespace's run registered the same entry between our look and
    # our write: its entry serves, and nothing fails.
    name, line = tool.binfmt_line(str(emulator), "qemu-aarch64")
    real = kernel.write_register

    def late(binfmt, text):
        real(binfmt, text)
        raise OSError(errno.EEXIST, "File exists")
    tool.write_register = late
    try:
        tool.register(str(kernel.path), name, line)
    finally:
        tool.write_register = real
    assert (kernel.path / name).exists() and kernel.untouched()


def test_an_entry_of_ours_that_was_disabled_stays_so(kernel, emulator):
    name, line = tool.binfmt_line(str(emulator), "qemu-aarch64")
    (kernel.path / name).write_text("disabled\n")
    with pytest.raises(tool.Missing, match="disabled.*binfmt-remove"):
        tool.register(str(kernel.path), name, line)
    assert (kernel.path / name).read_text() == "disabled\n" and kernel.registered == []


def test_remove_takes_only_its_own_entries(kernel, emulator):
    names = []
    for conf in ("qemu-aarch64", "qemu-s390x"):
        (emulator / f"usr/lib/binfmt.d/{conf}.conf").write_text(f":{conf}:M::x:y:/usr/bin/q:F\n")
        name, line = tool.binfmt_line(str(emulator), conf)
        tool.register(str(kernel.path), name, line)
        names.append(name)
    assert tool.remove_entries(str(kernel.path)) == sorted(names)
    assert all((kernel.path / n).read_text() == "-1" for n in names)
    assert kernel.untouched()


def test_help_names_the_command_that_removes_the_entries():
    out = subprocess.run([sys.executable, str(SCRIPT), "--help"], capture_output=True, text=True, check=True).stdout
    assert "binfmt-remove" in out


def make_tree(base, links):
    for path, target in links.items():
        (base / path).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, base / path)


def snapshot(top, skip):
    """Every path under top but skip, with its content or link target."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != str(skip)]
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            out[p] = os.readlink(p) if os.path.islink(p) else None if os.path.isdir(p) else Path(p).read_bytes()
    return out


@pytest.fixture
def fake_root(tmp_path, monkeypatch):
    """A complete root in a fake cache, with the absolute directory links
    Debian ships; the host's CA and pip files beside it, named by the
    variables, at paths that lead into those links inside the root."""
    for key in list(os.environ):
        if tool.PASSED_ENV.match(key) or key in tool.SETTING_FILES:
            monkeypatch.delenv(key)
    monkeypatch.setenv("NORVANE_DEBIAN_ROOT_CACHE", str(tmp_path / "cache"))
    monkeypatch.setattr(tool, "make_root", lambda *a: pytest.fail("the fake root was not taken"))
    host = tmp_path / "host"
    (host / "certs").mkdir(parents=True)
    (host / "certs/ca.pem").write_text("host CA\n")
    (host / "pip.conf").write_text("[global]\ncert = %s\n" % (host / "certs/ca.pem"))
    (host / "keylog").write_text("secret\n")
    root = Path(tool.root_path())
    (root / "etc/ssl/certs").mkdir(parents=True)
    (root / ".complete").write_text("made\n")
    make_tree(root, {"usr/lib/ssl/certs": "/etc/ssl/certs", "var/run": "/run",
                     # The host's CA directory is a link inside the root.
                     str(host / "certs").lstrip("/"): "/usr/lib/ssl/certs",
                     # A relative link climbing past the root's top.
                     str(host / "pip.conf").lstrip("/"): "../" * (len(host.parts) + 1) + "var/run/pip.conf"})
    monkeypatch.setenv("SSL_CERT_FILE", str(host / "certs/ca.pem"))
    monkeypatch.setenv("PIP_CONFIG_FILE", str(host / "pip.conf"))
    monkeypatch.setenv("SSLKEYLOGFILE", str(host / "keylog"))
    return root, host


def test_settings_are_bound_inside_the_root_and_nothing_is_written(fake_root, tmp_path):
    root, host = fake_root
    before = snapshot(tmp_path, root)
    assert tool.ensure(quiet=True) == str(root)
    line = tool.command(str(root), ["true"])
    # Nothing of the host's settings copied anywhere: the host's files and
    # the root are as they were, and only the cache's lock is new.
    after = snapshot(tmp_path, root)
    assert {p for p in after if p not in before} == {str(tmp_path / "cache" / f".lock-{root.name}")}
    assert all(after[p] == v for p, v in before.items())
    assert not any(Path(p).is_file() for p in [root / "etc/ssl/certs/ca.pem", root / "run/pip.conf"])
    binds = [(line[i + 1], line[i + 2]) for i, w in enumerate(line) if w == "--ro-bind"]
    # Each at the path the root's own links lead to, never the host's.
    assert (str(host / "certs/ca.pem"), "/etc/ssl/certs/ca.pem") in binds
    assert (str(host / "pip.conf"), "/run/pip.conf") in binds
    # A key log is no setting of pip's: neither bound nor passed.
    assert str(host / "keylog") not in line and "SSLKEYLOGFILE" not in " ".join(line)


@pytest.mark.parametrize("links, path, inside", [
    ({}, "/etc/pip.conf", "/etc/pip.conf"),
    ({"usr/lib/ssl/certs": "/etc/ssl/certs"}, "/usr/lib/ssl/certs/ca.crt", "/etc/ssl/certs/ca.crt"),
    ({"etc/resolv.conf": "../run/resolvconf/resolv.conf"}, "/etc/resolv.conf", "/run/resolvconf/resolv.conf"),
    ({"a": "b/c", "b/c": "/d/.."}, "/a/x/../y", "/y"),
    # A link climbing above the root stops at it, as a chroot's would.
    ({"a": "../../../../x"}, "/a/f", "/x/f"),
])
def test_paths_resolve_as_inside_the_root(tmp_path, links, path, inside):
    make_tree(tmp_path, links)
    assert tool.inside_path(str(tmp_path), path) == inside


def test_a_link_loop_is_refused(tmp_path):
    make_tree(tmp_path, {"a": "/b", "b": "/a"})
    with pytest.raises(tool.Missing, match="loops"):
        tool.inside_path(str(tmp_path), "/a/f")


def test_an_interrupted_making_is_cleared_mounts_first(tmp_path, monkeypatch):
    monkeypatch.setenv("NORVANE_DEBIAN_ROOT_CACHE", str(tmp_path / "cache"))
    final = tool.root_path(arch="i686", suite="bookworm")
    work = Path(tool.making_dir(final))
    (work / "root/proc").mkdir(parents=True)
    (work / "root/sys/x y").mkdir(parents=True)
    mountinfo = tmp_path / "mountinfo"
    mountinfo.write_text("".join(f"{i} 1 0:{i} / {p} rw - proc proc rw\n" for i, p in enumerate([
        "/proc", f"{work}/root/proc", f"{work}/root/sys/x\\040y", f"{work}2/root"])))
    umounted = []

    def fake_run(cmd, **kw):
        umounted.append(cmd[-1])
        return subprocess.CompletedProcess(cmd, 0)
    monkeypatch.setattr(tool.subprocess, "run", fake_run)
    tool.clear_leftover(str(work), str(mountinfo))
    # Deepest first; the root's neighbours and the host's own left alone.
    assert umounted == [f"{work}/root/sys/x y", f"{work}/root/proc"]
    assert not work.exists()


def test_a_new_root_is_made_after_clearing_what_a_killed_run_left(tmp_path, monkeypatch):
    monkeypatch.setenv("NORVANE_DEBIAN_ROOT_CACHE", str(tmp_path / "cache"))
    final = tool.root_path(arch="i686", suite="bookworm")
    stale = Path(tool.making_dir(final)) / "root"
    stale.mkdir(parents=True)
    (stale / "half").write_text("")
    monkeypatch.setattr(tool, "ensure_host_tools", lambda arch: None)

    def fake_make(arch, suite, target, quiet, server=None):
        assert not stale.exists() or not (stale / "half").exists()
        os.makedirs(target)
        return ["mmdebstrap"]
    monkeypatch.setattr(tool, "make_root", fake_make)
    assert tool.ensure(quiet=True, arch="i686", suite="bookworm") == final
    assert (Path(final) / ".complete").is_file() and not (Path(final) / "half").exists()
    assert [p.name for p in (tmp_path / "cache").iterdir() if p.name.startswith(".making-")] == []


def test_server_roots_are_kept_apart_and_keyed_by_their_packages(monkeypatch, tmp_path):
    monkeypatch.setenv("NORVANE_DEBIAN_ROOT_CACHE", str(tmp_path))
    paths = {name: Path(tool.root_path(server=name)) for name in tool.SERVER_ROOTS}
    assert len(set(paths.values()) | {Path(tool.root_path())}) == len(paths) + 1
    for name, path in paths.items():
        assert path.parent == tmp_path and path.name.startswith(f"debian-{tool.SERVER_ROOTS[name]['suite']}-{name}-")
    # MySQL's and MariaDB's packages conflict: never two servers in one root.
    servers = [p for r in tool.SERVER_ROOTS.values() for p in r["packages"] if p.endswith("-server")]
    assert sorted(servers) == sorted(["mariadb-server", "mariadb-server", "mysql-server"])
    monkeypatch.setitem(tool.SERVER_ROOTS["mysql-9.7"], "packages", [*tool.SERVER_ROOTS["mysql-9.7"]["packages"], "x"])
    assert Path(tool.root_path(server="mysql-9.7")) != paths["mysql-9.7"]


def test_an_interpreter_of_several_suites_is_taken_from_the_first(monkeypatch):
    monkeypatch.setitem(tool.INTERPRETERS, "riscv64", {"trixie": ["python3.13"], "sid": ["python3.13", "python3.14"]})
    assert [tool.suite_of("riscv64", n) for n in ("python3.13", "python3.14")] == ["trixie", "sid"]
    assert tool.cpython_minors("riscv64") == ["3.13", "3.14"]
    with pytest.raises(tool.Missing, match="python3.9 is in no riscv64 root"):
        tool.suite_of("riscv64", "python3.9")


# Each emulated architecture's loader, as glibc names it in its programs:
# ppc64el's lives in /lib64 beside the host's.
LOADERS = {"aarch64": "/lib/ld-linux-aarch64.so.1", "s390x": "/lib/ld64.so.1", "ppc64le": "/lib64/ld64.so.2",
           "armv7l": "/lib/ld-linux-armhf.so.3", "riscv64": "/lib/ld-linux-riscv64-lp64d.so.1"}
# A root of a suite with the merged /usr (its /lib and /lib64 links into
# /usr, as the tool makes them), and of one before it (real directories).
LAYOUTS = {"merged": {"lib": "usr/lib", "lib64": "usr/lib64"}, "split": {}}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("arch", sorted(a for a, row in tool.ARCHES.items() if row.emulator))
def test_the_hosts_loader_is_bound_beside_the_roots_own(tmp_path, monkeypatch, arch, layout):
    monkeypatch.setattr(tool, "pip_settings", lambda: ([], []))
    monkeypatch.setattr(tool, "binfmt_mounted", lambda binfmt=None: True)
    root = tmp_path / "root"
    root.mkdir()
    make_tree(root, LAYOUTS[layout])
    own = tool.inside_path(str(root), LOADERS[arch])
    (root / own.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
    (root / own.lstrip("/")).write_text("")
    line = tool.command(str(root), ["true"], arch=arch)
    line = line[:line.index("--", 1)]
    mounts = [line[i + (1 if w == "--tmpfs" else 2)] for i, w in enumerate(line)
              if w in ("--bind", "--ro-bind", "--ro-bind-try", "--tmpfs")]
    # Nothing mounted over the root's loader or a directory holding it.
    assert [m for m in mounts if m != "/" and (own + "/").startswith(m.rstrip("/") + "/")] == []
    loader = tool.inside_path(str(root), tool.HOST_LOADER)
    assert [line[i + 1] for i, w in enumerate(line) if w == "--ro-bind" and line[i + 2] == loader] == [
        os.path.realpath(tool.HOST_LOADER)]
