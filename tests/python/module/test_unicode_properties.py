"""The Unicode property tables behind the quoting of text in error messages
(src/binding/unicode_properties.inc): the generator's own behaviour on small made-up databases,
the committed file against the machine's Unicode Character Database, and the tables against the
interpreter's unicodedata.

Nothing here needs the extension module."""

import glob
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import unicodedata
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[3]
TABLES_FILE = REPO_ROOT / "src" / "binding" / "unicode_properties.inc"
GENERATOR = REPO_ROOT / "tools" / "gen-unicode-tables"
SYSTEM_UCD = Path("/usr/share/unicode")

MAX_CODE_POINT = 0x10FFFF
TABLE_NAMES = ["grapheme_extend", "default_ignorable_code_point", "general_category_cf", "general_category_cn"]

VERSION_DEFINITION = re.compile(r'inline constexpr std::string_view version = "(\d+\.\d+\.\d+)";')
TABLE_DEFINITION = re.compile(r"inline constexpr CodePointRange (\w+)\[\] = \{\n(.*?)\n\};", re.S)
RANGE_LINE = re.compile(r"\s*\{0x([0-9A-F]+), 0x([0-9A-F]+)\},")

NONCHARACTERS = frozenset(
    [*range(0xFDD0, 0xFDF0), *(plane << 16 | low for plane in range(17) for low in (0xFFFE, 0xFFFF))]
)
SURROGATES = range(0xD800, 0xE000)
PRIVATE_USE = [range(0xE000, 0xF900), range(0xF0000, 0xFFFFE), range(0x100000, 0x10FFFE)]


def read_tables(path):
    """(version, {table name: [(first, last), ...]}) as the .inc file defines them."""
    text = path.read_text(encoding="utf-8")
    versions = VERSION_DEFINITION.findall(text)
    assert len(versions) == 1, f"{path}: expected one version definition, found {versions}"
    tables = {}
    for name, body in TABLE_DEFINITION.findall(text):
        ranges = []
        for line in body.splitlines():
            match = RANGE_LINE.fullmatch(line)
            assert match, f"{path}: table {name}: unexpected line {line!r}"
            ranges.append((int(match.group(1), 16), int(match.group(2), 16)))
        tables[name] = ranges
    return versions[0], tables


def code_points(ranges):
    return {c for first, last in ranges for c in range(first, last + 1)}


def version_tuple(version):
    return tuple(int(part) for part in version.split("."))


def ucd_version(ucd):
    """The version the database's DerivedCoreProperties.txt names in its first line, or None."""
    try:
        with open(ucd / "DerivedCoreProperties.txt", encoding="utf-8") as file:
            first_line = file.readline()
    except OSError:
        return None
    match = re.match(r"#\s*DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", first_line)
    return match.group(1) if match else None


def run_generator(*arguments):
    return subprocess.run(
        [sys.executable, str(GENERATOR), *map(str, arguments)], capture_output=True, text=True, timeout=120
    )


@pytest.fixture(scope="module")
def committed():
    return read_tables(TABLES_FILE)


@pytest.fixture(scope="module")
def committed_sets(committed):
    return {name: code_points(ranges) for name, ranges in committed[1].items()}


@pytest.fixture(scope="module")
def interpreter_categories():
    return [unicodedata.category(chr(c)) for c in range(MAX_CODE_POINT + 1)]


# ---- the committed file on its own ----------------------------------------------------------


def test_committed_file_defines_every_table(committed):
    assert sorted(committed[1]) == sorted(TABLE_NAMES)


@pytest.mark.parametrize("name", TABLE_NAMES)
def test_tables_are_sorted_and_merged(committed, name):
    ranges = committed[1][name]
    assert ranges, f"{name} is empty"
    for first, last in ranges:
        assert 0 <= first <= last <= MAX_CODE_POINT, (name, hex(first), hex(last))
    for (_, previous_last), (first, _) in itertools.pairwise(ranges):
        # A gap of at least one code point: overlapping or touching ranges would have been merged.
        assert first > previous_last + 1, (name, hex(previous_last), hex(first))


