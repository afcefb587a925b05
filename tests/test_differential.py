"""Seeded random games played side by side with python-chess."""
import random

import chess
import pytest

import kelvarn
from support.models import action_index
from support.views import codes_of

# Games start from these positions in turn, so that castling, en passant, pins and promotions
# come up far more often than from the start position alone.
START_FENS = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 0 1",
    "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 1",
]
GAMES = 200
PLIES = 200
BATCH = 25


def check_indices(game, moves, board):
    by_index = {}
    for move in moves:
        index = game.action_index(move)
        assert 0 <= index < 4352, (board.fen(), move.uci(), index)
        expected = action_index(move.from_square, move.to_square, move.promotion, board.turn)
        assert index == expected, (board.fen(), move.uci(), index)
        by_index.setdefault(index, []).append(move)
    for index, shared in by_index.items():
        if len(shared) > 1:
            # Only promotions of one pawn to one kind may share an index.
            assert all(m.promotion for m in shared), (board.fen(), shared)
            assert len({(m.from_square, m.promotion) for m in shared}) == 1, (board.fen(), shared)
            assert len({m.to_square for m in shared}) == len(shared), (board.fen(), shared)
        if shared[0].promotion:
            assert 4288 <= index <= 4319, (board.fen(), shared)


def castling_rights(board):
    return (board.has_kingside_castling_rights(board.turn), board.has_queenside_castling_rights(board.turn))


def play(seed):
    rng = random.Random(seed)
    board = chess.Board(START_FENS[seed % len(START_FENS)])
    game = kelvarn.SelfPlayGame(board)
    for ply in range(PLIES + 1):
        legal = sorted(board.legal_moves, key=chess.Move.uci)
        listed = sorted(m.uci() for m in game.legal_actions())
        assert listed == [m.uci() for m in legal], f"seed {seed}: {board.fen()} after {board.move_stack}"
        check_indices(game, legal, board)
        if ply == PLIES or board.is_game_over():
            return
        move = rng.choice(legal)
        # Both accepted forms of an action are played.
        game.apply(move if ply % 2 else move.uci())
        board.push(move)
        assert game.board == codes_of(board), f"seed {seed}: {board.fen()} after {board.move_stack}"
        assert game.turn == board.turn, f"seed {seed}: {board.fen()}"
        assert game.castle_eligible() == castling_rights(board), f"seed {seed}: {board.fen()}"


@pytest.mark.parametrize(
    "first", range(0, GAMES, BATCH), ids=[f"games {s} to {s + BATCH - 1}" for s in range(0, GAMES, BATCH)]
)
def test_random_games_agree_with_python_chess(first):
    for seed in range(first, first + BATCH):
        play(seed)
