"""What the interpreter sees of _quilt_native before the first call: its attributes, the
function object of fold_add and its signature, and what a repeated or star import gives."""

import inspect
import os
import types

import _quilt_native
from conftest import run_python_json

PARAMETER_NAMES = ("patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h", "w", "sh", "sw", "kernel_ptr", "dtype")
SIGNATURE_LINE = "fold_add(" + ", ".join(PARAMETER_NAMES) + ")"


def module_env():
    """An environment in which a child interpreter finds the same _quilt_native as this one."""
    directory = os.path.dirname(os.path.abspath(_quilt_native.__file__))
    path = os.environ.get("PYTHONPATH")
    return {"PYTHONPATH": directory if not path else directory + os.pathsep + path}


def run_json(code):
    """Runs `code` in a fresh interpreter; its last line of output is read as JSON."""
    return run_python_json(code, module_env(), last_line=True)[0]


def test_module_attributes():
    assert _quilt_native.__name__ == "_quilt_native"
    assert type(_quilt_native.__all__) is list
    assert _quilt_native.__all__ == ["_ABI_VERSION", "fold_add"]
    assert all(type(name) is str for name in _quilt_native.__all__)
    assert type(_quilt_native._ABI_VERSION) is int
    assert _quilt_native._ABI_VERSION == 1
    assert _quilt_native.__doc__ == ""


# The quilt package's native helpers: attributes of the module, never listed in __all__.
PRIVATE_HELPERS = [
    "_address",
    "_coverage",
    "_divide",
    "_fold",
    "_fold_band",
    "_fold_onto",
    "_fold_columns",
    "_overlap_add_frames",
    "_overlap_add_strided",
    "_overlap_add_transposed",
    "_reconstruct",
    "_thread_count",
    "_unfold",
    "_unfold_streamed",
    "_zero_fill",
]


def test_no_public_names_beyond_the_listed_ones():
    # NativePanic in particular is met only as the type of a raised exception.
    own = sorted(name for name in vars(_quilt_native) if not name.startswith("__"))
    assert own == sorted(["_ABI_VERSION", "fold_add", *PRIVATE_HELPERS])
    assert not set(PRIVATE_HELPERS) & set(_quilt_native.__all__)


def test_private_helpers_are_builtin_functions_of_the_module():
    for name in PRIVATE_HELPERS:
        helper = getattr(_quilt_native, name)
        assert type(helper) is types.BuiltinFunctionType
        assert helper.__name__ == name
        assert helper.__self__ is _quilt_native
        assert helper.__module__ == "_quilt_native"


def test_function_object():
    fold_add = _quilt_native.fold_add
    assert type(fold_add) is types.BuiltinFunctionType
    assert fold_add.__name__ == "fold_add"
    assert fold_add.__qualname__ == "fold_add"
    assert fold_add.__self__ is _quilt_native
    assert fold_add.__module__ == _quilt_native.__name__
    assert fold_add.__doc__ == SIGNATURE_LINE
    assert len(fold_add.__doc__) == 77
    assert fold_add.__text_signature__ == "(" + ", ".join(PARAMETER_NAMES) + ")"


def test_signature_has_twelve_required_positional_or_keyword_parameters():
    signature = inspect.signature(_quilt_native.fold_add)
    parameters = list(signature.parameters.values())
    assert tuple(p.name for p in parameters) == PARAMETER_NAMES
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert all(p.default is inspect.Parameter.empty for p in parameters)
    assert all(p.annotation is inspect.Parameter.empty for p in parameters)
    assert signature.return_annotation is inspect.Signature.empty


def test_reimport_returns_the_same_module():
    result = run_json("""
import json, sys
import _quilt_native as first
first.left_behind = "kept"
fold_add = first.fold_add
del sys.modules["_quilt_native"]
import _quilt_native as second
print(json.dumps({
    "same": second is first,
    "in_modules": sys.modules["_quilt_native"] is first,
    "kept": getattr(second, "left_behind", None),
    "all": second.__all__,
    "same_function": second.fold_add is fold_add,
}))
""")
    assert result == {
        "same": True,
        "in_modules": True,
        "kept": "kept",
        "all": ["_ABI_VERSION", "fold_add"],
        "same_function": True,
    }


def test_reimport_keeps_a_changed_all_as_it_is():
    # The module body runs once: a second import appends nothing, even to an emptied list.
    result = run_json("""
import json, sys
import _quilt_native as first
first.__all__.clear()
del sys.modules["_quilt_native"]
import _quilt_native as second
print(json.dumps({"same": second is first, "all": second.__all__}))
""")
    assert result == {"same": True, "all": []}


def test_star_import_binds_exactly_the_listed_names():
    namespace = {}
    exec("from _quilt_native import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == ["_ABI_VERSION", "fold_add"]
    assert namespace["fold_add"] is _quilt_native.fold_add
    assert namespace["_ABI_VERSION"] == 1
