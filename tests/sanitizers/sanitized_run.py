"""pytest plugin for the run of the whole suite under AddressSanitizer and LeakSanitizer (scripts/sanitize.sh).

Loaded with `-p sanitized_run` (this folder on PYTHONPATH), never from conftest.py, so the ordinary runs do not see
it.  It

- fails the session at once unless the kelvarn under test is the instrumented build that the script installed
  (KELVARN_SANITIZED_MODULE names its file) and the ASan runtime is loaded in the process;
- with KELVARN_NO_REAL_TORCH=1 makes every import of the real PyTorch fail, so the tests that need it skip (PyTorch
  leaks a block at import); the tests with the stand-in torch module still run;
- leaves out the training stack kelvarn_rl builds on (PettingZoo, Gymnasium, matplotlib, Ray) the same way: it is
  pure Python over kelvarn_batch, whose own tests run here, while those packages bring native code of their own
  that does not run cleanly under a preloaded ASan runtime (matplotlib's C++ exceptions, an object its imports
  leave behind, Ray's worker processes inheriting the preload), and SciPy, whose import leaves two strings no object
  refers to (the goodness-of-fit test of the batch's sampling then computes its chi-square tail by hand);
- skips the few tests that measure the allocator rather than the module (see ALLOCATOR_TESTS);
- runs LeakSanitizer's check when the session ends, before the interpreter shuts down, and makes any leak fatal.

Why then and not at exit: CPython 3.11 does not free everything at shutdown, and what it leaves depends on which
packages were imported (numpy's ufunc tables, code constants of some modules), while the fast unwinder that keeps
this run affordable records only the innermost two or three frames, too few to tell those blocks from the module's
own.  Before shutdown, every untracked object (float, int, str, bytes), every C++ allocation of the module and
every block a test dropped is checked.  Objects the cycle collector tracks (lists, tuples, dicts) stay reachable
through its lists while the interpreter runs, so a leaked container is not seen here; tests/test_leaks.py counts
those, and every reference, in the ordinary run.
"""
import ctypes
import gc
import importlib.abc
import os
import sys

import pytest

# Tests that measure the process's allocator, and so mean nothing here: with PYTHONMALLOC=malloc and ASan's
# quarantine of freed blocks, traced and resident memory grow without any leak, and the probe self-test leaks an
# object on purpose; and tracemalloc itself loses a traceback block each time it is started and stopped, which
# LeakSanitizer then reports.  LeakSanitizer checks the allocations of this run instead.
ALLOCATOR_TESTS = {
    "test_leaks.py::test_no_leak": "traced bytes are the C allocator's under PYTHONMALLOC=malloc",
    "test_batch_engine.py::test_new_calls_leak_nothing": "traced bytes are the C allocator's under PYTHONMALLOC=malloc",
    "test_belief.py::test_belief_calls_leak_nothing": "traced bytes are the C allocator's under PYTHONMALLOC=malloc",
    "test_leaks.py::test_resident_memory_stays_flat": "ASan keeps freed memory in quarantine",
    "test_leaks.py::test_the_probe_sees_leaks_and_nothing_else": "leaks an object on purpose",
}


def _process():
    return ctypes.CDLL(None)


def _asan_loaded():
    try:
        _process().__asan_init
    except AttributeError:
        return False
    return True


# Top-level packages whose import fails in this run, so that the tests needing them skip.
TRAINING_STACK = ("pettingzoo", "gymnasium", "matplotlib", "ray", "scipy")


class _LeftOut(importlib.abc.MetaPathFinder):
    def __init__(self, names):
        self.names = frozenset(names)

    def find_spec(self, name, path=None, target=None):
        if name.split(".", 1)[0] in self.names:
            raise ModuleNotFoundError(f"No module named {name!r} (left out of the sanitizer run)", name=name)
        return None


def pytest_configure(config):
    if not _asan_loaded():
        raise pytest.UsageError("the sanitizer run needs the ASan runtime preloaded (LD_PRELOAD)")
    expected = os.environ.get("KELVARN_SANITIZED_MODULE")
    import kelvarn

    if not expected or os.path.realpath(kelvarn.__file__) != os.path.realpath(expected):
        raise pytest.UsageError(f"kelvarn comes from {kelvarn.__file__}, not the sanitized build {expected}")
    left_out = TRAINING_STACK + (("torch",) if os.environ.get("KELVARN_NO_REAL_TORCH") == "1" else ())
    sys.meta_path.insert(0, _LeftOut(left_out))


def pytest_report_header(config):
    import kelvarn

    torch = "left out" if os.environ.get("KELVARN_NO_REAL_TORCH") == "1" else "real"
    return [f"sanitized kelvarn: {kelvarn.__file__}; torch: {torch}; left out: {', '.join(TRAINING_STACK)}"]


def pytest_collection_modifyitems(config, items):
    for item in items:
        name = item.nodeid.split("/")[-1].split("[")[0]
        if name in ALLOCATOR_TESTS:
            item.add_marker(pytest.mark.skip(reason=f"sanitizer run: {ALLOCATOR_TESTS[name]}"))


@pytest.hookimpl(trylast=True)
def pytest_unconfigure(config):
    # Reports and exits non-zero on any leak; the check at exit is then skipped.
    gc.collect()
    _process().__lsan_do_leak_check()
