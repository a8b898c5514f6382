"""The quilt package as users see it: its public functions, their type hints and docstring
examples (which must run as written), and the typing marker."""

import doctest
import importlib
import importlib.util
import inspect
import pathlib
from importlib import metadata

import pytest

import quilt
import quilt_reference as ref


def run_examples(tests):
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for test in tests:
        runner.run(test)
    return runner.summarize(verbose=False)


PUBLIC = ["fold", "reconstruct", "coverage", "unfold", "overlap_add", "fold_columns", "window"]


@pytest.mark.parametrize("name", PUBLIC)
def test_public_function_documented_and_typed(name):
    function = getattr(quilt, name)
    assert name in quilt.__all__
    signature = inspect.signature(function)
    assert signature.return_annotation is not inspect.Signature.empty
    assert all(parameter.annotation is not inspect.Parameter.empty for parameter in signature.parameters.values())
    # Each carries an example, and it runs as written.
    module = inspect.getmodule(function)
    runner = run_examples(doctest.DocTestFinder().find(function, name, globs=vars(module)))
    assert runner.attempted > 0 and runner.failed == 0


def test_installed_as_quilt_fold_with_its_command():
    distribution = metadata.distribution("quilt-fold")
    assert quilt.__version__ == distribution.version
    scripts = {entry.name: entry.value for entry in distribution.entry_points if entry.group == "console_scripts"}
    assert scripts == {"quilt-fold": "quilt._cli:main"}


def test_typing_marker_installed():
    assert (pathlib.Path(quilt.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("module", ref.quilt_modules(), ids=lambda m: m.__name__)
def test_docstring_examples_run(module):
    runner = run_examples(doctest.DocTestFinder().find(module, module.__name__))
    assert runner.failed == 0


def public_functions():
    names = [f"quilt.{name}" for name in quilt.__all__ if inspect.isfunction(getattr(quilt, name))]
    if importlib.util.find_spec("dask") is None:
        return names
    dask_module = importlib.import_module("quilt.dask")
    return names + [f"quilt.dask.{name}" for name in dask_module.__all__]


@pytest.mark.parametrize("name", public_functions())
def test_docstring_passes_numpydoc_validate(name):
    # Every check numpydoc has: the API reference is built from these sections, so a missing
    # or misparsed one is a broken page. (numpydoc is in the test requirements; an emulated
    # platform's run, which installs only what its tests of the results need, goes without.)
    validate = pytest.importorskip("numpydoc.validate")
    errors = validate.validate(name)["errors"]
    assert errors == [], "\n".join(f"{code}: {message}" for code, message in errors)
