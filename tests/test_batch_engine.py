"""The batch engine's calls beyond playing: a step with its outputs in one call, uint8 observations, reused
legal-move buffers, how games stand (outcome, material), action indices, sampling from logits, and threads.

Each is checked against what the separate calls, SelfPlayGame or python-chess give; failed calls change nothing.
"""
import math
import os
import pickle
import random
import threading

import chess
import numpy as np
import pytest

import kelvarn
import kelvarn_batch as kb

FENS = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
    "1n2k3/P6p/8/8/8/8/p6P/1N2K3 b - - 0 1",
    "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",   # stalemate
    "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1",   # mate
]


def state(batch):
    return batch.__reduce__()[1][0]


def outputs(n, observe_dtype=np.float32):
    return dict(observe=np.full((n, 64, 106), 9, dtype=observe_dtype), legal_mask=np.ones((n, kb.ACTIONS), bool),
                legal_moves=(np.full((n, kb.MAX_LEGAL_MOVES), 7, np.uint16), np.full(n, -1, np.int32)))


def random_indices(batch, rng):
    mask = batch.legal_mask()
    return np.argmax(mask * rng.random(mask.shape), axis=1)


# ---- One call per step ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("observe_dtype", [np.float32, np.uint8], ids=["float32", "uint8"])
@pytest.mark.parametrize("method", ["step", "step_index"])
def test_a_fused_step_writes_what_the_separate_calls_give(method, observe_dtype):
    rng = np.random.default_rng(3)
    fused, separate = kb.GameBatch.from_fens(FENS * 3), kb.GameBatch.from_fens(FENS * 3)
    n = len(fused)
    buffers = outputs(n, observe_dtype)
    for _ in range(25):
        if method == "step":
            codes, counts = separate.legal_moves()
            pick = (rng.random(n) * np.maximum(counts, 1)).astype(np.int64)
            moves = np.where(counts > 0, codes[np.arange(n), pick], rng.integers(0, 5 << 12, n))
        else:
            moves = random_indices(separate, rng)
        statuses = getattr(fused, method)(moves, **buffers)
        assert statuses.tolist() == getattr(separate, method)(moves).tolist()
        assert state(fused) == state(separate)
        assert np.array_equal(buffers["observe"], separate.observe().astype(observe_dtype))
        assert np.array_equal(buffers["legal_mask"], separate.legal_mask())
        for got, expected in zip(buffers["legal_moves"], separate.legal_moves()):
            assert np.array_equal(got, expected)
        fused.reset(fused.outcome != kb.ONGOING), separate.reset(separate.outcome != kb.ONGOING)


@pytest.mark.parametrize("keyword, make, error", [
    ("observe", lambda n: np.zeros((n, 64, 106), np.float64), TypeError),
    ("observe", lambda n: np.zeros((n, 64, 105), np.uint8), ValueError),
    ("legal_mask", lambda n: np.zeros((n, kb.ACTIONS), np.uint8), TypeError),
    ("legal_moves", lambda n: np.zeros((n, kb.MAX_LEGAL_MOVES), np.uint16), TypeError),
    ("legal_moves", lambda n: (np.zeros((n, kb.MAX_LEGAL_MOVES), np.int16), np.zeros(n, np.int32)), TypeError),
    ("legal_moves", lambda n: (np.zeros((n, kb.MAX_LEGAL_MOVES), np.uint16), np.zeros(n, np.int64)), TypeError),
    ("legal_moves", lambda n: (np.zeros((n, 5), np.uint16), np.zeros(n, np.int32)), ValueError),
], ids=["float64 input", "narrow input", "uint8 mask", "codes alone", "int16 codes", "int64 counts", "narrow codes"])
def test_a_step_with_a_wrong_output_changes_nothing(keyword, make, error):
    batch = kb.GameBatch.from_fens(FENS)
    good = outputs(len(batch))
    given = dict(good, **{keyword: make(len(batch))})
    before, written = state(batch), [np.asarray(a).tobytes() for a in good.values() if not isinstance(a, tuple)]
    with pytest.raises(error):
        batch.step_index(np.full(len(batch), 796), **given)
    assert state(batch) == before
    assert [np.asarray(a).tobytes() for a in good.values() if not isinstance(a, tuple)] == written


