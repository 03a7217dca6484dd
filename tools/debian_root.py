#!/usr/bin/env python3
"""Debian root filesystems for the interpreters pyenv does not give.

One root per (architecture, suite) of the tables below. The host's (x86_64)
root of the unstable suite holds CPython 3.14 and 3.15, release and debug
builds, with their headers, venv and _testcapi, PyPy, and the compilers and
debuggers the sessions use inside it; trixie's holds its PyPy. The i686
roots hold Debian's i386 CPythons and their own g++, which this kernel runs
natively. The arm64 and s390x roots hold Debian's CPythons of those
architectures, run by qemu-user through binfmt_misc; the module is compiled
for them by the host's cross compiler, which CC and CXX name inside.

usage:
    debian_root.py [--arch A] [--suite S] ensure    make the root (or reuse it); print its path and interpreters
    debian_root.py [--arch A] [--suite S] path      print its path, making it when missing
    debian_root.py [--arch A] [--suite S] run [--bind DIR]... [--chdir DIR] [--env K=V]... -- CMD...
    debian_root.py --server NAME ensure|path|run ...  the root of a database server (mariadb-10.11, ...)
    debian_root.py binfmt-remove                    remove the emulators' binfmt_misc entries this tool made

Each root is made with mmdebstrap (in its unshare mode: every mount it makes
lives in a namespace of its own and goes with it, even when it is killed)
from the mirror that the machine's own apt sources name, and kept between
runs outside any checkout, under a name keyed by what it holds
(NORVANE_DEBIAN_ROOT_CACHE, else ~/.cache/norvane). An emulated root is only
unpacked (--variant=extract: no maintainer script runs under emulation),
given the merged-/usr links, and its standard library byte-compiled. A
missing host tool (mmdebstrap, bubblewrap, a cross compiler) is installed
with apt-get; the emulator (trixie's qemu-user, unpacked into the cache) is
registered with binfmt_misc under this tool's own entry names
(norvane-qemu-...), which the kernel tries before any older entry, so that
no entry of anyone else is ever changed; binfmt-remove removes them again.
Both need root.

Commands run in a root with bubblewrap: every mount lives only as long as
the command, so deleting the root can never reach into a tree that was
visible inside it. Each --bind DIR is visible inside at the same path, so
paths agree on both sides. The machine's pip settings (configuration files,
the CA files they and the CA variables name, resolv.conf) are bound
read-only at their own paths: nothing of the host is copied into a root.
The exit status of run is the command's.
"""
import argparse
import collections
import configparser
import contextlib
import errno
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys

# One row per architecture: Debian's name for it; the emulator that runs its
# programs (None: this kernel runs them natively); the cross compiler's
# triplet (None: the root's own g++, natively); the platform of its wheels.
Arch = collections.namedtuple("Arch", "debian emulator cross platform")
HOST_ARCH = "x86_64"
ARCHES = {
    "x86_64": Arch("amd64", None, None, "manylinux_2_17_x86_64"),
    "i686": Arch("i386", None, None, "manylinux_2_17_i686"),
    "aarch64": Arch("arm64", "qemu-aarch64", "aarch64-linux-gnu", "manylinux_2_17_aarch64"),
    "s390x": Arch("s390x", "qemu-s390x", "s390x-linux-gnu", "manylinux_2_17_s390x"),
    "ppc64le": Arch("ppc64el", "qemu-ppc64le", "powerpc64le-linux-gnu", "manylinux_2_17_ppc64le"),
    "armv7l": Arch("armhf", "qemu-arm", "arm-linux-gnueabihf", "manylinux_2_17_armv7l"),
    # auditwheel knows no riscv64 manylinux before glibc 2.31.
    "riscv64": Arch("riscv64", "qemu-riscv64", "riscv64-linux-gnu", "manylinux_2_31_riscv64"),
}
# The interpreters of each architecture's roots, by suite. trixie's s390x
# and ppc64el pools are incomplete on Debian's mirrors (their point-release
# packages give 404), so no trixie root of either can be made; their 3.13
# is sid's. riscv64 has no suite before trixie.
SUITE = "sid"
INTERPRETERS = {
    "x86_64": {"sid": ["python3.14", "python3.15", "python3.14-dbg", "pypy3"], "trixie": ["pypy3"]},
    "i686": {"bookworm": ["python3.11"], "trixie": ["python3.13"], "sid": ["python3.14", "python3.15"]},
    "aarch64": {"bullseye": ["python3.9"], "bookworm": ["python3.11"], "trixie": ["python3.13"],
                "sid": ["python3.14", "python3.15", "pypy3"]},
    "s390x": {"bookworm": ["python3.11"], "sid": ["python3.13", "python3.14", "python3.15"]},
    "ppc64le": {"bookworm": ["python3.11"], "sid": ["python3.13", "python3.14", "python3.15"]},
    "armv7l": {"bookworm": ["python3.11"], "trixie": ["python3.13"], "sid": ["python3.14", "python3.15"]},
    "riscv64": {"trixie": ["python3.13"], "sid": ["python3.14", "python3.15"]},
}
# What a native root adds to its interpreters: the host's sid root carries
# the debuggers its sessions use; the others only what builds and tests.
NATIVE_TOOLS = ["g++", "make", "cmake", "ca-certificates"]
HOST_SID_TOOLS = ["valgrind", "gdb"]
# An emulated root holds no compiler: the host's cross compiler runs at
# native speed.
EMULATED_TOOLS = ["cmake", "make", "dash", "coreutils", "bash", "libc-bin"]


