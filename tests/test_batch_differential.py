"""Seeded random batches, each game driven side by side with its own SelfPlayGame by the same moves.

At every step every game of the batch must agree with its SelfPlayGame: the observation bytes with encode(), the
move codes with legal_actions() in order, the mask with the action indices, each status with what apply does
(played, or the message of its ValueError), terminal, value, turn and plies, and in_check with python-chess.
"""
import pickle
import random

import chess
import numpy as np
import pytest

import kelvarn
import kelvarn_batch as kb

FENS = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
    "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 0 1",
    "4k2r/p7/3K4/8/8/8/8/8 w k - 0 1",
    "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
    "1n2k3/P6p/8/8/8/8/p6P/1N2K3 b - - 0 1",
]
BATCHES = 8
GAMES = 6
THREADED_GAMES = 20  # enough for the batch to split a call into runs over its threads
STEPS = 30
ODD_VALUES = np.array([np.nan, -0.0, np.inf, -np.inf, 1e-45, 3.4e38], dtype=np.float32)


def expected_code(move):
    promotion = move.promotion - 1 if move.promotion else 0
    return move.from_square | move.to_square << 6 | promotion << 12


def python_chess_board(game):
    board = chess.Board(None)
    for r, row in enumerate(game.board):
        for file, code in enumerate(row):
            if code:
                board.set_piece_at(chess.square(file, 7 - r), chess.Piece(abs(code), code > 0))
    board.turn = game.turn
    return board


def random_frames(rng, count):
    frames = []
    for _ in range(count):
        values = np.array([rng.uniform(-2, 2) for _ in range(832)], dtype=np.float32)
        values[rng.randrange(832)] = ODD_VALUES[rng.randrange(len(ODD_VALUES))]
        frames.append(values.reshape(64, 13) if rng.random() < 0.5 else values.tolist())
    return frames


def make_games(rng, seed, threads=1, games=GAMES):
    """The batch and, per game, its SelfPlayGame and a way to make the game it restarts from."""
    kind = seed % 3
    if kind == 0:
        fens = [rng.choice(FENS) for _ in range(games)]
        batch = kb.GameBatch.from_fens(fens, threads=threads)
        starts = [lambda fen=fen: kelvarn.SelfPlayGame(fen) for fen in fens]
    elif kind == 1:
        batch = kb.GameBatch(games, threads=threads)
        starts = [kelvarn.SelfPlayGame] * games
    else:
        originals = []
        for _ in range(games):
            frames = random_frames(rng, rng.randrange(0, 10)) if rng.random() < 0.7 else None
            game = kelvarn.SelfPlayGame(rng.choice(FENS), frames)
            # Play a little first, so that a copied record is not just what its FEN gives.
            for _ in range(rng.randrange(3)):
                moves = game.legal_actions()
                if moves:
                    game.apply(rng.choice(moves))
            originals.append(game)
        batch = kb.GameBatch.from_games(originals, threads=threads)
        starts = [original.clone for original in originals]
    return batch, [start() for start in starts], starts


def check_agreement(batch, games, plies, rows, fused=None):
    """`fused`: the buffers a fused step wrote, to be checked in place of what observe and the listing give."""
    if fused is None:
        observed = batch.observe()
        codes, counts = batch.legal_moves()
        mask = batch.legal_mask()
    else:
        observed, mask, (codes, counts) = fused["observe"], fused["legal_mask"], fused["legal_moves"]
    terminal, value, turn = batch.terminal, batch.value, batch.turn
    in_check, no_move, batch_plies = batch.in_check, batch.no_legal_move, batch.plies
    assert observed.dtype in (np.float32, np.uint8) and codes.dtype == np.uint16 and mask.dtype == np.bool_
    for i, game in enumerate(games):
        expected_rows = np.array(rows(game), dtype=np.float32).astype(observed.dtype)
        assert observed[i].tobytes() == expected_rows.tobytes(), f"game {i}: observation"
        legal = game.legal_actions()
        assert counts[i] == len(legal), f"game {i}: count"
        assert codes[i, : counts[i]].tolist() == [expected_code(m) for m in legal], f"game {i}: codes"
        assert not codes[i, counts[i]:].any(), f"game {i}: codes past the count"
        indices = {game.action_index(m) for m in legal}
        assert set(np.flatnonzero(mask[i]).tolist()) == indices, f"game {i}: mask"
        assert terminal[i] == game.is_terminal()
        assert value[i] == game.terminal_value(True)
        assert turn[i] == game.turn
        assert no_move[i] == (not legal)
        assert in_check[i] == python_chess_board(game).is_check(), f"game {i}: in_check"
        assert batch_plies[i] == plies[i]


