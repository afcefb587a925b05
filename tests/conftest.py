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


def codes_of(board):
    """The 8x8 piece codes of a python-chess board as the `board` property gives them: rank 8 first, kind + 1,
    negative for Black."""
    import chess

    codes = [[0] * 8 for _ in range(8)]
    for square, piece in board.piece_map().items():
        code = piece.piece_type if piece.color == chess.WHITE else -piece.piece_type
        codes[7 - chess.square_rank(square)][chess.square_file(square)] = code
    return codes


def start_frame():
    """The frame of the start position seen by White (64 lists of 13); after 1. e4 Black sees the same picture."""
    frame = [[0.0] * 13 for _ in range(64)]
    for file, kind in enumerate([3, 1, 2, 4, 5, 2, 1, 3]):
        frame[file][kind] = 1.0
    for row in range(8, 16):
        frame[row][0] = 1.0
    for row in range(32, 64):
        frame[row][12] = 1.0
    return frame