def test_facts_that_hold_in_every_version(committed_sets):
    """Fixed by Unicode's stability policies, whatever version the tables come from."""
    unassigned = committed_sets["general_category_cn"]
    assert unassigned >= NONCHARACTERS
    assert unassigned.isdisjoint(SURROGATES)
    for area in PRIVATE_USE:
        assert unassigned.isdisjoint(area)
    assert unassigned.isdisjoint(committed_sets["general_category_cf"])
    # Unassigned code points can be Default_Ignorable (reserved for future format characters),
    # but never Grapheme_Extend, which is derived from assigned marks.
    assert unassigned.isdisjoint(committed_sets["grapheme_extend"])
    # Characters every version has had, one per property.
    assert 0x0301 in committed_sets["grapheme_extend"]
    assert 0x00AD in committed_sets["default_ignorable_code_point"]
    assert 0x200B in committed_sets["general_category_cf"]
    assert 0x10FFFF in unassigned


# ---- the committed file against the machine's database ----------------------------------------


def test_committed_file_is_what_the_generator_writes(committed):
    system_version = ucd_version(SYSTEM_UCD)
    if system_version is None:
        pytest.skip(f"no Unicode Character Database in {SYSTEM_UCD} (Debian: unicode-data)")
    if system_version != committed[0]:
        pytest.skip(f"{SYSTEM_UCD} holds Unicode {system_version}, the tables are of {committed[0]}")
    result = run_generator("--check", "--ucd", SYSTEM_UCD, "--output", TABLES_FILE)
    assert result.returncode == 0, result.stdout + result.stderr


# ---- the tables against unicodedata -------------------------------------------------------------

# Run by an interpreter whose unicodedata is of the tables' version: prints, as JSON, the
# code points of each general category named on the command line, as [first, last] ranges.
CATEGORY_RANGES_SCRIPT = """
import json, sys, unicodedata
ranges = {name: [] for name in sys.argv[1:]}
for code_point in range(0x110000):
    found = ranges.get(unicodedata.category(chr(code_point)))
    if found is None:
        continue
    if found and found[-1][1] == code_point - 1:
        found[-1][1] = code_point
    else:
        found.append([code_point, code_point])
print(json.dumps(ranges))
"""


def candidate_interpreters():
    """This interpreter first, then the other CPythons this machine has (on PATH, or pyenv's)."""
    seen = set()
    names = [
        sys.executable,
        *(shutil.which(f"python3.{minor}") for minor in range(8, 20)),
        shutil.which("python3"),
        *sorted(glob.glob(str(Path.home() / ".pyenv" / "versions" / "*" / "bin" / "python3"))),
    ]
    for name in names:
        if name and os.path.realpath(name) not in seen:
            seen.add(os.path.realpath(name))
            yield name


