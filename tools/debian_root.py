#!/usr/bin/env python3
"""Debian root filesystems for the interpreters pyenv does not give.

The host's (x86_64) root of the unstable suite holds CPython 3.14 and 3.15,
release and debug builds, with their headers, venv and _testcapi, and the
compilers and debuggers the sessions use inside it. The arm64 roots hold
Debian's arm64 CPythons, run by qemu-user through binfmt_misc: bullseye's
3.9, bookworm's 3.11, trixie's 3.13 and sid's 3.14 and 3.15; the module is
compiled for them by the host's cross compiler (aarch64-linux-gnu-g++),
which CC and CXX name inside.

usage:
    debian_root.py [--arch A] [--suite S] ensure    make the root (or reuse it); print its path and interpreters
    debian_root.py [--arch A] [--suite S] path      print its path, making it when missing
    debian_root.py [--arch A] [--suite S] run [--bind DIR]... [--chdir DIR] [--env K=V]... -- CMD...

Each root is made with mmdebstrap from the mirror that the machine's own apt
sources name, and kept between runs outside any checkout, under a name keyed
by what it holds (NORVANE_DEBIAN_ROOT_CACHE, else ~/.cache/norvane). An arm64
root is only unpacked (--variant=extract: no maintainer script runs under
emulation), given the merged-/usr links, and its standard library
byte-compiled. A missing host tool (mmdebstrap, bubblewrap, the cross
compiler) is installed with apt-get; the emulator (trixie's qemu-user,
unpacked into the cache) is registered with binfmt_misc when it is not
(both need root).

Commands run in a root with bubblewrap: every mount lives only as long as
the command, so deleting the root can never reach into a tree that was
visible inside it. Each --bind DIR is visible inside at the same path, so
paths agree on both sides. The machine's pip settings (configuration files,
the CA files they and the SSL variables name, resolv.conf) are copied in
before every run. The exit status of run is the command's.
"""
import argparse
import configparser
import contextlib
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Roots by architecture (the host's own, and arm64 under emulation) and
# suite: what each holds, and the interpreters it serves. The host's root
# carries the compilers and debuggers its sessions use; the arm64 roots hold
# only the interpreters, their headers and venv, CMake, make, shells,
# coreutils and ldd: the module is compiled there by the host's cross
# compiler, at native speed.
HOST_ARCH = "x86_64"
SUITE = "sid"
PACKAGES = [
    "python3.14-dev", "python3.14-venv", "python3.14-dbg",
    "python3.15-dev", "python3.15-venv",
    "g++", "make", "cmake", "valgrind", "gdb", "ca-certificates",
]
INTERPRETERS = ["python3.14", "python3.15", "python3.14-dbg"]
ARM64_SUITES = {"bullseye": ["3.9"], "bookworm": ["3.11"], "trixie": ["3.13"], "sid": ["3.14", "3.15"]}
ROOTS = {(HOST_ARCH, SUITE): {"packages": PACKAGES, "interpreters": INTERPRETERS}}
for _suite, _minors in ARM64_SUITES.items():
    ROOTS[("aarch64", _suite)] = {
        "packages": [f"python{m}-{part}" for m in _minors for part in ("dev", "venv")]
        + ["cmake", "make", "dash", "coreutils", "bash", "libc-bin"],
        "interpreters": [f"python{m}" for m in _minors]}
DEBIAN_ARCH = {"x86_64": "amd64", "aarch64": "arm64"}
# The arm64 interpreter of each minor, and the suite whose root holds it.
AARCH64_SUITE_OF = {m: suite for suite, minors in ARM64_SUITES.items() for m in minors}
# The snapshot a mirror serves may carry an expired Release file.
APT_OPTIONS = ['Acquire::Check-Valid-Until "false"']
# What a command inside sees of the caller's environment: the rest (PATH of
# pyenv's interpreters, an active venv) names things that are not there.
PASSED_ENV = re.compile(r"^(PIP_\w+|\w*SSL\w*|\w*_CA_\w*|\w*CA_BUNDLE|\w*CAINFO|LANG|LC_\w+|TERM|TZ|"
                        r"PYTHONMALLOC|PYTHONHASHSEED|NORVANE_\w+|ASAN_OPTIONS|UBSAN_OPTIONS)$")
DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The host's /usr as an arm64 root sees it: its cross compiler runs there at
# native speed (its x86_64 libraries and loader are bound at their own
# paths, which no arm64 root uses).
HOST_USR = "/opt/host-usr"
CROSS = "aarch64-linux-gnu"
CROSS_PACKAGES = [f"g++-{CROSS}"]
BINFMT = "/proc/sys/fs/binfmt_misc"
QEMU_CONF = "/usr/lib/binfmt.d/qemu-aarch64.conf"
QEMU_SUITE = "trixie"
QEMU_PACKAGES = ["qemu-user", "qemu-user-binfmt"]


class Missing(Exception):
    """A prerequisite of the host that is missing and could not be made."""


def cache_dir():
    return os.environ.get("NORVANE_DEBIAN_ROOT_CACHE") or os.path.expanduser("~/.cache/norvane")


def root_path(arch=HOST_ARCH, suite=SUITE):
    """The root's place in the cache, named by what it holds: a changed
    package list makes a new root and never reuses a stale one."""
    spec = ROOTS[(arch, suite)]
    if arch == HOST_ARCH:
        key = hashlib.sha256("\n".join([suite, *APT_OPTIONS, *sorted(spec["packages"])]).encode()).hexdigest()[:12]
        return os.path.join(cache_dir(), f"debian-{suite}-{key}")
    text = "\n".join([suite, DEBIAN_ARCH[arch], "extract", *APT_OPTIONS, *sorted(spec["packages"])])
    key = hashlib.sha256(text.encode()).hexdigest()[:12]
    return os.path.join(cache_dir(), f"debian-{suite}-{DEBIAN_ARCH[arch]}-{key}")


def arch_of(root):
    return "aarch64" if "-arm64-" in os.path.basename(root) else HOST_ARCH


def aarch64_root(minor):
    """The arm64 root holding CPython minor ("3.9", ...), made when missing."""
    return ensure(quiet=True, arch="aarch64", suite=AARCH64_SUITE_OF[minor])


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
    if arch != HOST_ARCH:
        need += [(f"{CROSS}-g++", f"g++-{CROSS}")]
    missing = [pkg for cmd, pkg in need if not shutil.which(cmd)]
    if missing:
        apt_install(missing)


def emulator_path():
    key = hashlib.sha256("\n".join([QEMU_SUITE, *APT_OPTIONS, *QEMU_PACKAGES]).encode()).hexdigest()[:12]
    return os.path.join(cache_dir(), f"qemu-{QEMU_SUITE}-{key}")


def ensure_emulator():
    """arm64 programs run by qemu-user through binfmt_misc: trixie's
    emulator (bookworm's 7.2 refuses prctl(PR_SET_CHILD_SUBREAPER), which
    the allocation-failure sweep's fork server needs), unpacked into the
    cache, and registered with the kernel's table (mounted first when it is
    not) unless it already is. The entry's F flag opens the emulator at
    registration, so that it runs inside any root too."""
    qemu = emulator_path()
    with locked(os.path.basename(qemu)):
        if not os.path.isfile(os.path.join(qemu, ".complete")):
            shutil.rmtree(qemu, ignore_errors=True)
            work = tempfile.mkdtemp(prefix=".making-", dir=cache_dir())
            try:
                target = os.path.join(work, "root")
                cmd = ["mmdebstrap", "--quiet", "--variant=extract", "--include=" + ",".join(QEMU_PACKAGES),
                       *(f"--aptopt={opt}" for opt in APT_OPTIONS), QEMU_SUITE, target, mirror()]
                if subprocess.run(cmd, stdout=subprocess.DEVNULL).returncode != 0:
                    raise Missing(f"mmdebstrap could not unpack the emulator: {' '.join(cmd)}")
                with open(os.path.join(target, ".complete"), "w") as f:
                    f.write(" ".join(cmd) + "\n")
                os.rename(target, qemu)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    with open(qemu + QEMU_CONF) as f:
        fields = next(x.strip() for x in f if x.strip() and not x.startswith("#")).split(":")
    # The interpreter field, rooted in the cache (its links are relative).
    ours = os.path.basename(qemu) + fields[6]
    fields[6] = qemu + fields[6]
    entry = os.path.join(BINFMT, "qemu-aarch64")
    if os.path.isfile(entry):
        with open(entry) as f:
            lines = f.read().splitlines()
        # The same emulator unpacked into another cache serves as well (the
        # F flag holds it open), and replacing it would fail arm64 programs
        # that start meanwhile.
        if lines[:1] == ["enabled"] and any(x.startswith("interpreter /") and x.endswith("/" + ours)
                                            for x in lines):
            return
        # Another emulator (or a disabled entry) gives way to this one.
        try:
            with open(entry, "w") as f:
                f.write("-1")
        except OSError as e:
            raise Missing(f"could not replace {entry}: {e.strerror}") from None
    if not os.path.exists(os.path.join(BINFMT, "register")):
        if subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT]).returncode != 0:
            raise Missing(f"binfmt_misc is not mounted at {BINFMT} and mounting it failed (needs root)")
    try:
        with open(os.path.join(BINFMT, "register"), "w") as f:
            f.write(":".join(fields))
    except OSError as e:
        raise Missing(f"could not register qemu-aarch64 with binfmt_misc: {e.strerror}") from None


