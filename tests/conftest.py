"""Shared fixtures: a stand-in torch module so that encode() output can be read on any Python."""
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