def interpreter_of_unicode_version(version):
    for interpreter in candidate_interpreters():
        try:
            probe = subprocess.run(
                [interpreter, "-c", "import unicodedata; print(unicodedata.unidata_version)"],
                capture_output=True,
                text=True,
                timeout=60,
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0 and probe.stdout.strip() == version:
            return interpreter
    return None


def test_categories_equal_those_of_an_interpreter_of_the_same_version(committed, committed_sets):
    """Cf and Cn exactly as CPython's own database of the same Unicode version has them: this
    interpreter's, or another CPython's on this machine when this one is of another version."""
    interpreter = interpreter_of_unicode_version(committed[0])
    if interpreter is None:
        pytest.skip(
            f"no CPython here has unicodedata of Unicode {committed[0]}, the tables' version "
            f"(this one has {unicodedata.unidata_version})"
        )
    result = subprocess.run(
        [interpreter, "-c", CATEGORY_RANGES_SCRIPT, "Cf", "Cn", "Mn", "Me"], capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    categories = {name: code_points(ranges) for name, ranges in json.loads(result.stdout).items()}
    assert committed_sets["general_category_cf"] == categories["Cf"]
    assert committed_sets["general_category_cn"] == categories["Cn"]
    # Grapheme_Extend is Me + Mn + Other_Grapheme_Extend.
    assert categories["Mn"] | categories["Me"] <= committed_sets["grapheme_extend"]


def test_assignment_agrees_with_the_interpreter(committed, committed_sets, interpreter_categories):
    """A code point once assigned stays assigned. Whichever of the two databases is newer must
    therefore assign every code point the older one does, and the same version must agree."""
    table_version = version_tuple(committed[0])
    interpreter_version = version_tuple(unicodedata.unidata_version)
    unassigned_in_table = committed_sets["general_category_cn"]
    unassigned_in_interpreter = {c for c, value in enumerate(interpreter_categories) if value == "Cn"}
    if interpreter_version >= table_version:
        newly_assigned = unassigned_in_table - unassigned_in_interpreter
        assert unassigned_in_interpreter <= unassigned_in_table, sorted(
            map(hex, unassigned_in_interpreter - unassigned_in_table)
        )[:20]
    else:
        newly_assigned = unassigned_in_interpreter - unassigned_in_table
        assert unassigned_in_table <= unassigned_in_interpreter, sorted(
            map(hex, unassigned_in_table - unassigned_in_interpreter)
        )[:20]
    if interpreter_version == table_version:
        assert not newly_assigned
    # Format characters are assigned, so the newer database has them too (in some category:
    # a general category itself may change between versions).
    if interpreter_version >= table_version:
        assert all(interpreter_categories[c] != "Cn" for c in committed_sets["general_category_cf"])


# ---- the generator on made-up databases ----------------------------------------------------------

CORE_PROPERTIES = """\
# DerivedCoreProperties-{version}.txt
# Date: made up for a test

0300..0301    ; Grapheme_Extend # Mn   [2] first two
0302          ; Grapheme_Extend # Mn       touches the range before it
0305          ; Grapheme_Extend # Mn       apart
00AD          ; Default_Ignorable_Code_Point # Cf       SOFT HYPHEN
0041..005A    ; Alphabetic # Lu  [26] not a property the tables use
094D          ; InCB; Linker # Mn       a property with two fields, as in newer versions
"""

GENERAL_CATEGORY = """\
# DerivedGeneralCategory-{version}.txt

0000..001F    ; Cc # [32]
0020..00AC    ; Po # made up
00AD          ; Cf #
00AE..02FF    ; Lo # made up
0300..0302    ; Mn #
0305          ; Mn #
0600..0601    ; Cf #
0602          ; Cf # touches the range before it
E000..F8FF    ; Co #
"""

UNICODE_DATA = """\
0000;<control>;Cc;0;BN;;;;;N;NULL;;;;
001F;<control>;Cc;0;B;;;;;N;;;;;
0020;<Range, First>;Po;0;WS;;;;;N;;;;;
00AC;<Range, Last>;Po;0;WS;;;;;N;;;;;
00AD;SOFT HYPHEN;Cf;0;BN;;;;;N;;;;;
00AE;<Letters, First>;Lo;0;L;;;;;N;;;;;
02FF;<Letters, Last>;Lo;0;L;;;;;N;;;;;
0300;MARK A;Mn;230;NSM;;;;;N;;;;;
0301;MARK B;Mn;230;NSM;;;;;N;;;;;
0302;MARK C;Mn;230;NSM;;;;;N;;;;;
0305;MARK D;Mn;230;NSM;;;;;N;;;;;
0600;SIGN A;Cf;0;AN;;;;;N;;;;;
0601;SIGN B;Cf;0;AN;;;;;N;;;;;
0602;SIGN C;Cf;0;AN;;;;;N;;;;;
E000;<Private Use, First>;Co;0;L;;;;;N;;;;;
F8FF;<Private Use, Last>;Co;0;L;;;;;N;;;;;
"""

# The code points 0000..001F are listed in UnicodeData.txt only at their ends; fill the middle.
UNICODE_DATA = UNICODE_DATA.replace(
    "001F;<control>", "".join(f"{c:04X};<control>;Cc;0;BN;;;;;N;;;;;\n" for c in range(1, 0x1F)) + "001F;<control>"
)

MADE_UP_TABLES = {
    "grapheme_extend": [(0x0300, 0x0302), (0x0305, 0x0305)],
    "default_ignorable_code_point": [(0x00AD, 0x00AD)],
    "general_category_cf": [(0x00AD, 0x00AD), (0x0600, 0x0602)],
    "general_category_cn": [(0x0303, 0x0304), (0x0306, 0x05FF), (0x0603, 0xDFFF), (0xF900, MAX_CODE_POINT)],
}


def make_ucd(root, *, core_version="9.8.7", category_version="9.8.7", derived=True, unicode_data=True):
    root.mkdir()
    (root / "DerivedCoreProperties.txt").write_text(CORE_PROPERTIES.format(version=core_version))
    if derived:
        (root / "extracted").mkdir()
        (root / "extracted" / "DerivedGeneralCategory.txt").write_text(
            GENERAL_CATEGORY.format(version=category_version)
        )
    if unicode_data:
        (root / "UnicodeData.txt").write_text(UNICODE_DATA)
    return root


@pytest.mark.parametrize(
    "derived, unicode_data",
    [(True, False), (False, True), (True, True)],
    ids=["derived-categories", "unicode-data", "both"],
)
def test_generator_merges_and_derives_unassigned(tmp_path, derived, unicode_data):
    ucd = make_ucd(tmp_path / "ucd", derived=derived, unicode_data=unicode_data)
    output = tmp_path / "tables.inc"
    result = run_generator("--ucd", ucd, "--output", output)
    assert result.returncode == 0, result.stderr
    version, tables = read_tables(output)
    assert version == "9.8.7"
    assert tables == MADE_UP_TABLES
    text = output.read_text()
    assert text.startswith("// Generated by tools/gen-unicode-tables from the Unicode Character Database 9.8.7")
    assert str(tmp_path) not in text, "the output must not depend on where the data was read"
    # The same data gives the same bytes, and --check accepts them.
    again = tmp_path / "again.inc"
    assert run_generator("--ucd", ucd, "--output", again).returncode == 0
    assert again.read_bytes() == output.read_bytes()
    assert run_generator("--check", "--ucd", ucd, "--output", output).returncode == 0


def test_generator_check_reports_a_difference(tmp_path):
    ucd = make_ucd(tmp_path / "ucd")
    output = tmp_path / "tables.inc"
    assert run_generator("--ucd", ucd, "--output", output).returncode == 0
    output.write_text(output.read_text().replace("{0x000305, 0x000305},", "{0x000305, 0x000306},"))
    result = run_generator("--check", "--ucd", ucd, "--output", output)
    assert result.returncode == 1
    assert "-    {0x000305, 0x000306}," in result.stdout
    assert "+    {0x000305, 0x000305}," in result.stdout
    assert "differs" in result.stderr
    missing = run_generator("--check", "--ucd", ucd, "--output", tmp_path / "absent.inc")
    assert missing.returncode == 1 and "does not exist" in missing.stderr


@pytest.mark.parametrize(
    "setup, message",
    [
        (dict(category_version="9.8.6"), "different versions"),
        (dict(derived=False, unicode_data=False), "neither"),
    ],
    ids=["mixed-versions", "no-categories"],
)
def test_generator_refuses_an_inconsistent_database(tmp_path, setup, message):
    ucd = make_ucd(tmp_path / "ucd", **setup)
    output = tmp_path / "tables.inc"
    result = run_generator("--ucd", ucd, "--output", output)
    assert result.returncode == 2
    assert message in result.stderr
    assert not output.exists()


def test_generator_refuses_categories_that_disagree(tmp_path):
    ucd = make_ucd(tmp_path / "ucd")
    data = ucd / "UnicodeData.txt"
    data.write_text(data.read_text().replace("0602;SIGN C;Cf", "0602;SIGN C;Lo"))
    result = run_generator("--ucd", ucd, "--output", tmp_path / "tables.inc")
    assert result.returncode == 2
    assert "disagree" in result.stderr
