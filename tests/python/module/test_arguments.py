"""Binding and conversion of fold_add's twelve arguments: positional and keyword forms, the
accepted integer and text forms, and every TypeError (or passed-through exception) of a call
that is rejected before any buffer is touched."""

import ctypes
import operator
import sys

import numpy as np
import pytest

import _quilt_native
from conftest import GuardedBuffers, address, assert_message, fold_add_arguments, reference_fold, same_bits

fold_add = _quilt_native.fold_add

PARAMETER_NAMES = ("patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h", "w", "sh", "sw", "kernel_ptr", "dtype")
INTEGER_NAMES = PARAMETER_NAMES[:11]
U64_MAX = 2**64 - 1

# A call through PyObject_Call hands the keyword dictionary over as it is, so keys that are not
# strings reach the function (the f(**d) syntax rejects them before the call).
_object_call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    ("PyObject_Call", ctypes.pythonapi)
)
_as_unsigned = ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object)(("PyLong_AsUnsignedLongLong", ctypes.pythonapi))


def call_with_dict(args, kwargs):
    return _object_call(fold_add, tuple(args), kwargs)


def interpreter_overflow_text(value):
    """The interpreter's own message for converting `value` to an unsigned 64-bit integer."""
    with pytest.raises(OverflowError) as info:
        _as_unsigned(value)
    return str(info.value)


def interpreter_index_error_text(value):
    with pytest.raises(TypeError) as info:
        operator.index(value)
    return str(info.value)


class Index:
    """An object that is no int but converts through __index__ (or fails to)."""

    def __init__(self, value=None, error=None, log=None, name=None):
        self.value, self.error, self.log, self.name = value, error, log, name

    def __index__(self):
        if self.log is not None:
            self.log.append(self.name)
        if self.error is not None:
            raise self.error
        return self.value


class IntWithOtherIndex(int):
    """An int subclass: its int value counts, not what its __index__ says."""

    def __index__(self):
        return 999


class TextSubclass(str):
    pass


class ShownAs(str):
    """A str subclass key shown in messages through its own __str__."""

    def __str__(self):
        return "shown"