# ---- uint8 observations ---------------------------------------------------------------------------------------

def imported(values):
    frame = np.zeros((64, 13), np.float32)
    frame[0, :len(values)] = values
    return frame


def test_uint8_observations_refuse_frames_they_cannot_carry():
    carried = kelvarn.SelfPlayGame(None, [imported([1.0, -0.0])] * 3)
    lost = kelvarn.SelfPlayGame(None, [imported([0.5])])
    batch = kb.GameBatch.from_games([kelvarn.SelfPlayGame(), carried, lost])
    out = np.full((3, 64, 106), 5, np.uint8)
    before = state(batch)
    with pytest.raises(ValueError, match="^game 2 holds an imported frame with a value other than 0 and 1"):
        batch.observe(out)
    with pytest.raises(ValueError, match="^game 2 "):
        batch.step_index([796, 796, 796], observe=out)
    assert state(batch) == before and (out == 5).all()
    assert np.array_equal(batch.observe(np.empty((3, 64, 106), np.float32))[:2], batch.observe()[:2])
    only_carried = kb.GameBatch.from_games([carried])
    assert np.array_equal(only_carried.observe(np.empty((1, 64, 106), np.uint8)), only_carried.observe())


def test_a_frame_that_a_step_drops_does_not_refuse_it():
    # Eight frames, the oldest with a value uint8 cannot carry: once a move is played it is gone.
    game = kelvarn.SelfPlayGame(None, [imported([0.5])] + [imported([1.0])] * 7)
    batch = kb.GameBatch.from_games([game])
    out = np.empty((1, 64, 106), np.uint8)
    with pytest.raises(ValueError):
        batch.step_index([1234], observe=out)  # no move with this index: the frame stays
    assert batch.step_index([796], observe=out).tolist() == [kb.PLAYED]
    assert np.array_equal(out, batch.observe())


# ---- Reused legal-move buffers --------------------------------------------------------------------------------

def test_legal_moves_into_given_buffers():
    batch = kb.GameBatch.from_fens(FENS)
    codes, counts = np.full((len(FENS), kb.MAX_LEGAL_MOVES), 99, np.uint16), np.full(len(FENS), -5, np.int32)
    result = batch.legal_moves(out=(codes, counts))
    assert result[0] is codes and result[1] is counts
    for got, expected in zip(result, batch.legal_moves()):
        assert np.array_equal(got, expected)
    with pytest.raises(TypeError):
        batch.legal_moves(out=[codes, counts])
    with pytest.raises(ValueError):
        batch.legal_moves(out=(codes[:, :10], counts))


# ---- How games stand ------------------------------------------------------------------------------------------

def test_outcome_and_material():
    assert kb.INPUT_SHAPE == (64, 106) and kb.PIECE_VALUES == (1, 3, 3, 5, 9, 0)
    assert [kb.ONGOING, kb.KING_CAPTURED, kb.CHECKMATE, kb.STALEMATE] == [0, 1, 2, 3]
    captured = kelvarn.SelfPlayGame("4k3/8/8/8/8/8/4q3/4K3 w - - 0 1")
    captured.apply("e1f1"), captured.apply("e2f1")
    batch = kb.GameBatch.from_games([kelvarn.SelfPlayGame(fen) for fen in FENS] + [captured])
    assert batch.outcome.tolist() == [kb.ONGOING] * 4 + [kb.STALEMATE, kb.CHECKMATE, kb.KING_CAPTURED]
    assert batch.outcome.dtype == np.int8
    for i in range(len(batch)):
        board = chess.Board(None)
        for rank, row in enumerate(batch.game(i).board):
            for file, piece in enumerate(row):
                if piece:
                    board.set_piece_at(chess.square(file, 7 - rank), chess.Piece(abs(piece), piece > 0))
        values = {chess.PAWN: 1, chess.KNIGHT: 3, chess.BISHOP: 3, chess.ROOK: 5, chess.QUEEN: 9, chess.KING: 0}
        expected = [sum(values[p.piece_type] for p in board.piece_map().values() if p.color == colour)
                    for colour in (chess.WHITE, chess.BLACK)]
        assert batch.material[i].tolist() == expected
    assert batch.material.dtype == np.int32 and batch.material.shape == (len(batch), 2)


