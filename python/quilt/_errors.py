"""quilt's own exception for a failure inside the native core, where it must be an Exception."""

from __future__ import annotations

import contextlib
import functools
from collections.abc import Callable, Iterator
from typing import ParamSpec, TypeVar

__all__ = ["NativeError", "native_failures_as_errors", "public"]

_Parameters = ParamSpec("_Parameters")
_Result = TypeVar("_Result")


class NativeError(RuntimeError):
    """A failure inside quilt's native core, raised in place of the core's ``NativePanic``.

    ``NativePanic`` derives from ``BaseException`` so that ordinary ``except Exception`` code
    cannot swallow it; but schedulers stop at ``Exception`` too (a ``dask.distributed`` worker
    left a task with one unreported, and the client waited forever). Code that runs the core on
    a caller's behalf in such a setting (the tasks of ``quilt.dask``) raises this instead: the
    same message, the ``NativePanic`` chained as ``__cause__``. Every public function of
    ``quilt`` raises it for any native call it makes.
    """

    # Pickled (to travel from a worker to the client) as quilt.NativeError, where it is public.
    __module__ = "quilt"


def _is_native_panic(error: BaseException) -> bool:
    # The module does not publish the type itself; its qualified name is fixed.
    kind = type(error)
    return kind.__module__ == "_quilt_runtime" and kind.__qualname__ == "NativePanic"


@contextlib.contextmanager
def native_failures_as_errors() -> Iterator[None]:
    """Within the block, a ``NativePanic`` becomes a `NativeError` chained to it; every other
    exception (KeyboardInterrupt included) passes unchanged."""
    try:
        yield
    except BaseException as error:
        if not _is_native_panic(error):
            raise
        raise NativeError(str(error)) from error


def public(function: Callable[_Parameters, _Result]) -> Callable[_Parameters, _Result]:
    """A public function of quilt: a ``NativePanic`` from any native call it makes becomes a
    `NativeError` chained to it, so that a scheduler's worker that stops at ``Exception``
    reports it instead of leaving the task unfinished."""

    # A try rather than native_failures_as_errors: entering and leaving a context manager would
    # weigh on every small call, which the short way (quilt._fast) makes little more than the
    # native call itself.
    @functools.wraps(function)
    def with_native_errors(*args: _Parameters.args, **kwargs: _Parameters.kwargs) -> _Result:
        try:
            return function(*args, **kwargs)
        except BaseException as error:
            if not _is_native_panic(error):
                raise
            raise NativeError(str(error)) from error

    return with_native_errors
