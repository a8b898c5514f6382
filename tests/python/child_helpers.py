"""What the scripts that the tests run in a fresh interpreter share (run_python(...,
helpers=True) lets them import it). Only the standard library, and nothing that starts a thread
or allocates much on import: some scripts count the process's threads before they import the
module, and some run with the interpreter's allocations made to fail."""

import os


class Index:
    """No int, but converts through __index__: to `value`, or by raising `error`."""

    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    def __index__(self):
        if self.error is not None:
            raise self.error
        return self.value

    def __repr__(self):
        return f"Index({self.value!r}, error={self.error!r})"


def tasks():
    """The number of the process's threads, as the kernel lists them."""
    return len(os.listdir("/proc/self/task"))


def outcome(call):
    """How `call()` ends, in a form that JSON carries: None when it returns, else the exception's
    type name and text."""
    try:
        call()
    except BaseException as error:
        return [type(error).__name__, str(error)]
    return None
