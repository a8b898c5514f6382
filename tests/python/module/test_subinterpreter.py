"""The module belongs to the first interpreter of the process that initialises it; any other
(legacy) sub-interpreter gets ImportError, and the owner's module keeps working.

The case runs in a fresh process: ownership is decided once per process. The main interpreter
imports first (since CPython 3.13 the interpreter runs a single-phase initialisation in the main
interpreter first anyway, whichever interpreter imports). run_in_subinterp only returns an int, so
the sub-interpreter writes what its import did to a file.
"""

import importlib.util
import textwrap

import pytest

from conftest import run_python_json

SUBINTERPRETER_MESSAGE = (
    "_quilt_native does not support sub-interpreters: it is already initialized in another interpreter of this process"
)


def _has_run_in_subinterp():
    if importlib.util.find_spec("_testcapi") is None:
        return False
    import _testcapi

    return hasattr(_testcapi, "run_in_subinterp")


pytestmark = pytest.mark.skipif(not _has_run_in_subinterp(), reason="the interpreter has no _testcapi.run_in_subinterp")

# Runs `code` in a new legacy sub-interpreter; `code` sees OUTCOME, the file to write to, and
# import_outcome(), which imports the module and tells what happened.
PRELUDE = textwrap.dedent(r'''
    import json, sys
    import _testcapi

    SUB_PRELUDE = """
    import json
    def import_outcome():
        try:
            import _quilt_native
        except BaseException as error:
            return {"type": type(error).__name__, "message": str(error)}
        return {"type": None, "abi": _quilt_native._ABI_VERSION}
    """

    def in_subinterpreter(outcome_file, code):
        status = _testcapi.run_in_subinterp(SUB_PRELUDE + f"OUTCOME = {outcome_file!r}\n" + code)
        with open(outcome_file) as f:
            return status, json.load(f)

    def fold_in_main():
        import array
        import _quilt_native
        patches = array.array("d", [1.0, 2.0, 3.0, 4.0])
        out = array.array("d", [7.0] * 3)
        _quilt_native.fold_add(patches.buffer_info()[0], out.buffer_info()[0], 2, 1, 1, 2, 1, 3,
                               1, 1, None, "f64")
        return list(out)

    WRITE_TWO_IMPORTS = """
    with open(OUTCOME, "w") as f:
        json.dump([import_outcome(), import_outcome()], f)
    """
''')


def run_script(body, tmp_path):
    code = PRELUDE + f"TMP = {str(tmp_path)!r}\n" + textwrap.dedent(body)
    return run_python_json(code, timeout=60)[0]


def test_sub_interpreter_import_after_main_fails(tmp_path):
    results = run_script(
        r"""
        import _quilt_native
        module = _quilt_native
        status, outcomes = in_subinterpreter(TMP + "/sub.json", WRITE_TWO_IMPORTS)
        print(json.dumps({"status": status, "outcomes": outcomes,
                          "same_module": sys.modules["_quilt_native"] is module,
                          "abi": module._ABI_VERSION, "fold": fold_in_main()}))
    """,
        tmp_path,
    )
    refused = {"type": "ImportError", "message": SUBINTERPRETER_MESSAGE}
    # Refused again on a second attempt: ownership is never handed over.
    assert results["outcomes"] == [refused, refused]
    assert results["status"] == 0
    # The main interpreter's module is untouched and computes: [1, 2+3, 4] from the two patches
    # [1, 2] and [3, 4] at columns 0 and 1.
    assert results["same_module"] is True
    assert results["abi"] == 1
    assert results["fold"] == [1.0, 5.0, 4.0]
