"""GameBatch: a step that restarts the games that ended (reset=, max_plies=), the step run in the background
(send, recv), and the step that draws its own moves (step_sample).

Each is checked against what it stands for: a restarting step against the step, then reset() of the games that
ended, then observe() and legal_mask(); send() then recv() against step_index(); step_sample() against sample()
then step_index().  Failed calls change nothing.
"""
import pickle

import numpy as np
import pytest

import kelvarn_batch as kb

ENDGAMES = ["4k3/8/8/8/8/8/8/R3K3 w Q - 0 1", "8/8/8/8/8/8/k7/1QK5 b - - 0 1", "r3k3/8/8/8/8/8/8/4K3 b q - 7 9"]


def state(batch):
    return batch.__reduce__()[1][0]


def random_indices(batch, seed):
    """A random legal index per game, and now and then index 0, which no move has (refused, NO_MOVE_WITH_INDEX)."""
    indices = batch.sample(np.zeros((len(batch), kb.ACTIONS), dtype=np.float32), seed=seed)[0]
    indices[np.random.default_rng(seed).random(len(batch)) < 0.05] = 0
    return indices


def outputs(batch, dtype):
    return np.empty((len(batch), *kb.INPUT_SHAPE), dtype=dtype), np.empty((len(batch), kb.ACTIONS), dtype=bool)


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
@pytest.mark.parametrize("view, dtype", [("game", np.float32), ("own", np.uint8)], ids=["game-float32", "own-uint8"])
def test_a_restarting_step_is_the_step_then_reset_then_observe(rules, view, dtype):
    fused, apart = kb.GameBatch(40, rules=rules, threads=3), kb.GameBatch(40, rules=rules)
    x, mask = outputs(fused, dtype)
    x_apart, mask_apart = outputs(apart, dtype)
    seen = set()
    for ply in range(150):
        indices = random_indices(apart, ply)
        statuses, ends, values = fused.step_index(indices, observe=x, legal_mask=mask, view=view, reset=True,
                                                  max_plies=60)
        expected = apart.step_index(indices)
        # White's result with mate counted: +1 / -1 for a king capture or a checkmate, 0 for a draw or the limit.
        outcome, value = apart.outcome, 2 * apart.score(adjudicate="draw") - 1
        ended = (outcome != kb.ONGOING) | (apart.plies >= 60)
        expected_ends = np.where(outcome != kb.ONGOING, outcome, np.where(ended, kb.PLY_LIMIT, kb.ONGOING))
        apart.reset(ended)
        apart.observe(x_apart, view=view), apart.legal_mask(mask_apart)
        assert statuses.tolist() == expected.tolist()
        assert ends.tolist() == expected_ends.tolist() and ends.dtype == np.int8
        assert values.tolist() == np.where(ended, value, 0).tolist() and values.dtype == np.float32
        assert np.array_equal(x, x_apart) and np.array_equal(mask, mask_apart)
        assert state(fused) == state(apart)
        seen.update(ends.tolist())
    # Games ended by the rules (mate or stalemate, a king captured) and by the limit.
    assert kb.PLY_LIMIT in seen and seen - {kb.ONGOING, kb.PLY_LIMIT}


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_games_restart_from_given_positions_which_become_their_start_records(rules):
    batch = kb.GameBatch(30, rules=rules)
    texts = [ENDGAMES[i % 3] for i in range(30)]
    restarted = np.zeros(30, dtype=bool)
    for ply in range(120):
        _, ends, _ = batch.step_index(random_indices(batch, ply), reset=texts, max_plies=20)
        restarted |= ends != kb.ONGOING
        for i in np.flatnonzero(ends != kb.ONGOING):
            assert batch.game(int(i)).board == kb.GameBatch.from_fens([texts[i]]).game(0).board
        assert (batch.plies[ends != kb.ONGOING] == 0).all()
        copy = pickle.loads(pickle.dumps(batch))  # the renumbered start records read back
        assert state(copy) == state(batch)
    assert restarted.all()
    batch.reset()
    expected = kb.GameBatch.from_fens(texts, rules=rules)
    assert np.array_equal(batch.observe(), expected.observe())
    # The games go on as from_fens's do (under the dark rules a text's halfmove clock counts toward the draw).
    for ply in range(120):
        indices = random_indices(expected, 500 + ply)
        assert batch.step_index(indices).tolist() == expected.step_index(indices).tolist()
        assert batch.outcome.tolist() == expected.outcome.tolist()


