"""Shared fixtures: a stand-in torch module so that encode() output can be read on any Python."""
# TEMPORARY NOTE FOR HELPERS (the lead removes it): the rules below bind everyone writing tests here.
# ## Rules that bind you (read them twice)
# - Never fetch, install, run or read an existing implementation of this system (any other fog-of-war chess self-play
#   extension, its headers, libraries or sample files). Work from the specification only. If something you meet looks
#   like the original, leave it and name it nowhere.
# - Naming: code, comments, tests, test ids and file names never mention the specification or its Parts (no "spec",
#   no "Part 1.2", no "per section"). Write comments as the system's own developer would ("the en-passant pawn is
#   recorded only when a capturer stands beside it").
# - Tests: write tests that catch real faults; group related cases; skip tests that restate the code. Keep them lean:
#   a few strong tests per behaviour, a table of cases (`pytest.mark.parametrize`, with ids that read as the case, e.g.
#   "black to move mirrors the index") in place of near-copies, a small fixture wherever it shows the fault. No timed
#   tests, no test that counts tests. Strong checks are exact values from the specification's examples, perft counts,
#   differential checks against python-chess, and error paths leaving the game unchanged (compare `board`, `turn`,
#   `castle_eligible()` and the encoded frames before and after).
# - Do not `git commit`, do not edit files other than the ones assigned to you, do not `pip install` anything
#   (python-chess 2.0, pytest, numpy and torch 2.13.0 CPU are already installed for the default python 3.11). Never ask
#   pip for plain `torch`.
# - The project is at /work/main (a git repo). The specification is /work/shared/spec.md (read the Overview and the
#   sections named below fully before writing). The lead engineer is writing the C++ extension `kelvarn` at the same
#   time; you write Python tests against its public API only (the class `kelvarn.SelfPlayGame`).
# - /work/main/tests/conftest.py already exists (do not edit it): it has `START_FEN`, a `fake_torch` fixture (puts a
#   stand-in `torch` module in `sys.modules`; its `tensor(rows, dtype=...)` records the call in `fake_torch.calls` and
#   returns `rows` unchanged, so `game.encode()` then returns the 64 lists of 106 floats), `no_torch` and `no_chess`
#   fixtures (the import of that module fails), a `rows` fixture (`rows(game)` -> encoded rows via the fake torch) and
#   a plain function `frame_of(rows, j=7)` (frame j of the encoding, 0 oldest .. 7 newest, as 64 lists of 13). Import
#   the helpers with `from conftest import START_FEN, frame_of`.
# - Decisions already taken for this project (test them where they touch your area):
#   - a FEN placement that is not exactly eight ranks of exactly eight squares is refused with "Invalid FEN string";
#     a FEN `str` holding lone surrogates (no UTF-8 form) is refused with "Invalid FEN string" too;
#   - the module refuses to load in a second interpreter of the process (ImportError), on 3.12+;
#   - `apply` refuses, with a `ValueError` and the game unchanged: an empty from-square, a piece of the side not to
#     move, a move whose to-square holds a piece of the mover's own side or equals its from-square, and a castling move
#     (a king move between two different squares of c1, e1, g1, c8, e8, g8) when the mover's rook is not on the corner
#     square or the rook's target square is occupied. The messages name the problem; tests should check the type and
#     that the game is unchanged, not the exact words;
#   - `legal_actions()` produces an en-passant capture only when its destination square is empty, and a pawn on the
#     last rank has no straight-forward destination (nothing is read off the board);
#   - `RuntimeError` wording for access conflicts is free; check the type only.
# - When your files are written, wait for the module: poll (sleep 60 between checks, up to 100 minutes) until the file
#   /work/main/.module-ready exists, then run your files with `cd /work/main && python -m pytest <your files> -q -x`
#   (then without -x). Do not build or reinstall the module yourself. For every failure decide, from the exact words of
#   the specification, whether your test or the module is wrong. Fix your own test when it is wrong. When the module
#   is wrong, do not work around it: keep the test and list it in your report with the specification clause and a
#   minimal reproduction. If /work/main/.module-ready has not appeared after 100 minutes, report what you wrote.
# - Your final message is your report: the files you wrote, what they cover, and the list of suspected module faults
#   (each with a repro). Keep it short.
import sys
import types

import pytest

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"


class FakeTorch(types.ModuleType):
    """Records every torch.tensor call and returns the rows it was given."""

    def __init__(self):
        super().__init__("torch")
        self.float32 = object()
        self.calls = []

    def tensor(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return args[0]


@pytest.fixture
def fake_torch(monkeypatch):
    fake = FakeTorch()
    monkeypatch.setitem(sys.modules, "torch", fake)
    return fake


@pytest.fixture
def no_torch(monkeypatch):
    # A None entry in sys.modules makes every import of the name fail.
    monkeypatch.setitem(sys.modules, "torch", None)


@pytest.fixture
def no_chess(monkeypatch):
    monkeypatch.setitem(sys.modules, "chess", None)


@pytest.fixture
def rows(fake_torch):
    """rows(game) -> the 64 lists of 106 floats that encode() hands to torch.tensor."""
    return lambda game: game.encode()


def frame_of(rows_, j=7):
    """Frame j (0 oldest .. 7 newest) of the encoded input, as 64 lists of 13 values."""
    return [row[13 * j: 13 * j + 13] for row in rows_]