@contextlib.contextmanager
def locked(name):
    """One process at a time makes or refreshes a given root."""
    os.makedirs(cache_dir(), exist_ok=True)
    with open(os.path.join(cache_dir(), f".lock-{name}"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def pip_settings():
    """The machine's pip configuration files, the files they name, and the
    local package directories they point at (bound read-only, not copied)."""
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
    for key, value in os.environ.items():
        if PASSED_ENV.match(key) and value.startswith("/"):
            if os.path.isfile(value):
                files.append(value)
            elif key == "PIP_FIND_LINKS" and os.path.isdir(value):
                dirs.append(value)
    if os.path.isfile("/etc/resolv.conf"):
        files.append(os.path.realpath("/etc/resolv.conf"))
    return sorted(set(files)), sorted({d for d in dirs if os.path.isdir(d)})


def copy_settings(root):
    files, _ = pip_settings()
    for path in files:
        target = root + ("/etc/resolv.conf" if path == os.path.realpath("/etc/resolv.conf") else path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        # The root's own resolv.conf may be a link or a directory: replace it.
        if os.path.islink(target):
            os.unlink(target)
        elif os.path.isdir(target):
            shutil.rmtree(target)
        shutil.copyfile(path, target)


def make_root(arch, suite, target, quiet):
    spec = ROOTS[(arch, suite)]
    cmd = ["mmdebstrap", "--include=" + ",".join(spec["packages"])]
    cmd += [f"--aptopt={opt}" for opt in APT_OPTIONS]
    if arch != HOST_ARCH:
        # Unpacked only: the maintainer scripts would run under emulation
        # (minutes instead of seconds), and nothing here needs them.
        cmd += [f"--architectures={DEBIAN_ARCH[arch]}", "--variant=extract"]
    else:
        cmd += ["--variant=apt"]
    cmd += ["--quiet" if quiet else "--verbose", suite, target, mirror()]
    if subprocess.run(cmd, stdout=subprocess.DEVNULL if quiet else sys.stderr).returncode != 0:
        raise Missing(f"mmdebstrap could not make the {suite} {DEBIAN_ARCH[arch]} root: {' '.join(cmd)}")
    if arch != HOST_ARCH:
        # What the usrmerge of a real installation does: suites whose
        # packages ship only under /usr then find their loader and shell.
        for d in ("bin", "sbin", "lib"):
            if not os.path.lexists(os.path.join(target, d)):
                os.symlink(f"usr/{d}", os.path.join(target, d))
        # The host's loader, for its cross compiler (see command()).
        if not os.path.lexists(os.path.join(target, "lib64")):
            os.symlink("usr/lib64", os.path.join(target, "lib64"))
        # The cross tools on PATH under the names the interpreters' sysconfig
        # and the suite look for (CC is aarch64-linux-gnu-gcc; nm reads the
        # module's exports), not the host's whole /usr/bin.
        local = os.path.join(target, "usr", "local", "bin")
        os.makedirs(local, exist_ok=True)
        for name, tool in [*((f"{CROSS}-{t}", f"{CROSS}-{t}") for t in ("gcc", "g++", "cpp")), ("nm", f"{CROSS}-nm")]:
            os.symlink(f"{HOST_USR}/bin/{tool}", os.path.join(local, name))
        # Byte-compiled once here, not at each first start of a venv.
        for name in spec["interpreters"]:
            proc = subprocess.run(command(target, [name, "-c", "import compileall, sysconfig; "
                                                   "compileall.compile_dir(sysconfig.get_path('stdlib'), quiet=2, "
                                                   "workers=2)"], arch=arch), stdout=subprocess.DEVNULL)
            if proc.returncode != 0:
                raise Missing(f"{name} does not run in the {suite} arm64 root")
    return cmd


def ensure(quiet=False, arch=HOST_ARCH, suite=SUITE):
    """The root's path, made first when it is missing."""
    if (arch, suite) not in ROOTS:
        raise Missing(f"no {arch} root of {suite}: known are "
                      + ", ".join(f"{a} {s}" for a, s in ROOTS))
    root = root_path(arch, suite)
    if arch != HOST_ARCH:
        ensure_host_tools(arch)
        ensure_emulator()
    with locked(os.path.basename(root)):
        if not os.path.isfile(os.path.join(root, ".complete")):
            ensure_host_tools(arch)
            shutil.rmtree(root, ignore_errors=True)
            # Made beside its final place and renamed: an interrupted run
            # leaves no half-made root under the final name.
            work = tempfile.mkdtemp(prefix=".making-", dir=cache_dir())
            try:
                target = os.path.join(work, "root")
                cmd = make_root(arch, suite, target, quiet)
                with open(os.path.join(target, ".complete"), "w") as f:
                    f.write(" ".join(cmd) + "\n")
                os.rename(target, root)
            finally:
                shutil.rmtree(work, ignore_errors=True)
        copy_settings(root)
    return root


def command(root, cmd, binds=(), chdir=None, env=None, arch=None):
    """The bwrap command line that runs cmd inside root. In an arm64 root
    CC and CXX name the host's cross compiler, so that CMake compiles at
    native speed against the root's own headers."""
    arch = arch or arch_of(root)
    line = ["bwrap", "--bind", root, "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
            "--die-with-parent", "--clearenv"]
    _, dirs = pip_settings()
    for d in dirs:
        line += ["--ro-bind", d, d]
    merged = {k: v for k, v in os.environ.items() if PASSED_ENV.match(k)}
    merged.update({"PATH": DEFAULT_PATH, "HOME": "/root"})
    if arch != HOST_ARCH:
        line += ["--ro-bind", "/usr", HOST_USR,
                 # The cross compiler's own C library hidden, its C++ headers
                 # kept: what is built here is built against the root's C
                 # library (headers, libraries, glibc version), as a native
                 # compiler there would.
                 "--tmpfs", f"{HOST_USR}/{CROSS}/lib", "--tmpfs", f"{HOST_USR}/{CROSS}/include",
                 "--ro-bind", f"/usr/{CROSS}/include/c++", f"{HOST_USR}/{CROSS}/include/c++",
                 "--ro-bind", f"/usr/lib/{HOST_ARCH}-linux-gnu", f"/usr/lib/{HOST_ARCH}-linux-gnu",
                 "--ro-bind", "/usr/lib64", "/usr/lib64"]
        if not os.path.islink(os.path.join(root, "lib")):
            # The host's loader is a link into /lib, which a suite before
            # the merged /usr keeps apart.
            line += ["--ro-bind", f"/usr/lib/{HOST_ARCH}-linux-gnu", f"/lib/{HOST_ARCH}-linux-gnu"]
        merged.update({"CC": f"{HOST_USR}/bin/{CROSS}-gcc", "CXX": f"{HOST_USR}/bin/{CROSS}-g++"})
    for b in binds:
        b = os.path.realpath(b)
        line += ["--bind", b, b]
    merged.update(env or {})
    for k, v in merged.items():
        line += ["--setenv", k, v]
    if chdir:
        line += ["--chdir", os.path.realpath(chdir)]
    return line + ["--", *cmd]


def run(cmd, binds=(), chdir=None, env=None, arch=HOST_ARCH, suite=SUITE, **kw):
    return subprocess.run(command(ensure(quiet=True, arch=arch, suite=suite), cmd, binds, chdir, env), **kw)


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
    ap.add_argument("--arch", choices=sorted(DEBIAN_ARCH), default=HOST_ARCH,
                    help=f"the root's architecture (default {HOST_ARCH})")
    ap.add_argument("--suite", choices=sorted({s for _, s in ROOTS}), default=SUITE,
                    help=f"the Debian suite (default {SUITE}; aarch64: {', '.join(ARM64_SUITES)})")
    sub = ap.add_subparsers(dest="what", required=True, metavar="{ensure,path,run}")
    sub.add_parser("ensure", help="make the root or reuse it; print its path and interpreters")
    sub.add_parser("path", help="print the root's path (made when missing)")
    r = sub.add_parser("run", help="run a command inside the root")
    r.add_argument("--bind", action="append", default=[], metavar="DIR",
                   help="a directory visible inside at the same path (repeatable)")
    r.add_argument("--chdir", metavar="DIR", help="working directory inside (default: the current one, bound)")
    r.add_argument("--env", action="append", default=[], metavar="K=V", help="set inside (repeatable)")
    r.add_argument("cmd", nargs=argparse.REMAINDER, help="the command, after --")
    return ap


def main(argv=None):
    ap = parser()
    args = ap.parse_args(argv)
    if (args.arch, args.suite) not in ROOTS:
        ap.error(f"no {args.arch} root of {args.suite}; {args.arch} has "
                 + ", ".join(s for a, s in ROOTS if a == args.arch))
    if args.what == "run":
        cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
        if not cmd:
            ap.error("run needs a command after --")
        bad = [kv for kv in args.env if "=" not in kv or kv.startswith("=")]
        if bad:
            ap.error(f"--env takes K=V, not {bad[0]!r}")
    try:
        if args.what == "ensure":
            root = ensure(arch=args.arch, suite=args.suite)
            found = versions(root, ROOTS[(args.arch, args.suite)]["interpreters"])
            missing = [name for name, version in found.items() if version == "missing"]
            print(f"{args.arch} {args.suite} root: {root}")
            for name, version in found.items():
                print(f"  {name}: {version}")
            if missing:
                print(f"debian_root.py: {', '.join(missing)} do not run in the root", file=sys.stderr)
                return 1
            print(f"ready: {', '.join(found)} run in the {args.arch} {args.suite} root")
            return 0
        if args.what == "path":
            print(ensure(quiet=True, arch=args.arch, suite=args.suite))
            return 0
        chdir = args.chdir or os.getcwd()
        binds = args.bind if args.chdir else [*args.bind, chdir]
        env = dict(kv.split("=", 1) for kv in args.env)
        try:
            return run(cmd, binds, chdir, env, arch=args.arch, suite=args.suite).returncode
        except FileNotFoundError:
            raise Missing("bwrap is missing (Debian's bubblewrap)") from None
    except Missing as e:
        print(f"debian_root.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