def packages_of(name):
    """The Debian packages of one interpreter: itself, its headers, its venv."""
    if name == "pypy3":
        return ["pypy3", "pypy3-dev", "pypy3-venv"]
    if name.endswith("-dbg"):
        return [name]
    return [f"{name}-dev", f"{name}-venv"]


def root_spec(arch, suite):
    names = INTERPRETERS[arch][suite]
    packages = [p for name in names for p in packages_of(name)]
    if ARCHES[arch].emulator:
        packages += EMULATED_TOOLS
    else:
        packages += NATIVE_TOOLS + (HOST_SID_TOOLS if (arch, suite) == (HOST_ARCH, SUITE) else [])
    return {"packages": packages, "interpreters": names}


ROOTS = {(arch, suite): root_spec(arch, suite) for arch, suites in INTERPRETERS.items() for suite in suites}
# The database servers of the MySQL tables' checks, each in a host root of
# its own (the MySQL and MariaDB packages conflict): the server with its
# client library's headers, and the suite's python3 with what builds the
# module and the C driver (mysqlclient) against that library.
SERVERS = {
    "mariadb-10.11": ("bookworm", ["mariadb-server", "libmariadb-dev"]),
    "mariadb-11.8": ("sid", ["mariadb-server", "libmariadb-dev"]),
    "mysql-9.7": ("sid", ["mysql-server", "libmysqlclient-dev"]),
}
SERVER_TOOLS = ["python3-dev", "python3-venv", "pkg-config"]
SERVER_ROOTS = {name: {"suite": suite, "packages": packages + SERVER_TOOLS + NATIVE_TOOLS, "interpreters": ["python3"]}
                for name, (suite, packages) in SERVERS.items()}
DEBIAN_ARCH = {arch: row.debian for arch, row in ARCHES.items()}
# The snapshot a mirror serves may carry an expired Release file.
APT_OPTIONS = ['Acquire::Check-Valid-Until "false"']
# What a command inside sees of the caller's environment: the rest (PATH of
# pyenv's interpreters, an active venv) names things that are not there.
PASSED_ENV = re.compile(r"^(PIP_\w+|SSL_CERT_FILE|SSL_CERT_DIR|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE|LANG|LC_\w+|TERM|TZ|"
                        r"PYTHONMALLOC|PYTHONHASHSEED|NORVANE_\w+|ASAN_OPTIONS|UBSAN_OPTIONS)$")
# The variables whose files (or, for the last two, directories) a command
# inside needs at the same path: pip's, and the CA files of SSL clients.
SETTING_FILES = ["PIP_CONFIG_FILE", "PIP_CERT", "PIP_CLIENT_CERT", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE",
                 "CURL_CA_BUNDLE"]
SETTING_DIRS = ["SSL_CERT_DIR", "PIP_FIND_LINKS"]
DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The host's /usr as an emulated root sees it: its cross compiler runs there
# at native speed (its x86_64 libraries and loader are bound at their own
# paths, which no root of another architecture uses).
HOST_USR = "/opt/host-usr"
# The loader the host's programs name, bound into an emulated root at the
# place that path leads to there.
HOST_LOADER = "/lib64/ld-linux-x86-64.so.2"
BINFMT = "/proc/sys/fs/binfmt_misc"
# The prefix of every binfmt_misc entry this tool makes; binfmt-remove
# removes exactly those.
ENTRY_PREFIX = "norvane-"
QEMU_SUITE = "trixie"
QEMU_PACKAGES = ["qemu-user", "qemu-user-binfmt"]


class Missing(Exception):
    """A prerequisite of the host that is missing and could not be made."""


