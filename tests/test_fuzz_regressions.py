"""Fuzz inputs kept for good: every file in tests/fuzz_regressions/<target>/ is replayed through the checks of
fuzz/fuzz_<target>.py (its TestOneInput), in the ordinary test run and without atheris.  A failing input that
scripts/fuzz.sh finds is kept by copying it there under a name that says what it does; the ones here at the start
are not failures but inputs that reach paths worth keeping (imported frames, refused castling, play after a king
is taken, a batch's bytes read back, refused steps and buffers)."""
import importlib
import pathlib

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
FUZZ = TESTS.parent / "fuzz"
INPUTS = sorted(path for path in (TESTS / "fuzz_regressions").glob("*/*") if path.is_file())


@pytest.fixture
def targets(monkeypatch, stand_in_torch):
    """targets(name) -> the module fuzz/fuzz_<name>.py, imported from the fuzz folder."""
    if not FUZZ.is_dir():
        pytest.fail(f"the fuzz targets are not beside the tests: {FUZZ}")
    monkeypatch.syspath_prepend(str(FUZZ))
    return lambda name: importlib.import_module(f"fuzz_{name}")


@pytest.mark.parametrize("path", INPUTS, ids=[f"{p.parent.name}/{p.name}" for p in INPUTS])
def test_kept_fuzz_input(path, targets):
    targets(path.parent.name).TestOneInput(path.read_bytes())
