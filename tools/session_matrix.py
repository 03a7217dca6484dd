"""Which sessions exist, for which interpreters and platforms, and which of
them CI runs in which group with which root filesystems (.ci/run reads
CI_GROUPS and CI_ROOTS through the noxfile)."""
import debian_root
from interpreters import PYTHONS  # noqa: F401  pyenv's, part of the matrix

DEBIAN_PYTHONS = ["3.14", "3.15"]
# The CPythons of the other architectures, each in a root of
# tools/debian_root.py: Debian's arm64 and s390x ones under emulation (many
# times slower than native), its i386 ones natively. Their sessions carry
# the architecture in their names (tests-aarch64-3.9, tests-i686-3.11, ...).
AARCH64_PYTHONS = debian_root.cpython_minors("aarch64")
I686_PYTHONS = debian_root.cpython_minors("i686")
# s390x, the one big-endian platform to be had.
S390X_PYTHONS = debian_root.cpython_minors("s390x")
# ppc64le, armv7l (32-bit ARM) and riscv64, under emulation too, each with
# a CI group of its own.
OWN_GROUP_ARCHES = ["ppc64le", "armv7l", "riscv64"]
FOREIGN_PYTHONS = {"aarch64": AARCH64_PYTHONS, "i686": I686_PYTHONS, "s390x": S390X_PYTHONS,
                   **{arch: debian_root.cpython_minors(arch) for arch in OWN_GROUP_ARCHES}}
# Debian's PyPy 3.11 by (architecture, suite), with its ABI tag: trixie's
# 7.3.19 and sid's 8.0.1 on x86_64, sid's on arm64 under emulation. Their
# sessions are tests-pypy-trixie, tests-pypy-sid, tests-pypy-aarch64-sid.
PYPY_ROOTS = {("x86_64", "trixie"): "pp73", ("x86_64", "sid"): "pp80", ("aarch64", "sid"): "pp80"}


def pypy_name(arch, suite):
    return f"pypy-{suite}" if arch == debian_root.HOST_ARCH else f"pypy-{arch}-{suite}"


PYPY_NAMES = {pypy_name(*root): root for root in PYPY_ROOTS}
AARCH64_SESSIONS = [*(f"tests-aarch64-{m}" for m in AARCH64_PYTHONS), "cross_version-aarch64", "oom-aarch64-3.14"]
# arm64's PyPy, in the ppc64le group: the aarch64 group is the longest.
AARCH64_PYPY_SESSIONS = [f"tests-{n}" for n, (arch, _) in PYPY_NAMES.items() if arch == "aarch64"]
S390X_SESSIONS = [*(f"tests-s390x-{m}" for m in S390X_PYTHONS), "oom-s390x-3.14"]
# A CI group per architecture, each mostly one core's work under
# emulation; riscv64's suite takes two to three times the others', so each
# of its CPythons makes a group of its own.
ARCH_SESSIONS = {arch: [f"tests-{arch}-{m}" for m in FOREIGN_PYTHONS[arch]] for arch in OWN_GROUP_ARCHES
                 if arch != "riscv64"}
ARCH_SESSIONS["armv7l"].append("oom-armv7l-3.14")
ARCH_SESSIONS["ppc64le"] += AARCH64_PYPY_SESSIONS
ARCH_SESSIONS.update({f"riscv64-{m}": [f"tests-riscv64-{m}"] for m in FOREIGN_PYTHONS["riscv64"]})
NATIVE_SESSIONS = [*(f"tests-i686-{m}" for m in I686_PYTHONS), "cross_version-i686", "oom-i686-3.14",
                   *(f"tests-{n}" for n, (arch, _) in PYPY_NAMES.items() if arch == debian_root.HOST_ARCH)]

HOST_SESSIONS = ["tests", "tests-3.14", "tests-3.15", "cross_version", "oom", "oom-3.14", "oom-3.15",
                 "memcheck", "memcheck-3.14", "sanitize", "debug-3.11", "debug-3.14", "lint", "ruff"]
# A throwaway instance of each MySQL-family server of tools/debian_root.py,
# in its own root, for the checks of the MySQL tables (server-mariadb-10.11, ...).
SERVER_SESSIONS = [f"server-{name}" for name in debian_root.SERVER_ROOTS]
# The other toolchains' builds (tests-clang-lld, tests-portable) and the
# cross-links: native work, run beside the s390x sessions, whose group ends
# minutes before the others and leaves a core mostly idle under emulation.
TOOLCHAIN_SESSIONS = ["tests-clang-lld", "tests-portable", "crosslink"]
# .ci/run runs the host's (with the other native platforms'), the aarch64,
# the s390x and each other emulated architecture's sessions side by side,
# then wheels.
CI_GROUPS = {"host": HOST_SESSIONS + NATIVE_SESSIONS + SERVER_SESSIONS, "aarch64": AARCH64_SESSIONS,
             "s390x": S390X_SESSIONS + TOOLCHAIN_SESSIONS, **ARCH_SESSIONS}
# Bare `nox`: the quick checks, which need no root filesystem, apt, emulator
# or server: the suite on the host's CPython (the one .ci/run runs nox with)
# and ruff.
QUICK_SESSIONS = ["tests-3.11", "ruff"]


def root_of(session):
    """The root filesystem of tests-<arch>-<minor>, oom-<arch>-<minor> or
    tests-pypy-<arch>-<suite>."""
    kind, rest = session.split("-", 1)
    if kind == "tests" and rest in PYPY_NAMES:
        return PYPY_NAMES[rest]
    arch, minor = rest.split("-")
    return arch, debian_root.suite_of(arch, f"python{minor}")


# The root filesystems of each group's sessions, made by .ci/run first.
CI_ROOTS = {
    "host": [(debian_root.HOST_ARCH, debian_root.SUITE), *(r for r in PYPY_ROOTS if r[0] == debian_root.HOST_ARCH),
             *(("i686", debian_root.suite_of("i686", f"python{m}")) for m in I686_PYTHONS),
             *((debian_root.HOST_ARCH, root["suite"], name) for name, root in debian_root.SERVER_ROOTS.items())],
    "aarch64": [("aarch64", debian_root.suite_of("aarch64", f"python{m}")) for m in AARCH64_PYTHONS],
    "s390x": [("s390x", debian_root.suite_of("s390x", f"python{m}")) for m in S390X_PYTHONS],
    **{group: [root_of(name) for name in sessions] for group, sessions in ARCH_SESSIONS.items()},
}
CI_ROOTS = {group: list(dict.fromkeys(roots)) for group, roots in CI_ROOTS.items()}
# The platform sessions' names (tests-aarch64-3.9, tests-pypy-sid, ...):
# each tests the wheel of one interpreter of another platform.
PLATFORM_NAMES = [f"{arch}-{m}" for arch, minors in FOREIGN_PYTHONS.items() for m in minors]
PLATFORM_NAMES += list(PYPY_NAMES)