def cache_dir():
    return os.environ.get("NORVANE_DEBIAN_ROOT_CACHE") or os.path.expanduser("~/.cache/norvane")


def variant(arch):
    # An emulated root is unpacked only: the maintainer scripts would run
    # under emulation (minutes instead of seconds), and nothing here needs
    # them.
    return "extract" if ARCHES[arch].emulator else "apt"


def spec_of(arch, suite, server=None):
    return SERVER_ROOTS[server] if server else ROOTS[(arch, suite)]


def root_path(arch=HOST_ARCH, suite=SUITE, server=None):
    """The root's place in the cache, named by what it holds: a changed
    package list makes a new root and never reuses a stale one. A server's
    root is the host's architecture, of its server's suite."""
    if server:
        arch, suite = HOST_ARCH, SERVER_ROOTS[server]["suite"]
    spec = spec_of(arch, suite, server)
    text = "\n".join([suite, DEBIAN_ARCH[arch], variant(arch), *APT_OPTIONS, *sorted(spec["packages"])])
    key = hashlib.sha256(text.encode()).hexdigest()[:12]
    middle = "" if arch == HOST_ARCH else f"-{DEBIAN_ARCH[arch]}"
    middle += f"-{server}" if server else ""
    return os.path.join(cache_dir(), f"debian-{suite}{middle}-{key}")


def arch_of(root):
    name = os.path.basename(root)
    for arch, row in ARCHES.items():
        if arch != HOST_ARCH and f"-{row.debian}-" in name:
            return arch
    return HOST_ARCH


def suite_of(arch, interpreter):
    """The suite whose root of arch holds interpreter ("python3.11"): of
    several, the first of the table (the oldest), so that every caller
    agrees on one root. (pypy3 has one per suite: give the suite then.)"""
    found = [suite for suite, names in INTERPRETERS[arch].items() if interpreter in names]
    if not found:
        raise Missing(f"{interpreter} is in no {arch} root: {arch} has "
                      + "; ".join(f"{s}: {', '.join(n)}" for s, n in INTERPRETERS[arch].items()))
    return found[0]


def root_for(arch, minor):
    """The root of arch holding CPython minor ("3.9", ...), made when missing."""
    return ensure(quiet=True, arch=arch, suite=suite_of(arch, f"python{minor}"))


def aarch64_root(minor):
    return root_for("aarch64", minor)


def cpython_minors(arch):
    """The CPython minors of arch's roots, oldest first (no debug build)."""
    found = {n[len("python"):] for names in INTERPRETERS[arch].values() for n in names
             if re.fullmatch(r"python3\.\d+", n)}
    return sorted(found, key=lambda m: int(m.split(".")[1]))