# ---- Action indices -------------------------------------------------------------------------------------------

def test_action_indices_are_selfplaygames():
    batch = kb.GameBatch.from_fens(FENS)
    codes, counts = batch.legal_moves()
    indices = batch.action_indices(codes)
    assert indices.shape == codes.shape and indices.dtype == np.int64
    for i, fen in enumerate(FENS):
        game = kelvarn.SelfPlayGame(fen)
        assert indices[i, :counts[i]].tolist() == [game.action_index(m) for m in game.legal_actions()]
    assert batch.action_indices(codes[:, 0]).tolist() == indices[:, 0].tolist()
    assert batch.action_indices([796] * len(FENS)).shape == (len(FENS),)
    for bad, error in [(np.full(len(FENS), 5 << 12), ValueError), (codes[:2], ValueError), ("e2e4", TypeError),
                       (np.zeros((len(FENS), 2, 2), np.uint16), ValueError), (codes.astype(np.float32), TypeError)]:
        with pytest.raises(error):
            batch.action_indices(bad)


# ---- Sampling -------------------------------------------------------------------------------------------------

def masked_log_softmax(logits, mask, temperature=1.0):
    scaled = np.where(mask, logits.astype(np.float64) / temperature, -np.inf)
    top = scaled.max(axis=1, keepdims=True)
    with np.errstate(invalid="ignore"):  # rows without a legal move are NaN
        return scaled - top - np.log(np.exp(scaled - top).sum(axis=1, keepdims=True))


def test_sample_is_legal_reproducible_and_scored():
    batch = kb.GameBatch.from_fens(FENS * 4)
    rng = np.random.default_rng(0)
    logits = rng.normal(size=(len(batch), kb.ACTIONS)).astype(np.float32)
    mask = batch.legal_mask()
    indices, log_probs = batch.sample(logits, seed=11, temperature=0.8)
    again, _ = batch.sample(logits, seed=11, temperature=0.8)
    other, _ = batch.sample(logits, seed=12, temperature=0.8)
    assert np.array_equal(indices, again) and not np.array_equal(indices, other)
    stuck = ~mask.any(axis=1)
    rows = np.flatnonzero(~stuck)
    assert mask[rows, indices[rows]].all()
    assert indices[stuck].tolist() == [0] * stuck.sum() and np.isneginf(log_probs[stuck]).all()
    expected = masked_log_softmax(logits, mask, 0.8)[rows, indices[rows]]
    assert log_probs[rows] == pytest.approx(expected, abs=1e-5)
    greedy, greedy_log_probs = batch.sample(logits, seed=0, greedy=True)
    best = np.argmax(np.where(mask, logits, -np.inf), axis=1)
    assert greedy[rows].tolist() == best[rows].tolist()
    # Any strides: a transposed copy, and one row broadcast to every game.
    assert np.array_equal(batch.sample(np.asfortranarray(logits), seed=11, temperature=0.8)[0], indices)
    flat = np.broadcast_to(np.zeros(kb.ACTIONS, np.float32), logits.shape)
    assert mask[rows, batch.sample(flat, seed=5)[0][rows]].all()


