"""What the fuzz targets share: the objects they build from fuzz input, what a game looks like from outside, and the
rules a call's outcome must follow.

Two exception classes tell apart the failures of the fuzz objects themselves:
- Raised: from code whose exceptions the module passes on unchanged (fen(), uci(), tolist(), iterating
  history_tensors itself);
- Swallowed: from code whose failure only means "this reading does not apply" (a number's __float__, iterating an
  entry or a row, looking up fen or uci).  The module must discard these, so one that escapes is a fault.
"""
import math
import struct
import sys
import types

import kelvarn

Game = kelvarn.SelfPlayGame


class Raised(Exception):
    """Raised by fuzz code whose exceptions must come out of the call unchanged."""


class Swallowed(Exception):
    """Raised by fuzz code whose exceptions the module must discard."""


class FakeTorch(types.ModuleType):
    """Stands in for PyTorch: tensor() gives back the rows encode() built."""

    def __init__(self):
        super().__init__("torch")
        self.float32 = object()

    def tensor(self, rows, dtype=None):
        assert dtype is self.float32, dtype
        return rows


def install_fake_torch():
    sys.modules["torch"] = FakeTorch()


# ---- the outside of a game ------------------------------------------------------------------------------------


ROW_VALUES = struct.Struct("106d")


def rows_of(game):
    """The encoded rows as bytes (each value's double bits, so NaN equals NaN and -0.0 differs from 0.0)."""
    rows = game.encode()
    assert type(rows) is list and len(rows) == 64, "encode() gives 64 rows"
    for row in rows:
        assert type(row) is list and len(row) == 106, "each row has 106 values"
        assert set(map(type, row)) == {float}, "the values are floats"
    return b"".join(ROW_VALUES.pack(*row) for row in rows)


def snapshot(game):
    """Everything a caller can read from a game, without changing it."""
    board = game.board
    assert type(board) is list and len(board) == 8 and all(type(r) is list and len(r) == 8 for r in board)
    assert all(type(v) is int and -6 <= v <= 6 for r in board for v in r), board
    turn = game.turn
    assert type(turn) is bool and game.current_player() is turn
    castle = game.castle_eligible()
    assert type(castle) is tuple and len(castle) == 2 and all(type(c) is bool for c in castle)
    terminal = game.is_terminal()
    assert type(terminal) is bool
    flat = [v for r in board for v in r]
    assert terminal == (6 not in flat or -6 not in flat), (terminal, board)
    return board, turn, castle, terminal, rows_of(game)


# ---- outcomes ---------------------------------------------------------------------------------------------------

CONSTRUCTION_MESSAGES = {
    "board must be a python-chess Board or FEN string",
    "Invalid FEN string",
    "history_tensors entries must be 64x13 tensors or lists",
    "history_tensors entries must have length 832",
    "history_tensors entries must have 64 rows",
    "history_tensors entries must have 13 columns",
}
ACTION_TYPE_MESSAGE = "action must be a python-chess Move or UCI string"
INVALID_UCI_MESSAGE = "Invalid UCI move"
REFUSALS = {
    "empty": "no piece stands on the move's from-square",
    "other side": "the piece on the move's from-square belongs to the side not to move",
    "same square": "the move's to-square is its from-square",
    "own piece": "the move's to-square holds a piece of the side to move",
    "no rook": "castling needs the side's rook on its corner square",
    "rook blocked": "castling needs the rook's destination square to be empty",
}


def check_exception(exc, module_messages, codec_error=False):
    """A failed call raised one of the documented kinds of exception.  `codec_error`: a str without a UTF-8 form
    that uci() returned gives the codec's error (a ValueError subclass)."""
    if isinstance(exc, Swallowed):
        raise AssertionError(f"an exception the module must discard escaped: {exc!r}") from exc
    if isinstance(exc, Raised):
        return
    if type(exc) is ValueError:
        assert str(exc) in module_messages, f"unexpected ValueError message {str(exc)!r}"
        assert exc.__cause__ is None, "the module's own messages have no cause"
        return
    if codec_error and type(exc) is UnicodeEncodeError:
        return
    if type(exc) in (TypeError, RuntimeError):
        return
    raise AssertionError(f"undocumented exception {type(exc).__name__}: {exc!r}") from exc


# ---- values -----------------------------------------------------------------------------------------------------


def f32(value):
    """The nearest float32, as the module stores a history value; infinities beyond the float32 range."""
    try:
        return struct.unpack("f", struct.pack("f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def frame_bytes(values):
    """13 values of one row of a frame as stored, in the byte form of rows_of()."""
    return struct.pack("13d", *map(f32, values))


SQUARES = [f + r for r in "12345678" for f in "abcdefgh"]


def square_index(name):
    return SQUARES.index(name)


def has_utf8(text):
    """Whether a str has a UTF-8 form (it has none when it holds lone surrogates)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def parse_uci(text):
    """(from, to, promotion letter or None) for move text the module accepts, None for text it refuses."""
    data = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
    if len(data) < 4:
        return None
    try:
        squares = data[:4].decode("ascii")
    except UnicodeDecodeError:
        return None
    if squares[0:2] not in SQUARES or squares[2:4] not in SQUARES:
        return None
    promotion = None
    if len(data) == 5:
        promotion = chr(data[4])
        if promotion not in "qrbn":
            return None
    return square_index(squares[0:2]), square_index(squares[2:4]), promotion


def expected_index(parsed, white_to_move):
    from_sq, to_sq, promotion = parsed
    if not white_to_move:
        from_sq, to_sq = from_sq ^ 56, to_sq ^ 56
    if promotion is None:
        return from_sq * 64 + to_sq
    return 4096 + from_sq * 4 + "qrbn".index(promotion)


def piece_at(board, square):
    return board[7 - square // 8][square % 8]


def refusal(board, white_to_move, parsed):
    """The reason apply refuses the move on this board, or None when it is played."""
    from_sq, to_sq, _ = parsed
    mover = 1 if white_to_move else -1
    piece = piece_at(board, from_sq)
    if piece == 0:
        return "empty"
    if piece * mover < 0:
        return "other side"
    if from_sq == to_sq:
        return "same square"
    if piece_at(board, to_sq) * mover > 0:
        return "own piece"
    castling_squares = {2, 4, 6, 58, 60, 62}
    if abs(piece) == 6 and from_sq in castling_squares and to_sq in castling_squares:
        back = 0 if white_to_move else 56
        corner, landing = (back, back + 3) if to_sq % 8 <= 3 else (back + 7, back + 5)
        if piece_at(board, corner) != 4 * mover:
            return "no rook"
        if piece_at(board, landing) != 0:
            return "rook blocked"
    return None