def mirror():
    """The first Debian archive (not its security archive) that apt's sources name."""
    found = []
    for path in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*"))]:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^(\S+):[ \t]*(.*)$", stanza, re.M))
                if fields.get("Enabled", "yes").lower() == "no" or "deb" not in fields.get("Types", "").split():
                    continue
                found += [(u, fields.get("Suites", "")) for u in fields.get("URIs", "").split()]
        else:
            for line in text.splitlines():
                m = re.match(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
                if m:
                    found.append((m.group(1), m.group(2)))
    for uri, suites in found:
        if re.search(r"/debian/?$", uri) and "security" not in suites and "security" not in uri:
            return uri.rstrip("/")
    raise SystemExit("no Debian mirror in the apt sources of this machine")


def apt_install(packages):
    """Debian packages of the host, installed (a fresh machine has none)."""
    if os.geteuid() != 0:
        raise Missing(f"{' '.join(packages)} missing, and installing them needs root")
    # Another apt on the machine holds the lock for a while: wait for it.
    script = ("apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "
              "-o DPkg::Lock::Timeout=600 " + " ".join(packages))
    if subprocess.run(["sh", "-c", script], stdout=subprocess.DEVNULL).returncode != 0:
        raise Missing(f"could not install {' '.join(packages)} with apt-get")


def ensure_host_tools(arch=HOST_ARCH):
    need = [("mmdebstrap", "mmdebstrap"), ("bwrap", "bubblewrap")]
    cross = ARCHES[arch].cross
    if cross:
        need += [(f"{cross}-g++", f"g++-{cross}")]
    if all(shutil.which(cmd) for cmd, _ in need):
        return
    # One apt-get at a time from here (apt-get update does not wait for
    # another's lock of the package lists); what another installed
    # meanwhile is not installed again.
    with locked("apt"):
        missing = [pkg for cmd, pkg in need if not shutil.which(cmd)]
        if missing:
            apt_install(missing)


def emulator_path():
    key = hashlib.sha256("\n".join([QEMU_SUITE, *APT_OPTIONS, *QEMU_PACKAGES]).encode()).hexdigest()[:12]
    return os.path.join(cache_dir(), f"qemu-{QEMU_SUITE}-{key}")


def mountpoints_under(path, mountinfo="/proc/self/mountinfo"):
    """The mount points at or below path, deepest first."""
    path = os.path.realpath(path)
    found = []
    try:
        with open(mountinfo) as f:
            for line in f:
                # The fifth field, with its spaces and the like octal-escaped.
                point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
                if point == path or point.startswith(path + "/"):
                    found.append(point)
    except OSError:
        pass
    return sorted(found, key=len, reverse=True)


def clear_leftover(work, mountinfo="/proc/self/mountinfo"):
    """What a killed run of an older tool (mmdebstrap's root mode mounted
    /proc and /sys inside its target in the host's namespace) left in
    work: its mounts first, then the tree. Called under the lock of the
    root that work was making, so no live run owns it."""
    if not os.path.lexists(work):
        return
    for point in mountpoints_under(work, mountinfo):
        if subprocess.run(["umount", "--lazy", point], stderr=subprocess.DEVNULL).returncode != 0:
            raise Missing(f"{point} is still mounted from an interrupted run, and unmounting it failed")
    shutil.rmtree(work, ignore_errors=True)


def unpack_emulator():
    """trixie's qemu-user (bookworm's 7.2 refuses
    prctl(PR_SET_CHILD_SUBREAPER), which the allocation-failure sweep's fork
    server needs), unpacked into the cache; its path."""
    qemu = emulator_path()
    with locked(os.path.basename(qemu)):
        if not os.path.isfile(os.path.join(qemu, ".complete")):
            shutil.rmtree(qemu, ignore_errors=True)
            work = making_dir(qemu)
            clear_leftover(work)
            os.makedirs(work)
            try:
                target = os.path.join(work, "root")
                cmd = ["mmdebstrap", "--quiet", "--mode=unshare", "--variant=extract",
                       "--include=" + ",".join(QEMU_PACKAGES), *(f"--aptopt={opt}" for opt in APT_OPTIONS),
                       QEMU_SUITE, target, mirror()]
                if subprocess.run(cmd, stdout=subprocess.DEVNULL).returncode != 0:
                    raise Missing(f"mmdebstrap could not unpack the emulator: {' '.join(cmd)}")
                with open(os.path.join(target, ".complete"), "w") as f:
                    f.write(" ".join(cmd) + "\n")
                os.rename(target, qemu)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    return qemu


def binfmt_line(qemu, emulator):
    """Debian's registration line of emulator ("qemu-aarch64"), under this
    tool's own entry name (keyed by the emulator's unpacking, so that two
    caches of the same emulator share one entry), its interpreter rooted in
    the cache (its links are relative); its name and the line."""
    with open(f"{qemu}/usr/lib/binfmt.d/{emulator}.conf") as f:
        fields = next(x.strip() for x in f if x.strip() and not x.startswith("#")).split(":")
    fields[1] = f"{ENTRY_PREFIX}{emulator}-{os.path.basename(qemu).rsplit('-', 1)[1]}"
    fields[6] = qemu + fields[6]
    return fields[1], ":".join(fields)


@contextlib.contextmanager
def binfmt_lock(binfmt):
    """The machine's binfmt_misc table, one registration at a time: the lock
    is on its register file, which every mount of binfmt_misc (any cache,
    any container of this kernel) shares."""
    fd = os.open(os.path.join(binfmt, "register"), os.O_WRONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def entry_enabled(path):
    with open(path) as f:
        return f.readline().strip() == "enabled"


def write_register(binfmt, line):
    with open(os.path.join(binfmt, "register"), "w") as f:
        f.write(line)


def register(binfmt, name, line):
    """Our entry, registered unless it is already (any entry of anyone else
    stays as it is: the kernel tries the newest entry first, so ours takes
    precedence while it exists). An entry of ours that someone disabled
    stays disabled, and says so."""
    entry = os.path.join(binfmt, name)
    with binfmt_lock(binfmt):
        if not os.path.exists(entry):
            try:
                write_register(binfmt, line)
            except OSError as e:
                # Another kernel-wide registration of the same entry (a
                # process that took no lock, in another mount namespace).
                if e.errno != errno.EEXIST:
                    raise Missing(f"could not register {name} with binfmt_misc: {e.strerror}") from None
        if not os.path.exists(entry):
            raise Missing(f"{name} is not in binfmt_misc after its registration")
        if not entry_enabled(entry):
            raise Missing(f"the binfmt_misc entry {name} is disabled: enable it (echo 1 > {entry}), "
                          "or remove it with: debian_root.py binfmt-remove")


def remove_entries(binfmt):
    """Every entry this tool made (ours by name), removed; their names."""
    removed = []
    with binfmt_lock(binfmt):
        for entry in sorted(glob.glob(os.path.join(binfmt, ENTRY_PREFIX + "*"))):
            with open(entry, "w") as f:
                f.write("-1")
            removed.append(os.path.basename(entry))
    return removed


def binfmt_mounted(binfmt=None):
    return os.path.exists(os.path.join(binfmt or BINFMT, "register"))


def in_binfmt(action, *args):
    """action(binfmt_dir, *args) against the kernel's table, mounted in a
    mount namespace of this tool's own when it is not mounted here, so that
    no mount is left behind."""
    if binfmt_mounted():
        return action(BINFMT, *args)
    if os.geteuid() != 0:
        raise Missing(f"binfmt_misc is not mounted at {BINFMT}, and mounting it needs root")
    proc = subprocess.run(entering(action.__name__, *args), capture_output=True, text=True)
    if proc.returncode != 0:
        raise Missing(proc.stderr.strip().splitlines()[-1] if proc.stderr.strip()
                      else f"binfmt_misc: {action.__name__} failed")
    return proc.stdout.split()


def entering(*argv):
    """The command line that runs this tool's main_in_namespace(argv) in a
    mount namespace of its own."""
    script = "import sys; sys.path.insert(0, sys.argv[1]); import debian_root as t; t.main_in_namespace(sys.argv[2:])"
    return ["unshare", "--mount", "--propagation", "private", "--", sys.executable, "-c", script,
            os.path.dirname(os.path.abspath(__file__)), *argv]


def main_in_namespace(argv):
    """In a mount namespace of its own: binfmt_misc mounted there, then
    either an action on its table, or (enter ARCH -- CMD...) our entry of
    ARCH registered and CMD run in its place. On kernels whose binfmt_misc
    drops its entries with its last mount, the entry then lives exactly as
    long as the commands that need it."""
    if subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT]).returncode != 0:
        sys.exit(f"binfmt_misc is not mounted at {BINFMT}, and mounting it failed")
    try:
        if argv[0] == "enter":
            register(BINFMT, *binfmt_line(emulator_path(), ARCHES[argv[1]].emulator))
            os.execvp(argv[3], argv[3:])
        out = {"remove_entries": remove_entries}[argv[0]](BINFMT, *argv[1:])
    except Missing as e:
        sys.exit(str(e))
    print(" ".join(out or []))