def test_sample_follows_the_masked_softmax():
    """A goodness-of-fit test at a fixed seed: 30,000 copies of one position, each drawing once."""
    batch = kb.GameBatch.from_fens(["r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1"] * 30_000)
    row = np.random.default_rng(1).normal(scale=1.5, size=kb.ACTIONS).astype(np.float32)
    logits = np.broadcast_to(row, (len(batch), kb.ACTIONS))
    indices, _ = batch.sample(logits, seed=2024, temperature=1.3)
    legal = np.flatnonzero(batch.legal_mask()[0])
    probabilities = np.exp(masked_log_softmax(row[None, :], batch.legal_mask()[:1], 1.3)[0, legal])
    observed = np.array([(indices == index).sum() for index in legal])
    assert observed.sum() == len(batch)
    expected = probabilities * len(batch)
    statistic = ((observed - expected) ** 2 / expected).sum()
    freedom = len(legal) - 1
    try:
        from scipy.stats import chi2
        p_value = chi2.sf(statistic, freedom)
    except ImportError:  # Wilson and Hilferty's approximation of the chi-square tail
        z = ((statistic / freedom) ** (1 / 3) - (1 - 2 / (9 * freedom))) / math.sqrt(2 / (9 * freedom))
        p_value = 0.5 * math.erfc(z / math.sqrt(2))
    assert p_value > 1e-3, (statistic, freedom)


@pytest.mark.parametrize("call, error, message", [
    (lambda b, l: b.sample(l), TypeError, "seed"),
    (lambda b, l: b.sample(l, seed=True), TypeError, "seed must be an int"),
    (lambda b, l: b.sample(l, seed=1.0), TypeError, "seed must be an int"),
    (lambda b, l: b.sample(l, seed=1, temperature=0.0), ValueError, "temperature"),
    (lambda b, l: b.sample(l, seed=1, temperature=float("nan")), ValueError, "temperature"),
    (lambda b, l: b.sample(l.astype(np.float64), seed=1), TypeError, "float32"),
    (lambda b, l: b.sample(l[:, :-1], seed=1), ValueError, "shape"),
    (lambda b, l: b.sample(l.tolist(), seed=1), TypeError, "float32"),
], ids=["no seed", "bool seed", "float seed", "zero temperature", "NaN temperature", "float64", "narrow", "list"])
def test_sample_refusals(call, error, message):
    batch = kb.GameBatch(2)
    with pytest.raises(error, match=message):
        call(batch, np.zeros((2, kb.ACTIONS), np.float32))


@pytest.mark.parametrize("value, message", [(np.nan, "NaN or infinite"), (np.inf, "NaN or infinite")])
def test_sample_names_the_game_with_bad_logits(value, message):
    batch = kb.GameBatch(3)
    logits = np.zeros((3, kb.ACTIONS), np.float32)
    logits[1, 796] = value
    logits[2, 0] = np.nan  # a1a1 is never legal: not looked at
    with pytest.raises(ValueError, match=f"^game 1: .*{message}"):
        batch.sample(logits, seed=0)
    logits[1] = -np.inf
    with pytest.raises(ValueError, match="^game 1: every legal move's logit is -inf"):
        batch.sample(logits, seed=0)
    assert batch.sample(np.zeros((3, kb.ACTIONS), np.float32), seed=2**70)[0].shape == (3,)
    assert np.array_equal(batch.sample(logits[[0, 0, 0]], seed=-1)[0], batch.sample(logits[[0, 0, 0]], seed=2**64 - 1)[0])


# ---- Threads --------------------------------------------------------------------------------------------------

def run_threads(threads, seed):
    rng = random.Random(seed)
    batch = kb.GameBatch.from_fens([rng.choice(FENS) for _ in range(97)], threads=threads)
    buffers = outputs(len(batch), np.float32)
    trace = []
    for step in range(30):
        logits = np.random.default_rng(step).normal(size=(len(batch), kb.ACTIONS)).astype(np.float32)
        indices, log_probs = batch.sample(logits, seed=step)
        trace += [indices.tobytes(), log_probs.tobytes()]
        trace.append(batch.step_index(indices, **buffers).tobytes())
        trace += [buffers["observe"].tobytes(), buffers["legal_mask"].tobytes()]
        trace += [a.tobytes() for a in buffers["legal_moves"]]
        trace += [batch.outcome.tobytes(), batch.material.tobytes(), batch.in_check.tobytes()]
        batch.reset(batch.outcome != kb.ONGOING)
    return trace + [state(batch)]


