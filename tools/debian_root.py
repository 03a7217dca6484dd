#!/usr/bin/env python3
"""A root filesystem of Debian's unstable suite, for the interpreters pyenv
does not give: CPython 3.14 and 3.15, release and debug builds, with their
headers, venv and _testcapi, and the tools the sessions use inside it.

    python tools/debian_root.py ensure          make it (or reuse it); print its path and interpreters
    python tools/debian_root.py path            print its path, making it when missing
    python tools/debian_root.py run [--bind DIR]... [--chdir DIR] [--env K=V]... -- CMD...

The root is made with mmdebstrap from the mirror that the machine's own apt
sources name, and kept between runs outside any checkout, under a name keyed
by what it holds (NORVANE_DEBIAN_ROOT_CACHE, else ~/.cache/norvane). Commands
run in it with bubblewrap: every mount lives only as long as the command, so
deleting the root can never reach into a tree that was visible inside it.
Each --bind DIR is visible inside at the same path, so paths agree on both
sides. The machine's pip settings (configuration files, the CA files they
and the SSL variables name, resolv.conf) are copied in before every run.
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

SUITE = "sid"
PACKAGES = [
    "python3.14-dev", "python3.14-venv", "python3.14-dbg",
    "python3.15-dev", "python3.15-venv",
    "g++", "make", "cmake", "valgrind", "gdb", "ca-certificates",
]
INTERPRETERS = ["python3.14", "python3.15", "python3.14-dbg"]
# The snapshot a mirror serves may carry an expired Release file.
APT_OPTIONS = ['Acquire::Check-Valid-Until "false"']
# What a command inside sees of the caller's environment: the rest (PATH of
# pyenv's interpreters, an active venv) names things that are not there.
PASSED_ENV = re.compile(r"^(PIP_\w+|\w*SSL\w*|\w*_CA_\w*|\w*CA_BUNDLE|\w*CAINFO|LANG|LC_\w+|TERM|TZ|"
                        r"PYTHONMALLOC|PYTHONHASHSEED|NORVANE_\w+|ASAN_OPTIONS|UBSAN_OPTIONS)$")
DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def cache_dir():
    return os.environ.get("NORVANE_DEBIAN_ROOT_CACHE") or os.path.expanduser("~/.cache/norvane")


def root_path():
    key = hashlib.sha256("\n".join([SUITE, *APT_OPTIONS, *sorted(PACKAGES)]).encode()).hexdigest()[:12]
    return os.path.join(cache_dir(), f"debian-{SUITE}-{key}")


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


def ensure_host_tools():
    missing = [pkg for cmd, pkg in [("mmdebstrap", "mmdebstrap"), ("bwrap", "bubblewrap")] if not shutil.which(cmd)]
    if missing:
        subprocess.run(["sh", "-c", "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "
                        + " ".join(missing)], check=True, stdout=subprocess.DEVNULL)


@contextlib.contextmanager
def locked():
    os.makedirs(cache_dir(), exist_ok=True)
    with open(os.path.join(cache_dir(), ".lock"), "w") as f:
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


def ensure(quiet=False):
    """The root's path, made first when it is missing."""
    root = root_path()
    with locked():
        if not os.path.isfile(os.path.join(root, ".complete")):
            ensure_host_tools()
            shutil.rmtree(root, ignore_errors=True)
            # Made beside its final place and renamed: an interrupted run
            # leaves no half-made root under the final name.
            work = tempfile.mkdtemp(prefix=".making-", dir=cache_dir())
            try:
                target = os.path.join(work, "root")
                cmd = ["mmdebstrap", "--variant=apt", "--include=" + ",".join(PACKAGES)]
                cmd += [f"--aptopt={opt}" for opt in APT_OPTIONS]
                cmd += ["--quiet" if quiet else "--verbose", SUITE, target, mirror()]
                subprocess.run(cmd, check=True, stdout=sys.stderr if not quiet else subprocess.DEVNULL)
                with open(os.path.join(target, ".complete"), "w") as f:
                    f.write(" ".join(cmd) + "\n")
                os.rename(target, root)
            finally:
                shutil.rmtree(work, ignore_errors=True)
        copy_settings(root)
    return root


def command(root, cmd, binds=(), chdir=None, env=None):
    """The bwrap command line that runs cmd inside root."""
    line = ["bwrap", "--bind", root, "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
            "--die-with-parent", "--clearenv"]
    _, dirs = pip_settings()
    for d in dirs:
        line += ["--ro-bind", d, d]
    for b in binds:
        b = os.path.realpath(b)
        line += ["--bind", b, b]
    merged = {k: v for k, v in os.environ.items() if PASSED_ENV.match(k)}
    merged.update({"PATH": DEFAULT_PATH, "HOME": "/root"})
    merged.update(env or {})
    for k, v in merged.items():
        line += ["--setenv", k, v]
    if chdir:
        line += ["--chdir", os.path.realpath(chdir)]
    return line + ["--", *cmd]


def run(cmd, binds=(), chdir=None, env=None, **kw):
    return subprocess.run(command(ensure(quiet=True), cmd, binds, chdir, env), **kw)


def versions(root):
    out = {}
    for name in INTERPRETERS:
        proc = subprocess.run(command(root, [name, "-c", "import sys; print(sys.version.split()[0])"]),
                              capture_output=True, text=True)
        out[name] = proc.stdout.strip() if proc.returncode == 0 else "missing"
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    sub.add_parser("ensure", help="make the root or reuse it; print its path and interpreters")
    sub.add_parser("path", help="print the root's path (made when missing)")
    r = sub.add_parser("run", help="run a command inside the root")
    r.add_argument("--bind", action="append", default=[], help="a directory visible inside at the same path")
    r.add_argument("--chdir", help="working directory inside (default: the current one, bound)")
    r.add_argument("--env", action="append", default=[], help="K=V set inside")
    r.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    if args.what == "ensure":
        root = ensure()
        print("root:", root)
        found = versions(root)
        for name, version in found.items():
            print(f"  {name}: {version}")
        return 0 if "missing" not in found.values() else 1
    if args.what == "path":
        print(ensure(quiet=True))
        return 0
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not cmd:
        ap.error("run needs a command")
    chdir = args.chdir or os.getcwd()
    binds = args.bind if args.chdir else [*args.bind, chdir]
    env = dict(kv.split("=", 1) for kv in args.env)
    return run(cmd, binds, chdir, env).returncode


if __name__ == "__main__":
    sys.exit(main())