BAD_RESETS = [
    (dict(reset=ENDGAMES[:2]), ValueError, "one FEN text per game: 3 games, 2 texts"),
    (dict(reset=ENDGAMES + ENDGAMES[:1]), ValueError, "3 games, 4 texts"),
    (dict(reset=[ENDGAMES[0], "not a fen", ENDGAMES[1]]), ValueError, "^Invalid FEN string$"),
    (dict(reset=[ENDGAMES[0], "8/8/8/8/8/8/8/8 w - - 0 1", ENDGAMES[1]]), ValueError, "^Invalid FEN string$"),
    (dict(reset=[ENDGAMES[0], 7, ENDGAMES[1]]), TypeError, r"reset\[1\] must be a FEN string, not int"),
    (dict(reset=ENDGAMES[0]), TypeError, "sequence of FEN texts"),
    (dict(reset=1), TypeError, "sequence of FEN texts"),
    (dict(max_plies=10), ValueError, "give reset= too"),
    (dict(reset=True, max_plies=0), ValueError, "max_plies must be from 1"),
    (dict(reset=True, max_plies=2**32), ValueError, "max_plies must be from 1"),
    (dict(reset=True, max_plies=True), TypeError, "max_plies must be an int, not bool"),
    (dict(reset=True, max_plies=3.0), TypeError, "max_plies must be an int, not float"),
    (dict(reset=True, observe=np.empty((2, 64, 106), dtype=np.float32)), ValueError, "observe"),
]
BAD_RESET_IDS = ["too few", "too many", "not fen", "no kings", "not str", "one str", "int", "limit alone", "limit 0",
                 "limit too big", "limit bool", "limit float", "bad buffer"]


@pytest.mark.parametrize("method", ["step_index", "send"])
@pytest.mark.parametrize("keywords, error, message", BAD_RESETS, ids=BAD_RESET_IDS)
def test_refused_restarts_step_nothing(method, keywords, error, message):
    batch = kb.GameBatch.from_fens(ENDGAMES)
    batch.step_index(random_indices(batch, 1))
    before = state(batch)
    with pytest.raises(error, match=message):
        getattr(batch, method)(random_indices(batch, 2), **keywords)
    assert state(batch) == before
    batch.step_index(random_indices(batch, 3))  # nothing is left held


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("keywords", [dict(), dict(reset=True, max_plies=30), dict(reset=ENDGAMES * 20)],
                         ids=["plain", "reset", "given"])
def test_send_then_recv_is_step_index(threads, keywords):
    background, foreground = kb.GameBatch(60, threads=threads), kb.GameBatch(60)
    x, mask = outputs(background, np.uint8)
    x_now, mask_now = outputs(foreground, np.uint8)
    for ply in range(40):
        indices = random_indices(foreground, ply)
        assert background.send(indices, observe=x, legal_mask=mask, view="own", **keywords) is None
        expected = foreground.step_index(indices, observe=x_now, legal_mask=mask_now, view="own", **keywords)
        got = background.recv()
        for a, b in zip(got if isinstance(got, tuple) else [got], expected if isinstance(expected, tuple) else [expected]):
            assert np.array_equal(a, b)
        assert np.array_equal(x, x_now) and np.array_equal(mask, mask_now)
        assert state(background) == state(foreground)


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
@pytest.mark.parametrize("threads, keywords", [
    (1, dict()),
    (3, dict(temperature=0.7, reset=True, max_plies=40)),
    (1, dict(greedy=True, reset=True, max_plies=25)),
    (3, dict(reset=ENDGAMES * 15, max_plies=30)),
], ids=["plain", "warm-reset", "greedy-reset", "given"])
def test_step_sample_is_sample_then_step_index(rules, threads, keywords):
    fused, apart = kb.GameBatch(45, rules=rules, threads=threads), kb.GameBatch(45, rules=rules)
    x, mask = outputs(fused, np.uint8)
    x_apart, mask_apart = outputs(apart, np.uint8)
    rng = np.random.default_rng(7)
    sampling = {k: v for k, v in keywords.items() if k in ("temperature", "greedy")}
    stepping = {k: v for k, v in keywords.items() if k not in sampling}
    for ply in range(120):
        logits = rng.normal(scale=2.0, size=(45, kb.ACTIONS)).astype(np.float32)
        if ply % 5 == 0:
            logits[:] = 0  # ties everywhere: the draw is uniform, the greedy pick the lowest index
        got = fused.step_sample(logits, seed=ply, observe=x, legal_mask=mask, view="own", **sampling, **stepping)
        indices, log_probs = apart.sample(logits, seed=ply, **sampling)
        expected = apart.step_index(indices, observe=x_apart, legal_mask=mask_apart, view="own", **stepping)
        expected = (indices, log_probs) + (expected if isinstance(expected, tuple) else (expected,))
        assert len(got) == len(expected) == (5 if "reset" in keywords else 3)
        for a, b in zip(got, expected):
            assert a.dtype == b.dtype and np.array_equal(a, b)
        assert np.array_equal(x, x_apart) and np.array_equal(mask, mask_apart)
        assert state(fused) == state(apart)