def test_threads_give_the_same_results_bit_for_bit():
    one = run_threads(1, 5)
    for threads in (2, 7, 32):
        assert run_threads(threads, 5) == one, threads


def test_readers_at_once_on_a_batch_with_threads_each_get_every_game():
    """Readers share a batch: while one call has the batch's workers, the others run alone on their own threads,
    and every one of them writes what a reader alone writes."""
    batch = kb.GameBatch.from_fens(FENS * 60, threads=4)
    batch.step_index(batch.sample(np.zeros((len(batch), kb.ACTIONS), np.float32), seed=3)[0])
    expected = [batch.observe(), batch.legal_mask(), batch.outcome]
    mismatches, errors = [], []

    def read():
        try:
            out, mask = np.empty_like(expected[0]), np.empty_like(expected[1])
            for _ in range(60):
                got = [batch.observe(out), batch.legal_mask(mask), batch.outcome]
                mismatches.extend(i for i, (a, b) in enumerate(zip(got, expected)) if not np.array_equal(a, b))
        except Exception as error:  # reported below, with the thread's own traceback lost
            errors.append(error)

    readers = [threading.Thread(target=read) for _ in range(4)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    assert not errors and not mismatches


def task_count():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
def test_a_batch_owns_its_threads():
    before = task_count()
    batch = kb.GameBatch(10, threads=6)
    assert batch.threads == 6 and task_count() == before + 5
    copied = pickle.loads(pickle.dumps(batch))
    assert copied.threads == 6 and state(copied) == state(batch)
    del batch, copied
    assert task_count() == before
    assert kb.GameBatch(3).threads == 1 and task_count() == before
    for threads, error in [(0, ValueError), (257, ValueError), (True, TypeError), (2.0, TypeError)]:
        with pytest.raises(error):
            kb.GameBatch(2, threads=threads)
    assert kb.GameBatch.from_fens(FENS, threads=3).threads == 3
    assert kb.GameBatch.from_games([kelvarn.SelfPlayGame()], threads=2).threads == 2


# ---- Leaks ----------------------------------------------------------------------------------------------------

def test_new_calls_leak_nothing():
    """Each call on its success path and on an error path: no references left to what it touched, no tracked
    objects, no traced memory (the probe and its measures are tests/test_leaks.py's)."""
    import gc
    import tracemalloc

    from test_leaks import growth, leaks

    batch = kb.GameBatch.from_fens(FENS[:2])
    buffers = outputs(2, np.uint8)
    logits, bad_logits = np.zeros((2, kb.ACTIONS), np.float32), np.full((2, kb.ACTIONS), np.nan, np.float32)
    codes, counts = buffers["legal_moves"]
    wrong = np.zeros((2, 64, 106), np.float64)
    lost = kb.GameBatch.from_games([kelvarn.SelfPlayGame(None, [imported([0.5])])])
    game = kelvarn.SelfPlayGame()
    calls = {
        "fused step": lambda: batch.step_index([0, 0], **buffers),
        "fused step, wrong output": lambda: batch.step([0, 0], observe=wrong),
        "uint8 refused": lambda: lost.observe(np.empty((1, 64, 106), np.uint8)),
        "legal_moves into buffers": lambda: batch.legal_moves(out=(codes, counts)),
        "sample": lambda: batch.sample(logits, seed=1),
        "sample refused": lambda: batch.sample(bad_logits, seed=1),
        "action_indices": lambda: batch.action_indices(codes),
        "action_indices refused": lambda: batch.action_indices([5 << 12] * 2),
        "outcome and material": lambda: (batch.outcome, batch.material),
        "from_games and game": lambda: kb.GameBatch.from_games([game]).game(0),
        "pickled": lambda: pickle.loads(pickle.dumps(batch)),
    }
    watched = [batch, lost, game, logits, bad_logits, codes, counts, wrong, *buffers.values()]
    tracemalloc.start(1)
    gc.collect()
    gc.freeze()
    try:
        found = {name: leaks(growth(call, watched, 300), watched) for name, call in calls.items()}
    finally:
        gc.unfreeze()
        tracemalloc.stop()
    assert not any(found.values()), found