def random_code(rng, game):
    """A well-formed move code: legal, a move of one of the mover's pieces anywhere, a capture of the other king,
    or any code at all."""
    legal = game.legal_actions()
    roll = rng.random()
    if legal and roll < 0.5:
        return expected_code(rng.choice(legal))
    board = game.board
    sign = 1 if game.turn else -1
    own = [chess.square(f, 7 - r) for r, row in enumerate(board) for f, c in enumerate(row) if c * sign > 0]
    kings = [chess.square(f, 7 - r) for r, row in enumerate(board) for f, c in enumerate(row) if c == -6 * sign]
    if own and kings and roll < 0.6:
        return rng.choice(own) | kings[0] << 6
    if own and roll < 0.9:
        promotion = rng.choice([0, 0, 0, 1, 2, 3, 4])
        return rng.choice(own) | rng.randrange(64) << 6 | promotion << 12
    return rng.randrange(5 << 12)


def expected_status(game, uci):
    try:
        game.apply(uci)
    except ValueError as error:
        return kb.STATUS_MESSAGES.index(str(error))
    return kb.PLAYED


def fused_buffers(seed, games):
    """The buffers of a fused step: uint8 observations where no game imports frames."""
    dtype = np.float32 if seed % 3 == 2 else np.uint8
    return {"observe": np.empty((games, 64, 106), dtype), "legal_mask": np.empty((games, kb.ACTIONS), bool),
            "legal_moves": (np.empty((games, kb.MAX_LEGAL_MOVES), np.uint16), np.empty(games, np.int32))}


def run(seed, rows, fused=False, threads=1):
    """`fused`: every step writes its outputs in the same call, and those are what is checked after it."""
    rng = random.Random(seed)
    count = THREADED_GAMES if threads > 1 else GAMES
    batch, games, starts = make_games(rng, seed, threads, count)
    buffers = fused_buffers(seed, count) if fused else {}
    plies = [0] * count
    check_agreement(batch, games, plies, rows)
    for step in range(STEPS):
        if rng.random() < 0.4:
            indices = []
            for game in games:
                legal = game.legal_actions()
                indices.append(game.action_index(rng.choice(legal)) if legal and rng.random() < 0.85
                               else rng.randrange(kb.ACTIONS))
            statuses = batch.step_index(np.array(indices, dtype=rng.choice(["int64", "int16", "uint16"])), **buffers)
            for i, game in enumerate(games):
                chosen = next((m for m in game.legal_actions() if game.action_index(m) == indices[i]), None)
                expected = kb.NO_MOVE_WITH_INDEX if chosen is None else expected_status(game, chosen)
                assert statuses[i] == expected, f"seed {seed} step {step} game {i}"
                plies[i] += expected == kb.PLAYED
        else:
            codes = [random_code(rng, game) for game in games]
            statuses = batch.step(codes if rng.random() < 0.5 else np.array(codes, dtype=np.int32), **buffers)
            for i, game in enumerate(games):
                expected = expected_status(game, kb.code_to_uci(codes[i]))
                assert statuses[i] == expected, f"seed {seed} step {step} game {i}: {kb.code_to_uci(codes[i])}"
                plies[i] += expected == kb.PLAYED
        stepped = buffers or None
        if rng.random() < 0.15:
            stepped = None  # the fused outputs show the positions before the reset
            # Finished games (and a few others) start again, as a training loop restarts them.
            mask = [game.is_terminal() or rng.random() < 0.2 for game in games]
            batch.reset(np.array(mask))
            for i, selected in enumerate(mask):
                if selected:
                    games[i], plies[i] = starts[i](), 0
        if rng.random() < 0.1:
            batch = pickle.loads(pickle.dumps(batch))
            assert batch.threads == threads
        check_agreement(batch, games, plies, rows, stepped)
    # A game taken out of the batch is the same game.
    for i, game in enumerate(games):
        copy = batch.game(i)
        assert copy.board == game.board and copy.turn == game.turn
        assert copy.castle_eligible() == game.castle_eligible()
        assert [m.uci() for m in copy.legal_actions()] == [m.uci() for m in game.legal_actions()]
        assert np.array(rows(copy), dtype=np.float32).tobytes() == np.array(rows(game), dtype=np.float32).tobytes()


@pytest.mark.parametrize("seed", range(BATCHES),
                         ids=[("fens", "start", "games with histories")[s % 3] + f" {s}" for s in range(BATCHES)])
def test_batches_agree_with_selfplay_games(seed, rows):
    run(seed, rows)


@pytest.mark.parametrize("threads", [1, 4], ids=["one thread", "four threads"])
@pytest.mark.parametrize("seed", range(BATCHES),
                         ids=[("fens", "start", "games with histories")[s % 3] + f" {s}" for s in range(BATCHES)])
def test_fused_steps_agree_with_selfplay_games(seed, threads, rows):
    run(seed, rows, fused=True, threads=threads)