@pytest.mark.parametrize("keywords, error, message", [
    (dict(), TypeError, "step_sample.. missing required keyword argument 'seed'"),
    (dict(seed=1, temperature=0.0), ValueError, "temperature"),
    (dict(seed=1, logits=np.zeros((3, kb.ACTIONS), np.float64)), TypeError, "float32"),
    (dict(seed=1, logits=np.full((3, kb.ACTIONS), np.nan, np.float32)), ValueError, "^game 0: .*NaN or infinite"),
    (dict(seed=1, logits=np.full((3, kb.ACTIONS), -np.inf, np.float32)), ValueError, "^game 0: every legal"),
    (dict(seed=1, view="mine"), ValueError, "view"),
    (dict(seed=1, reset=ENDGAMES[:2]), ValueError, "one FEN text per game"),
    (dict(seed=1, max_plies=5), ValueError, "give reset= too"),
    (dict(seed=1, observe=np.empty((2, 64, 106), dtype=np.uint8)), ValueError, "observe"),
], ids=["no seed", "temperature", "float64", "NaN", "all -inf", "view", "texts", "limit alone", "bad buffer"])
def test_a_refused_step_sample_steps_nothing(keywords, error, message):
    batch = kb.GameBatch.from_fens(ENDGAMES, threads=2)
    batch.step_index(random_indices(batch, 1))
    before = state(batch)
    x, mask = outputs(batch, np.float32)
    x[:], mask[:] = 7, True
    logits = keywords.pop("logits", np.zeros((3, kb.ACTIONS), np.float32))
    with pytest.raises(error, match=message):
        batch.step_sample(logits, observe=keywords.pop("observe", x), legal_mask=mask, **keywords)
    assert state(batch) == before
    assert (x == 7).all() and mask.all()
    batch.step_sample(np.zeros((3, kb.ACTIONS), np.float32), seed=3)  # nothing is left held


def test_a_sent_step_holds_the_batch_until_recv():
    batch = kb.GameBatch(2000, threads=2)
    x, mask = outputs(batch, np.float32)
    with pytest.raises(RuntimeError, match="recv.. without a step sent by send"):
        batch.recv()
    batch.send(batch.sample(np.zeros((2000, kb.ACTIONS), dtype=np.float32), seed=0)[0], observe=x, legal_mask=mask)
    # Whether or not the step is done by now, the batch is held until recv() takes its result.
    for call in (batch.observe, batch.legal_mask, lambda: batch.turn, lambda: batch.game(0), lambda: len(batch),
                 lambda: pickle.dumps(batch)):
        with pytest.raises(RuntimeError, match="^GameBatch is being changed"):
            call()
    for call in (lambda: batch.step_index(np.zeros(2000, dtype=np.int64)), batch.reset,
                 lambda: batch.send(np.zeros(2000, dtype=np.int64))):
        with pytest.raises(RuntimeError, match="^GameBatch is in use by another call$"):
            call()
    assert batch.recv().tolist() == [kb.PLAYED] * 2000
    assert (batch.plies == 1).all()
    with pytest.raises(RuntimeError, match="without a step sent"):
        batch.recv()
    # A batch freed with a step in flight waits for it, then lets its buffers go.
    batch.send(random_indices(batch, 1), observe=x)
    del batch


def test_two_batches_take_turns_while_the_other_steps():
    """The loop send/recv is for: while one batch steps in the background, the caller works on the other's
    results; the games are those of stepping both in the foreground."""
    batches = [kb.GameBatch(50, threads=2, rules="dark") for _ in range(2)]
    references = [kb.GameBatch(50, rules="dark") for _ in range(2)]
    xs = [outputs(b, np.uint8)[0] for b in batches]

    def send(k, seed):
        indices = random_indices(batches[k], seed)  # the caller's work on batch k's results
        batches[k].send(indices, observe=xs[k], view="own", reset=True)
        references[k].step_index(indices, view="own", reset=True)

    send(0, 0), send(1, 1)
    for ply in range(1, 40):
        for k in range(2):
            _, ends, _ = batches[k].recv()  # batch 1 - k may still be stepping meanwhile
            assert np.array_equal(xs[k], references[k].observe(view="own").astype(np.uint8))
            send(k, 2 * ply + k)
    for b, r in zip(batches, references):
        b.recv()
        assert state(b) == state(r)