def ensure_emulator(arch):
    """arch's programs run by qemu-user through binfmt_misc: the emulator
    unpacked into the cache, and our entry registered unless it is (when
    binfmt_misc is not mounted here, each command entering a root registers
    it in a mount namespace of its own; see command()). The entry's F flag
    opens the emulator at registration, so that it runs inside any root
    too."""
    qemu = unpack_emulator()
    if binfmt_mounted():
        register(BINFMT, *binfmt_line(qemu, ARCHES[arch].emulator))


@contextlib.contextmanager
def locked(name):
    """One process at a time makes or refreshes a given root."""
    os.makedirs(cache_dir(), exist_ok=True)
    with open(os.path.join(cache_dir(), f".lock-{name}"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def making_dir(final):
    """Where final is made, beside it; one per root, so that what an
    interrupted run left is found (and cleared) by the next, under the
    root's lock."""
    return os.path.join(os.path.dirname(final), ".making-" + os.path.basename(final))


def pip_settings():
    """The machine's pip configuration files, the files they and the CA
    variables name, resolv.conf, and the local package directories they
    point at: all bound read-only, never copied."""
    files, dirs = [], []
    candidates = ["/etc/pip.conf", *glob.glob("/etc/xdg/pip/*"), os.path.expanduser("~/.config/pip/pip.conf"),
                  os.path.expanduser("~/.pip/pip.conf"), os.environ.get("PIP_CONFIG_FILE", "")]
    for path in candidates:
        if not path or not os.path.isfile(path):
            continue
        files.append(path)
        parser = configparser.ConfigParser(interpolation=None)
        try:
            parser.read(path)
        except configparser.Error:
            continue
        for section in parser.sections():
            for key, value in parser.items(section):
                for word in value.split():
                    local = word[len("file://"):] if word.startswith("file://") else word
                    if key in ("cert", "client-cert", "constraint", "requirement") and os.path.isfile(local):
                        files.append(local)
                    elif key == "find-links" and local.startswith("/"):
                        dirs.append(local)
                    elif key in ("index-url", "extra-index-url") and local.startswith("/"):
                        # A local index links to files beside it (../files/...).
                        dirs.append(os.path.dirname(local.rstrip("/")))
    for key in SETTING_FILES:
        value = os.environ.get(key, "")
        if value.startswith("/") and os.path.isfile(value):
            files.append(value)
    for key in SETTING_DIRS:
        value = os.environ.get(key, "")
        if value.startswith("/") and os.path.isdir(value):
            dirs.append(value)
    if os.path.isfile("/etc/resolv.conf"):
        files.append("/etc/resolv.conf")
    return sorted(set(files)), sorted({d for d in dirs if os.path.isdir(d)})


def inside_path(root, path):
    """path as a program inside root sees it, as a path below root: every
    link resolved the way the kernel resolves it there (an absolute link
    from root), so that a bind never lands outside the root."""
    parts = [p for p in path.split("/") if p]
    done = []
    hops = 0
    while parts:
        part = parts.pop(0)
        if part == ".":
            continue
        if part == "..":
            done = done[:-1]
            continue
        here = os.path.join(root, *done, part)
        if os.path.islink(here):
            hops += 1
            if hops > 40:
                raise Missing(f"{path} loops through links inside {root}")
            target = os.readlink(here)
            if target.startswith("/"):
                done = []
            parts = [p for p in target.split("/") if p] + parts
            continue
        done.append(part)
    return "/" + "/".join(done)


def make_root(arch, suite, target, quiet, server=None):
    spec = spec_of(arch, suite, server)
    cross = ARCHES[arch].cross
    cmd = ["mmdebstrap", "--mode=unshare", "--include=" + ",".join(spec["packages"])]
    cmd += [f"--aptopt={opt}" for opt in APT_OPTIONS]
    if arch != HOST_ARCH:
        cmd += [f"--architectures={DEBIAN_ARCH[arch]}"]
    cmd += [f"--variant={variant(arch)}", "--quiet" if quiet else "--verbose", suite, target, mirror()]
    if subprocess.run(cmd, stdout=subprocess.DEVNULL if quiet else sys.stderr).returncode != 0:
        raise Missing(f"mmdebstrap could not make the {suite} {DEBIAN_ARCH[arch]} root: {' '.join(cmd)}")
    if variant(arch) == "extract":
        # What the usrmerge of a real installation does: suites whose
        # packages ship only under /usr then find their loader and shell.
        for d in ("bin", "sbin", "lib"):
            if not os.path.lexists(os.path.join(target, d)):
                os.symlink(f"usr/{d}", os.path.join(target, d))
        # The host's loader, for its cross compiler (see command()).
        if not os.path.lexists(os.path.join(target, "lib64")):
            os.symlink("usr/lib64", os.path.join(target, "lib64"))
    if cross:
        # The cross tools on PATH under the names the interpreters' sysconfig
        # and the suite look for (CC is aarch64-linux-gnu-gcc; nm reads the
        # module's exports), not the host's whole /usr/bin.
        local = os.path.join(target, "usr", "local", "bin")
        os.makedirs(local, exist_ok=True)
        for name, tool in [*((f"{cross}-{t}", f"{cross}-{t}") for t in ("gcc", "g++", "cpp")), ("nm", f"{cross}-nm")]:
            os.symlink(f"{HOST_USR}/bin/{tool}", os.path.join(local, name))
    if variant(arch) == "extract":
        # Byte-compiled once here, not at each first start of a venv.
        for name in spec["interpreters"]:
            proc = subprocess.run(command(target, [name, "-c", "import compileall, sysconfig; "
                                                   "compileall.compile_dir(sysconfig.get_path('stdlib'), quiet=2, "
                                                   "workers=2)"], arch=arch), stdout=subprocess.DEVNULL)
            if proc.returncode != 0:
                raise Missing(f"{name} does not run in the {suite} {DEBIAN_ARCH[arch]} root")
    return cmd


def ensure(quiet=False, arch=HOST_ARCH, suite=SUITE, server=None):
    """The root's path, made first when it is missing (a server's root:
    the host's architecture, of its server's suite)."""
    if server:
        if server not in SERVER_ROOTS:
            raise Missing(f"no root of the server {server}: known are {', '.join(SERVER_ROOTS)}")
        arch, suite = HOST_ARCH, SERVER_ROOTS[server]["suite"]
    elif (arch, suite) not in ROOTS:
        raise Missing(f"no {arch} root of {suite}: known are "
                      + ", ".join(f"{a} {s}" for a, s in ROOTS))
    root = root_path(arch, suite, server)
    if ARCHES[arch].emulator:
        ensure_host_tools(arch)
        ensure_emulator(arch)
    with locked(os.path.basename(root)):
        if not os.path.isfile(os.path.join(root, ".complete")):
            ensure_host_tools(arch)
            shutil.rmtree(root, ignore_errors=True)
            # Made beside its final place and renamed: an interrupted run
            # leaves no half-made root under the final name, and what it
            # left is cleared here.
            work = making_dir(root)
            clear_leftover(work)
            os.makedirs(work)
            try:
                target = os.path.join(work, "root")
                cmd = make_root(arch, suite, target, quiet, server)
                with open(os.path.join(target, ".complete"), "w") as f:
                    f.write(" ".join(cmd) + "\n")
                os.rename(target, root)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    return root


def command(root, cmd, binds=(), chdir=None, env=None, arch=None):
    """The bwrap command line that runs cmd inside root. In an emulated
    root CC and CXX name the host's cross compiler, so that CMake compiles
    at native speed against the root's own headers; an i686 root runs under
    the i686 personality, so that its programs (CMake, pip's platform tag)
    see the machine they were built for."""
    arch = arch or arch_of(root)
    cross = ARCHES[arch].cross
    line = ["bwrap", "--bind", root, "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
            "--die-with-parent", "--clearenv",
            # The processors' cache sizes, which PyPy's collector reads for
            # its nursery (and warns on stderr without, on arm64).
            "--ro-bind-try", "/sys/devices/system/cpu", "/sys/devices/system/cpu"]
    files, dirs = pip_settings()
    # Bound, not copied, at the path the root's own links lead to: inside,
    # a path may pass through an absolute link (usr/lib/ssl/certs ->
    # /etc/ssl/certs), which must be followed within the root, never on the
    # host.
    for f in files:
        line += ["--ro-bind", os.path.realpath(f), inside_path(root, f)]
    for d in dirs:
        line += ["--ro-bind", d, inside_path(root, d)]
    merged = {k: v for k, v in os.environ.items() if PASSED_ENV.match(k)}
    merged.update({"PATH": DEFAULT_PATH, "HOME": "/root"})
    if cross:
        line += ["--ro-bind", "/usr", HOST_USR,
                 # The cross compiler's own C library hidden, its C++ headers
                 # kept: what is built here is built against the root's C
                 # library (headers, libraries, glibc version), as a native
                 # compiler there would.
                 "--tmpfs", f"{HOST_USR}/{cross}/lib", "--tmpfs", f"{HOST_USR}/{cross}/include",
                 "--ro-bind", f"/usr/{cross}/include/c++", f"{HOST_USR}/{cross}/include/c++",
                 "--ro-bind", f"/usr/lib/{HOST_ARCH}-linux-gnu", f"/usr/lib/{HOST_ARCH}-linux-gnu",
                 # The loader alone, not the host's /usr/lib64 over the
                 # root's: ppc64el's own loader lives there too.
                 "--ro-bind", os.path.realpath(HOST_LOADER), inside_path(root, HOST_LOADER)]
        if not os.path.islink(os.path.join(root, "lib")):
            # The host's loader is a link into /lib, which a suite before
            # the merged /usr keeps apart.
            line += ["--ro-bind", f"/usr/lib/{HOST_ARCH}-linux-gnu", f"/lib/{HOST_ARCH}-linux-gnu"]
        merged.update({"CC": f"{HOST_USR}/bin/{cross}-gcc", "CXX": f"{HOST_USR}/bin/{cross}-g++"})
    for b in binds:
        b = os.path.realpath(b)
        line += ["--bind", b, b]
    merged.update(env or {})
    for k, v in merged.items():
        line += ["--setenv", k, v]
    if chdir:
        line += ["--chdir", os.path.realpath(chdir)]
    if arch == "i686":
        line = ["setarch", "i686", *line]
    elif ARCHES[arch].emulator and not binfmt_mounted():
        line = entering("enter", arch, "--", *line)
    return line + ["--", *cmd]


def run(cmd, binds=(), chdir=None, env=None, arch=HOST_ARCH, suite=SUITE, server=None, **kw):
    return subprocess.run(command(ensure(quiet=True, arch=arch, suite=suite, server=server), cmd, binds, chdir, env),
                          **kw)


def versions(root, names):
    out = {}
    for name in names:
        proc = subprocess.run(command(root, [name, "-c", "import sys; print(sys.version.split()[0])"]),
                              capture_output=True, text=True)
        out[name] = proc.stdout.strip() if proc.returncode == 0 else "missing"
    return out


def parser():
    ap = argparse.ArgumentParser(prog="debian_root.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--arch", choices=sorted(ARCHES), default=HOST_ARCH,
                    help=f"the root's architecture (default {HOST_ARCH})")
    ap.add_argument("--suite", choices=sorted({s for _, s in ROOTS}), default=SUITE,
                    help=f"the Debian suite (default {SUITE}); "
                    + "; ".join(f"{a}: {', '.join(s)}" for a, s in INTERPRETERS.items()))
    ap.add_argument("--server", choices=sorted(SERVER_ROOTS),
                    help="the root of a database server instead (the host's architecture, the server's suite: "
                    + ", ".join(f"{n}: {r['suite']}" for n, r in SERVER_ROOTS.items()) + ")")
    sub = ap.add_subparsers(dest="what", required=True, metavar="{ensure,path,run,binfmt-remove}")
    sub.add_parser("ensure", help="make the root or reuse it; print its path and interpreters")
    sub.add_parser("path", help="print the root's path (made when missing)")
    r = sub.add_parser("run", help="run a command inside the root")
    r.add_argument("--bind", action="append", default=[], metavar="DIR",
                   help="a directory visible inside at the same path (repeatable)")
    r.add_argument("--chdir", metavar="DIR", help="working directory inside (default: the current one, bound)")
    r.add_argument("--env", action="append", default=[], metavar="K=V", help="set inside (repeatable)")
    r.add_argument("cmd", nargs=argparse.REMAINDER, help="the command, after --")
    sub.add_parser("binfmt-remove", help=f"remove every binfmt_misc entry this tool made ({ENTRY_PREFIX}*); "
                   "no other entry is touched")
    return ap


def main(argv=None):
    ap = parser()
    args = ap.parse_args(argv)
    if args.server:
        args.arch, args.suite = HOST_ARCH, SERVER_ROOTS[args.server]["suite"]
    elif args.what != "binfmt-remove" and (args.arch, args.suite) not in ROOTS:
        ap.error(f"no {args.arch} root of {args.suite}; {args.arch} has " + ", ".join(INTERPRETERS[args.arch]))
    if args.what == "run":
        cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
        if not cmd:
            ap.error("run needs a command after --")
        bad = [kv for kv in args.env if "=" not in kv or kv.startswith("=")]
        if bad:
            ap.error(f"--env takes K=V, not {bad[0]!r}")
    try:
        if args.what == "binfmt-remove":
            removed = in_binfmt(remove_entries)
            print("removed: " + (" ".join(removed) if removed else f"none (no {ENTRY_PREFIX}* entry)"))
            return 0
        if args.what == "ensure":
            root = ensure(arch=args.arch, suite=args.suite, server=args.server)
            found = versions(root, spec_of(args.arch, args.suite, args.server)["interpreters"])
            missing = [name for name, version in found.items() if version == "missing"]
            print(f"{args.arch} {args.suite}{' ' + args.server if args.server else ''} root: {root}")
            for name, version in found.items():
                print(f"  {name}: {version}")
            if missing:
                print(f"debian_root.py: {', '.join(missing)} do not run in the root", file=sys.stderr)
                return 1
            print(f"ready: {', '.join(found)} run in the {args.arch} {args.suite}{' ' + args.server if args.server else ''} "
                  "root")
            return 0
        if args.what == "path":
            print(ensure(quiet=True, arch=args.arch, suite=args.suite, server=args.server))
            return 0
        chdir = args.chdir or os.getcwd()
        binds = args.bind if args.chdir else [*args.bind, chdir]
        env = dict(kv.split("=", 1) for kv in args.env)
        try:
            return run(cmd, binds, chdir, env, arch=args.arch, suite=args.suite, server=args.server).returncode
        except FileNotFoundError:
            raise Missing("bwrap is missing (Debian's bubblewrap)") from None
    except Missing as e:
        print(f"debian_root.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


def run_main():
    """main() as a command: a closed standard output (`| head`) ends it
    quietly, with the shell's status for it."""
    try:
        try:
            status = main()
        except SystemExit as e:  # --help, a usage error: their output is flushed below too
            status = e.code
        sys.stdout.flush()
    except BrokenPipeError:
        # The interpreter flushes stdout again at exit: into /dev/null, not
        # into the closed pipe, where it would print another error.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    return status


if __name__ == "__main__":
    sys.exit(run_main())
