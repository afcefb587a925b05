"""How the tests read a game and what they compare it with: frames of the encoded input, the board view of a
python-chess board, float32 rounding and exact bit patterns."""
import math
import struct

import kelvarn

START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"

_ROW = struct.Struct("106d")


def played(fen, *moves):
    """A game from `fen` (None: the start position) after these moves."""
    game = kelvarn.SelfPlayGame(fen)
    for move in moves:
        game.apply(move)
    return game


def ucis(game):
    return [move.uci() for move in game.legal_actions()]


def frame_of(rows, j=7):
    """Frame j (0 oldest .. 7 newest) of the encoded input, as 64 lists of 13 values."""
    return [row[13 * j: 13 * j + 13] for row in rows]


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


def codes_of(board):
    """The 8x8 piece codes of a python-chess board as the `board` property gives them: rank 8 first, kind + 1,
    negative for Black."""
    import chess

    codes = [[0] * 8 for _ in range(8)]
    for square, piece in board.piece_map().items():
        code = piece.piece_type if piece.color == chess.WHITE else -piece.piece_type
        codes[7 - chess.square_rank(square)][chess.square_file(square)] = code
    return codes


def f32(value):
    """The nearest float32, as the module stores a history value; infinities beyond the float32 range."""
    try:
        return struct.unpack("f", struct.pack("f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def row_bits(rows):
    """Encoded rows as bytes: each value's double bits, so NaN equals NaN and -0.0 differs from 0.0."""
    assert type(rows) is list and len(rows) == 64, "encode() gives 64 rows"
    for row in rows:
        assert type(row) is list and len(row) == 106, "each row has 106 values"
        assert all(type(v) is float for v in row), "the values are floats"
    return b"".join(_ROW.pack(*row) for row in rows)


def frame_bytes(values):
    """13 values of one row of a frame as stored, in the byte form of row_bits()."""
    return struct.pack("13d", *map(f32, values))
