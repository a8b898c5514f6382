"""The paths of tests that the build and the tools name exist: a test file moved or renamed
without the lists that name it would leave a stage running fewer tests than it says (a smoke list,
the emulated platform's list) or failing only on the machine that runs it. And every GoogleTest
file is compiled into the native suite.

The checkout's own files are read; where the suite runs from a copy that holds only tests/ (a
wheel's test run), the files that are not there are skipped."""

import re
import subprocess
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]

# A path below tests/, as the build files and scripts write it (after $root/, ${...}/ or a space).
TESTS_PATH = re.compile(r"(?<![\w.-])tests/[\w./-]*[\w]")
# The files that name tests, each with a path it is known to name: a pattern that stopped finding
# paths in it would otherwise pass on finding nothing.
NAMING_FILES = {
    "CMakeLists.txt": "tests/native/kernel/test_fold_add.cpp",
    "Makefile": "tests/python",
    "pyproject.toml": "tests/python",
    "tools/test-wheel": "tests/python/package/test_fold.py",
    "tools/test-cross": "tests/python/module/test_bit_identity.py",
    "tools/run-python-asan": "tests/python/module/test_native_faults.py",
    "tools/cross-module": "tests/native/check_isa_objects.cmake",
    "tools/release-wheel": "tests/native/check_isa_objects.cmake",
    "docs/development.rst": "tests/python/module/test_properties.py",
}


def named_paths(text):
    return set(TESTS_PATH.findall(text))


def read_or_skip(name):
    path = REPOSITORY / name
    if not path.is_file():
        pytest.skip(f"{name} is not beside the tests here")
    return path.read_text()


@pytest.mark.parametrize(
    "text, expected",
    [
        ('-P "$root/tests/native/check_isa_objects.cmake" >&2', {"tests/native/check_isa_objects.cmake"}),
        ('"${PROJECT_SOURCE_DIR}/tests/native/fixtures"', {"tests/native/fixtures"}),
        (
            "smoke=(tests/python/module/test_module.py\n       tests/python/package/test_fold.py)",
            {"tests/python/module/test_module.py", "tests/python/package/test_fold.py"},
        ),
        ("pytest tests/python -p no:cacheprovider", {"tests/python"}),
        (
            "(Hypothesis, ``tests/python/module/test_properties.py``): random",
            {"tests/python/module/test_properties.py"},
        ),
        ("# the suite, tests/python; given", {"tests/python"}),
        ("mytests/python and unit-tests/native.cpp", set()),
    ],
    ids=[
        "script argument",
        "CMake variable",
        "shell array",
        "command",
        "reStructuredText",
        "prose",
        "not a path of tests/",
    ],
)
def test_paths_are_read_as_written(text, expected):
    assert named_paths(text) == expected


@pytest.mark.parametrize("name", sorted(NAMING_FILES))
def test_every_named_test_path_exists(name):
    named = named_paths(read_or_skip(name))
    assert NAMING_FILES[name] in named, sorted(named)
    missing = sorted(path for path in named if not (REPOSITORY / path).exists())
    assert missing == [], f"{name} names paths that do not exist"


def test_every_googletest_file_is_compiled():
    named = named_paths(read_or_skip("CMakeLists.txt"))
    sources = {
        path.relative_to(REPOSITORY).as_posix() for path in (REPOSITORY / "tests" / "native").rglob("test_*.cpp")
    }
    assert sources, "no GoogleTest files found"
    assert sorted(sources - named) == []


def test_test_files_named_in_the_development_guide_exist():
    # The guide also names files by their bare name (``test_stress.py``).
    text = read_or_skip("docs/development.rst")
    named = set(re.findall(r"``(test_\w+\.py)``", text))
    assert "test_stress.py" in named, sorted(named)
    present = {path.name for path in (REPOSITORY / "tests" / "python").rglob("test_*.py")}
    assert sorted(named - present) == []


# The layout map's entries: "- ``path`` — what it holds", or "- ``dir/a.hpp``, ``a.cpp`` — ..."
# for a header and its source side by side.
MAP_ENTRY = re.compile(r"^- ``([^`]+)``(?:, ``([^`/]+)``)? — ", re.MULTILINE)
# Files of code are mapped one by one; the data folders below these are described as a whole.
MAPPED_ROOTS = ("src/", "python/", "bench/", "tests/", "tools/", ".ci/", ".github/", "docs/_ext/")
DATA_FOLDERS = ("tests/native/fixtures/", "bench/results/")


def map_entries(text):
    named = set()
    for path, sibling in MAP_ENTRY.findall(text):
        named.add(path)
        if sibling:
            named.add(f"{path.rsplit('/', 1)[0]}/{sibling}")
    return named


def test_map_entries_are_read_as_written():
    text = (
        "- ``src/kernel/fold/fold_nd.hpp``, ``fold_nd.cpp`` — the fold\n"
        "- ``Makefile`` — the commands\n"
        "  - ``not/an/entry.py`` — indented\n"
        "See ``src/other.cpp`` — prose\n"
    )
    assert map_entries(text) == {"src/kernel/fold/fold_nd.hpp", "src/kernel/fold/fold_nd.cpp", "Makefile"}


def test_the_layout_map_names_every_file_of_code_and_only_files_that_exist():
    named = map_entries(read_or_skip("docs/layout.rst"))
    listed = subprocess.run(["git", "-C", str(REPOSITORY), "ls-files"], capture_output=True, text=True, check=False)
    if listed.returncode != 0:
        pytest.skip("not a git checkout: the tracked files are unknown")
    tracked = listed.stdout.split()
    code = {
        path
        for path in tracked
        if ("/" not in path or path.startswith(MAPPED_ROOTS)) and not path.startswith(DATA_FOLDERS)
    }
    assert len(code) > 200, len(code)
    assert sorted(code - named) == [], "files missing from docs/layout.rst"
    assert sorted(path for path in named if not (REPOSITORY / path).exists()) == [], "entries of files that are gone"
