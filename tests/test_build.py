"""Properties of the built module itself."""
import os
import shutil
import subprocess

import pytest


def test_no_cxx_runtime_dependency(nc):
    if shutil.which("ldd") is None:
        pytest.skip("ldd not available")
    if os.environ.get("NORVANE_SANITIZED"):
        pytest.skip("the sanitizer runtimes bring the C++ runtime along")
    out = subprocess.run(["ldd", nc.__file__], capture_output=True, text=True).stdout
    assert "libstdc++" not in out and "libgcc_s" not in out


def test_only_the_entry_is_exported(nc):
    if shutil.which("nm") is None:
        pytest.skip("nm not available")
    out = subprocess.run(["nm", "-D", "--defined-only", nc.__file__], capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_constants"]


def test_native_build_does_not_warn(fresh):
    # Built against this interpreter's own headers, the version check is silent.
    # With the warning an error, the import would fail (fresh.run checks the exit).
    proc = fresh.run("import warnings\nwith warnings.catch_warnings(record=True) as w:\n"
                     "    warnings.simplefilter('always')\n    import norvane.constants\n"
                     "print([str(x.message) for x in w if issubclass(x.category, RuntimeWarning)])",
                     args=("-W", "error::RuntimeWarning"))
    assert proc.stdout.strip().splitlines()[-1] == "[]"
