"""Everything a caller can read from a game, taken without changing it: what a failed call must leave as it was.
encode() is read through the stand-in torch, which must be in place."""
from typing import NamedTuple

from support.views import row_bits, ucis


class Snapshot(NamedTuple):
    board: list
    turn: bool
    castling: tuple
    terminal: bool
    values: tuple      # terminal_value for White, for Black
    rows: bytes        # the exact bits of the encoded input, all eight frames
    legal: list        # legal_actions() as UCI text, in order


def snapshot(game):
    board = game.board
    assert type(board) is list and len(board) == 8 and all(type(r) is list and len(r) == 8 for r in board)
    assert all(type(v) is int and -6 <= v <= 6 for r in board for v in r), board
    turn = game.turn
    assert type(turn) is bool and game.current_player() is turn
    castling = game.castle_eligible()
    assert type(castling) is tuple and len(castling) == 2 and all(type(c) is bool for c in castling)
    terminal = game.is_terminal()
    flat = [v for r in board for v in r]
    assert terminal is (6 not in flat or -6 not in flat), (terminal, board)
    values = (game.terminal_value(True), game.terminal_value(False))
    assert all(type(v) is float for v in values)
    return Snapshot(board, turn, castling, terminal, values, row_bits(game.encode()), ucis(game))
