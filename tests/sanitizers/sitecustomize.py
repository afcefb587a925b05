"""Loaded by every interpreter of the sanitizer run (scripts/sanitize.sh puts this folder on PYTHONPATH), among
them the worker processes that tests spawn (the arena's): runs LeakSanitizer's check when the program ends, before
the interpreter shuts down, as the pytest plugin (sanitized_run.py) does for the main process.  So a process that
leaks fails its check, and the blocks CPython's own shutdown leaves behind, which a check at exit would report in
every spawned interpreter, are never looked at.  Forked children leave by os._exit and are checked by nobody; they
share the parent's memory until then.
"""
import atexit
import ctypes
import gc
import os


def _check_leaks():
    gc.collect()
    # Reports and exits non-zero on a leak; later checks, and the one at exit, are then skipped.
    ctypes.CDLL(None).__lsan_do_leak_check()


if os.environ.get("KELVARN_SANITIZED_MODULE"):
    # Registered first, so it runs last: after multiprocessing and the other atexit handlers have cleaned up.
    atexit.register(_check_leaks)
