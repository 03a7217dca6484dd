"""A second interpreter in the process imports the module: a legacy
sub-interpreter (_testcapi.run_in_subinterp) or an isolated one (3.12+).

    python -m child_subinterp main_then_sub KIND   # what the sub-interpreter got
    python -m child_subinterp sub_then_main KIND   # [the sub-interpreter's, the main one's]

Each outcome is "imported" or the ImportError's message. The
sub-interpreter imports this file too (from tests/ on PYTHONPATH) and
writes its outcome to a file of the current directory.
"""
import json
import os


def outcome():
    try:
        import norvane.constants  # noqa: F401
        return "imported"
    except ImportError as e:
        return str(e)


def inside(out):
    """Run in the sub-interpreter."""
    with open(out, "w") as f:
        json.dump(outcome(), f)


def in_sub(kind):
    """The outcome of the import in a new sub-interpreter of the kind."""
    out = os.path.abspath("sub.json")
    code = "import child_subinterp; child_subinterp.inside(%r)" % out
    if kind == "legacy":
        import _testcapi
        assert _testcapi.run_in_subinterp(code) == 0
    else:
        try:
            import _interpreters as interpreters
            run = interpreters.exec
        except ImportError:
            import _xxsubinterpreters as interpreters
            run = interpreters.run_string
        assert run(interpreters.create(), code) is None
    with open(out) as f:
        return json.load(f)


def main_then_sub(kind):
    main = outcome()
    assert main == "imported", main
    return in_sub(kind)


def sub_then_main(kind):
    return [in_sub(kind), outcome()]


if __name__ == "__main__":
    from childlib import main
    main()