class EqualToEverything(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class Holder:
    class Inner:
        pass

    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text for you")


class TypeErrorSubclass(TypeError):
    pass


class Stop(BaseException):
    pass


# Geometry of the valid call every test starts from: 9 patches of 2 x 2 x 3 on a 2 x 4 x 5
# image, unit strides (so True stands for sh and sw).
C, H, W, PH, PW, SH, SW = 2, 4, 5, 2, 3, 1, 1
L = ((H - PH) // SH + 1) * ((W - PW) // SW + 1)


class Call(GuardedBuffers):
    """Buffers for one call plus a check that a rejected call touched none of them."""

    def __init__(self, rng):
        super().__init__(rng, (L, C, PH, PW), (C, H, W))

    def values(self, window=True):
        return fold_add_arguments(self.patches, self.out, (SH, SW), self.window if window else None)

    def positional(self, window=True, **replace):
        values = self.values(window)
        values.update(replace)
        return [values[name] for name in PARAMETER_NAMES]

    def expected(self, window=True):
        return reference_fold(self.patches, H, W, (SH, SW), self.window if window else None)

    def rejects(self, exception_type, args=(), kwargs=None, through_dict=False):
        """Makes the call, expecting `exception_type` exactly; returns the exception."""
        if through_dict:
            return self.rejected(exception_type, lambda: call_with_dict(args, kwargs or {}))
        return self.rejected(exception_type, lambda: fold_add(*args, **(kwargs or {})))


@pytest.fixture
def call(rng):
    return Call(rng)


# ---- binding -------------------------------------------------------------------------------


def _all_but(*names):
    return lambda v: ([], {n: v[n] for n in PARAMETER_NAMES if n not in names})


def _first(n, **extra):
    return lambda v: ([v[name] for name in PARAMETER_NAMES[:n]], extra)


def _first_with(n, extra):
    """The first n parameters positionally and `extra` (a function of the values) by keyword."""
    return lambda v: ([v[name] for name in PARAMETER_NAMES[:n]], extra(v))


BINDING_FAILURES = [
    # Too many positional arguments come first, whatever the keywords say.
    ("13 positional", lambda v: ([*v.values(), 0], {}), "fold_add() takes 12 positional arguments but 13 were given"),
    (
        "13 positional and an unknown keyword",
        lambda v: ([*v.values(), 0], {"kernel": 1}),
        "fold_add() takes 12 positional arguments but 13 were given",
    ),
    (
        "13 positional and a repeated keyword",
        lambda v: ([*v.values(), 0], {"dtype": "f64"}),
        "fold_add() takes 12 positional arguments but 13 were given",
    ),
    (
        "20 positional",
        lambda v: ([*v.values(), *range(8)], {}),
        "fold_add() takes 12 positional arguments but 20 were given",
    ),
    # Unknown keywords: exact, case-sensitive byte comparison; reported before missing ones.
    ("unknown keyword", _first(12, kernel=1), "fold_add() got an unexpected keyword argument 'kernel'"),
    ("unknown keyword alone", lambda v: ([], {"kernel": 1}), "fold_add() got an unexpected keyword argument 'kernel'"),
    (
        "capitalised name, dtype missing",
        _first(11, DTYPE="f64"),
        "fold_add() got an unexpected keyword argument 'DTYPE'",
    ),
    ("prefix of a name", _first(11, dtyp="f64"), "fold_add() got an unexpected keyword argument 'dtyp'"),
    (
        "name with a trailing blank",
        _first(11, **{"dtype ": "f64"}),
        "fold_add() got an unexpected keyword argument 'dtype '",
    ),
    (
        "name with a trailing NUL",
        _first(11, **{"dtype\0": "f64"}),
        "fold_add() got an unexpected keyword argument 'dtype\0'",
    ),
    ("non-ASCII name", _first(12, é=1), "fold_add() got an unexpected keyword argument 'é'"),
    (
        "lone surrogate in a name",
        _first(12, **{"\udc80": 1}),
        "fold_add() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
    ),
    (
        "surrogate between letters",
        _first(12, **{"a\ud800b": 1}),
        "fold_add() got an unexpected keyword argument 'a\ufffd\ufffd\ufffdb'",
    ),
    (
        "str subclass shown by its __str__",
        _first_with(12, lambda v: {ShownAs("kernel"): 1}),
        "fold_add() got an unexpected keyword argument 'shown'",
    ),
    (
        "str subclass equal to everything",
        _first_with(12, lambda v: {EqualToEverything("kernel"): 1}),
        "fold_add() got an unexpected keyword argument 'kernel'",
    ),
    # Keywords are visited in the dictionary's order; the first bad entry is reported.
    ("first of two unknown keywords", _first(12, zzz=1, aaa=2), "fold_add() got an unexpected keyword argument 'zzz'"),
    (
        "unknown keyword before a repeated one",
        _first(12, bogus=1, dtype="f64"),
        "fold_add() got an unexpected keyword argument 'bogus'",
    ),
    (
        "repeated keyword before an unknown one",
        _first(12, dtype="f64", bogus=1),
        "fold_add() got multiple values for argument 'dtype'",
    ),
    (
        "unknown keyword after all twelve by keyword",
        lambda v: ([], {**v, "zzz": 1, "aaa": 2}),
        "fold_add() got an unexpected keyword argument 'zzz'",
    ),
    # Multiple values, reported before missing arguments.
    ("dtype twice", _first(12, dtype="f64"), "fold_add() got multiple values for argument 'dtype'"),
    (
        "patches_ptr twice, others missing",
        _first_with(1, lambda v: {"patches_ptr": 0}),
        "fold_add() got multiple values for argument 'patches_ptr'",
    ),
    ("l twice", _first_with(3, lambda v: {"c": C, "l": L}), "fold_add() got multiple values for argument 'l'"),
    # Missing arguments, listed in parameter order.
    (
        "no arguments",
        lambda v: ([], {}),
        "fold_add() missing 12 required positional arguments: 'patches_ptr', 'out_ptr', 'l', "
        "'c', 'ph', 'pw', 'h', 'w', 'sh', 'sw', 'kernel_ptr', and 'dtype'",
    ),
    ("ten positional", _first(10), "fold_add() missing 2 required positional arguments: 'kernel_ptr' and 'dtype'"),
    ("eleven positional", _first(11), "fold_add() missing 1 required positional argument: 'dtype'"),
    ("kernel_ptr left out", _first(10, dtype="f64"), "fold_add() missing 1 required positional argument: 'kernel_ptr'"),
    (
        "three in the middle",
        _first_with(6, lambda v: {"dtype": "f64", "sw": 1, "kernel_ptr": None}),
        "fold_add() missing 3 required positional arguments: 'h', 'w', and 'sh'",
    ),
    (
        "seven positional",
        _first(7),
        "fold_add() missing 5 required positional arguments: 'w', 'sh', 'sw', 'kernel_ptr', and 'dtype'",
    ),
    ("all by keyword but c", _all_but("c"), "fold_add() missing 1 required positional argument: 'c'"),
    (
        "all by keyword but the first and last",
        _all_but("patches_ptr", "dtype"),
        "fold_add() missing 2 required positional arguments: 'patches_ptr' and 'dtype'",
    ),
    (
        "bad values do not matter while arguments are missing",
        lambda v: ([3.0, -1], {}),
        "fold_add() missing 10 required positional arguments: 'l', 'c', 'ph', 'pw', 'h', 'w', "
        "'sh', 'sw', 'kernel_ptr', and 'dtype'",
    ),
    (
        "bad values do not matter next to an unknown keyword",
        lambda v: ([3.0, -1, b"x"], {"bogus": 1}),
        "fold_add() got an unexpected keyword argument 'bogus'",
    ),
]


@pytest.mark.parametrize(
    "build, message", [case[1:] for case in BINDING_FAILURES], ids=[case[0] for case in BINDING_FAILURES]
)
def test_binding_failures(call, build, message):
    args, kwargs = build(call.values())
    exc = call.rejects(TypeError, args, kwargs)
    assert_message(exc, message)
    assert exc.__cause__ is None and exc.__context__ is None


NON_STRING_KEYS = [
    ("int", 1, "1"),
    ("bytes naming a parameter", b"dtype", "b'dtype'"),
    ("tuple", (1, 2), "(1, 2)"),
]


@pytest.mark.parametrize(
    "key, shown", [case[1:] for case in NON_STRING_KEYS], ids=[case[0] for case in NON_STRING_KEYS]
)
def test_keys_that_are_not_strings(call, key, shown):
    exc = call.rejects(TypeError, call.positional()[:11], {key: "f64"}, through_dict=True)
    assert_message(exc, f"fold_add() got an unexpected keyword argument '{shown}'")
    assert exc.__context__ is None


def test_key_without_text_is_reported_as_unprintable(call, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    key = Holder.Unprintable()
    exc = call.rejects(TypeError, call.positional(), {key: 1}, through_dict=True)
    # The type's plain name, not its qualified name "Holder.Unprintable".
    assert_message(exc, "fold_add() got an unexpected keyword argument '<unprintable Unprintable object>'")
    assert exc.__context__ is None
    assert len(seen) == 1
    assert type(seen[0].exc_value) is RuntimeError
    assert str(seen[0].exc_value) == "no text for you"
    assert seen[0].object is key


def check_result(call, result, window=True):
    assert result is None
    assert same_bits(call.out, call.expected(window))


KEYWORD_ORDERS = [
    ("parameter order", list(PARAMETER_NAMES)),
    ("reversed", list(reversed(PARAMETER_NAMES))),
    ("shuffled", [PARAMETER_NAMES[i] for i in (7, 11, 0, 3, 9, 1, 10, 5, 2, 8, 4, 6)]),
]


@pytest.mark.parametrize("order", [case[1] for case in KEYWORD_ORDERS], ids=[case[0] for case in KEYWORD_ORDERS])
@pytest.mark.parametrize("window", [True, False], ids=["window", "no window"])
def test_all_by_keyword(call, order, window):
    values = call.values(window)
    check_result(call, fold_add(**{name: values[name] for name in order}), window)


@pytest.mark.parametrize("positional_count", range(13))
def test_positional_then_keywords(call, positional_count):
    values = call.values()
    args = [values[name] for name in PARAMETER_NAMES[:positional_count]]
    kwargs = {name: values[name] for name in reversed(PARAMETER_NAMES[positional_count:])}
    check_result(call, fold_add(*args, **kwargs))


def test_str_subclass_keywords_match_by_text(call):
    values = call.values()
    kwargs = {TextSubclass(name): values[name] for name in PARAMETER_NAMES[6:]}
    check_result(call, call_with_dict([values[n] for n in PARAMETER_NAMES[:6]], kwargs))


def test_empty_keyword_dictionary(call):
    check_result(call, call_with_dict(call.positional(), {}))


def test_success_returns_the_none_object(call):
    assert fold_add(*call.positional()) is None


# ---- integer conversion --------------------------------------------------------------------


def _forms(values):
    """The call's integer arguments in other accepted forms."""
    return {
        "Index": {n: Index(v) for n, v in values.items() if n in INTEGER_NAMES},
        "int subclass": {n: IntWithOtherIndex(v) for n, v in values.items() if n in INTEGER_NAMES},
        "numpy uint64": {n: np.uint64(v) for n, v in values.items() if n in INTEGER_NAMES},
        "numpy int64": {n: np.int64(v) for n, v in values.items() if n in INTEGER_NAMES},
        "True for the unit strides": {"sh": True, "sw": True},
    }


@pytest.mark.parametrize("form", ["Index", "int subclass", "numpy uint64", "numpy int64", "True for the unit strides"])
def test_accepted_integer_forms(call, form):
    values = call.values()
    values.update(_forms(call.values())[form])
    check_result(call, fold_add(**values))


# Every integer parameter may be 2**64 - 1 when the call then has nothing to compute: with no
# channels (or, for c itself, no patches and no rows) no address is ever used.
def _empty_call(call, name, value):
    values = call.values(window=False)
    values.update(c=0, l=1, h=1, w=1, ph=1, pw=1, sh=1, sw=1)
    if name == "c":
        values.update(l=0, h=0)
    values[name] = value
    return values


@pytest.mark.parametrize("name", INTEGER_NAMES)
@pytest.mark.parametrize("make", [int, Index, np.uint64], ids=["int", "Index", "numpy"])
def test_largest_value_is_accepted(call, name, make):
    assert fold_add(**_empty_call(call, name, make(U64_MAX))) is None
    call.assert_untouched()


OUT_OF_RANGE = [
    ("-1", lambda: -1, -1),
    ("2**64", lambda: 2**64, 2**64),
    ("-2**70", lambda: -(2**70), -(2**70)),
    ("negative int subclass", lambda: IntWithOtherIndex(-1), -1),
    ("Index(-1)", lambda: Index(-1), -1),
    ("Index(2**64)", lambda: Index(2**64), 2**64),
    ("numpy int64(-1)", lambda: np.int64(-1), -1),
]


def every_parameter_for_the_first(cases, full=1, others=("l", "kernel_ptr")):
    """The first `full` cases of a table for every integer parameter, the rest for a few."""
    return [
        pytest.param(name, *case[1:], id=f"{name}-{case[0]}")
        for i, case in enumerate(cases)
        for name in (INTEGER_NAMES if i < full else others)
    ]


@pytest.mark.parametrize("name, make, plain", every_parameter_for_the_first(OUT_OF_RANGE, full=2))
def test_out_of_range_is_the_interpreters_overflow(call, name, make, plain):
    exc = call.rejects(OverflowError, [], call.values() | {name: make()})
    assert str(exc) == interpreter_overflow_text(plain)
    assert "argument" not in str(exc)
    assert exc.__cause__ is None and exc.__context__ is None


NOT_INTEGERS = [
    ("float", 3.0),
    ("str", "3"),
    ("bytes", b"3"),
    ("list", [3]),
    ("complex", 3j),
    ("object", object()),
    ("__index__ returns a float", Index(2.5)),
    ("__index__ returns a str", Index("3")),
    ("__index__ returns None", Index(None)),
]


@pytest.mark.parametrize("name, value", every_parameter_for_the_first(NOT_INTEGERS))
def test_not_an_integer_names_the_argument(call, name, value):
    exc = call.rejects(TypeError, [], call.values() | {name: value})
    assert_message(exc, f"argument '{name}': {interpreter_index_error_text(value)}")
    assert exc.__cause__ is None and exc.__context__ is None


@pytest.mark.parametrize("name", [n for n in INTEGER_NAMES if n != "kernel_ptr"])
def test_none_is_no_integer(call, name):
    exc = call.rejects(TypeError, [], call.values() | {name: None})
    assert_message(exc, f"argument '{name}': 'NoneType' object cannot be interpreted as an integer")


def test_float_for_l_message_begins_with_the_argument(call):
    exc = call.rejects(TypeError, call.positional(l=3.0))
    assert str(exc).startswith("argument 'l': ")


class RaisesWithCause:
    def __init__(self, cause):
        self.cause = cause
        self.raised = None

    def __index__(self):
        self.raised = TypeError("no index today")
        raise self.raised from self.cause


def test_index_type_error_is_renamed_keeping_its_cause(call):
    root = ValueError("the root of it")
    bad = RaisesWithCause(root)
    exc = call.rejects(TypeError, call.positional(h=bad))
    assert_message(exc, "argument 'h': no index today")
    assert exc is not bad.raised
    assert exc.__cause__ is root
    assert exc.__context__ is not bad.raised
    assert exc.__context__ is None


def test_index_type_error_without_cause(call):
    original = TypeError("plain")
    exc = call.rejects(TypeError, call.positional(w=Index(error=original)))
    assert_message(exc, "argument 'w': plain")
    assert exc is not original
    assert exc.__cause__ is None and exc.__context__ is None


def test_index_type_error_shown_through_str(call):
    # The message takes the text of the caught exception, as str() gives it.
    exc = call.rejects(TypeError, call.positional(sw=Index(error=TypeError("a", 2))))
    assert_message(exc, "argument 'sw': ('a', 2)")


PASSED_THROUGH = [
    ("TypeError subclass", lambda: TypeErrorSubclass("sub")),
    ("OverflowError", lambda: OverflowError("too big, says __index__")),
    ("KeyError", lambda: KeyError("key")),
    ("ValueError", lambda: ValueError("value")),
    ("ZeroDivisionError", lambda: ZeroDivisionError("zero")),
    ("BaseException subclass", lambda: Stop("stop")),
]


@pytest.mark.parametrize("name", ["patches_ptr", "ph", "kernel_ptr"])
@pytest.mark.parametrize("make", [case[1] for case in PASSED_THROUGH], ids=[case[0] for case in PASSED_THROUGH])
def test_other_index_errors_are_the_same_object(call, name, make):
    error = make()
    args_before = error.args
    exc = call.rejects(type(error), [], call.values() | {name: Index(error=error)})
    assert exc is error
    assert exc.args == args_before
    assert exc.__traceback__ is not None


def test_conversion_stops_at_the_first_failure_in_parameter_order(call):
    log = []
    values = call.values()
    kwargs = {name: Index(values[name], log=log, name=name) for name in INTEGER_NAMES}
    kwargs["h"] = Index(error=KeyError("h"), log=log, name="h")
    kwargs["dtype"] = "f64"
    # Keywords given in reverse order are still converted in parameter order.
    call.rejects(KeyError, [], dict(reversed(list(kwargs.items()))))
    assert log == ["patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h"]


FIRST_BAD_WINS = [
    ("l before dtype", {"l": -1, "dtype": 5}, OverflowError, None),
    (
        "patches_ptr before l",
        {"patches_ptr": 3.0, "l": -1},
        TypeError,
        "argument 'patches_ptr': 'float' object cannot be interpreted as an integer",
    ),
    (
        "sw before kernel_ptr and dtype",
        {"sw": Index(error=KeyError("sw")), "kernel_ptr": 3.0, "dtype": None},
        KeyError,
        None,
    ),
    (
        "kernel_ptr before dtype",
        {"kernel_ptr": 3.0, "dtype": None},
        TypeError,
        "argument 'kernel_ptr': 'float' object cannot be interpreted as an integer",
    ),
    (
        "dtype conversion before size checks",
        {"l": 2**32, "c": 2**32, "dtype": b"f64"},
        TypeError,
        "argument 'dtype': 'bytes' object cannot be converted to 'str'",
    ),
    ("dtype encoding before size checks", {"l": 2**32, "c": 2**32, "dtype": "f6\udc80"}, UnicodeEncodeError, None),
]


@pytest.mark.parametrize(
    "bad, exception_type, message", [case[1:] for case in FIRST_BAD_WINS], ids=[case[0] for case in FIRST_BAD_WINS]
)
def test_first_bad_argument_wins(call, bad, exception_type, message):
    # Keywords in reverse parameter order: the dictionary's order must not matter.
    kwargs = dict(reversed(list((call.values() | bad).items())))
    exc = call.rejects(exception_type, [], kwargs)
    if message is not None:
        assert_message(exc, message)
    if exception_type is OverflowError:
        assert str(exc) == interpreter_overflow_text(-1)


# ---- kernel_ptr ----------------------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda a: a, Index, np.uint64], ids=["int", "Index", "numpy"])
def test_window_address_forms(call, make):
    check_result(call, fold_add(*call.positional(kernel_ptr=make(address(call.window)))))


@pytest.mark.parametrize("absent", [None, 0, False, Index(0)], ids=["None", "0", "False", "Index(0)"])
def test_no_window(call, absent):
    check_result(call, fold_add(*call.positional(kernel_ptr=absent)), window=False)


def test_window_is_used(call):
    # Guards the two tests above: with this window the result differs from the plain fold.
    assert not np.array_equal(call.expected(window=True), call.expected(window=False))


# ---- dtype conversion ----------------------------------------------------------------------

NOT_TEXT = [
    ("bytes", b"f64", "bytes"),
    ("None", None, "NoneType"),
    ("int", 64, "int"),
    ("bytearray", bytearray(b"f64"), "bytearray"),
    ("list", ["f64"], "list"),
    ("nested class", Holder.Inner(), "Holder.Inner"),
]


@pytest.mark.parametrize("value, type_name", [case[1:] for case in NOT_TEXT], ids=[case[0] for case in NOT_TEXT])
def test_dtype_that_is_no_str(call, value, type_name):
    exc = call.rejects(TypeError, call.positional(dtype=value))
    assert_message(exc, f"argument 'dtype': '{type_name}' object cannot be converted to 'str'")
    assert exc.__cause__ is None and exc.__context__ is None


@pytest.mark.parametrize("text", ["f6\udc80", "\ud800f64", "f64\udfff"])
@pytest.mark.parametrize("make", [str, TextSubclass], ids=["str", "str subclass"])
def test_dtype_without_utf8_form_is_the_interpreters_error(call, text, make):
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    exc = call.rejects(UnicodeEncodeError, call.positional(dtype=make(text)))
    assert str(exc) == str(expected.value)
    assert exc.object == text
    assert (exc.start, exc.end) == (expected.value.start, expected.value.end)


@pytest.mark.parametrize("window", [True, False], ids=["window", "no window"])
def test_dtype_as_str_subclass(call, window):
    check_result(call, fold_add(*call.positional(window, dtype=TextSubclass("f64"))), window)
