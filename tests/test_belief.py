"""kelvarn_batch.Belief: one player's set of the positions its game can be in, kept in step with a GameBatch.

The true position of every game, followed with python-chess beside the batch, must stay in the exact sets over
thousands of random games of both rule sets, and every position of a sampled belief must look to the player as the
true one does (the batch's own private observation says so) and lie in the exact set while that is known.  Copies
and pickles go on exactly as the belief does; refused calls change nothing.
"""
import pickle
import random
import threading

import chess
import numpy as np
import pytest

import kelvarn_batch as kb

START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"
ENDGAMES = [
    "4k3/8/8/8/8/8/4P3/R3K3 w Q - 0 1",
    "r3k3/8/8/8/8/8/8/4K2R w Kq - 0 1",
    "4k3/3p4/8/4P3/8/8/8/4K3 b - - 0 1",
    "8/8/3k4/8/8/2B5/1N6/4K3 w - - 0 1",
    "4k3/pp6/8/8/8/8/6PP/4K3 w - - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
]
PLAYERS = ("white", "black")


def true_fen(board):
    """The game's position as FEN text, with the en-passant square after every double step: the belief keeps the
    pawn when a capturer stands beside it, as reading the text back does."""
    return board.fen(en_passant="fen")


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_the_true_position_is_held_and_sampled_ones_look_as_it_does(rules):
    rng = random.Random(11)
    games, plies = 1000, 12
    fens = [START if g % 4 == 0 else ENDGAMES[g % len(ENDGAMES)] for g in range(games)]
    exact_checks = sample_checks = 0
    for first in range(0, games, 100):
        chunk = fens[first:first + 100]
        batch = kb.GameBatch.from_fens(chunk, rules=rules)
        boards = [chess.Board(fen) for fen in chunk]
        roomy = [[kb.Belief(batch, i, player, capacity=4000) for player in PLAYERS] for i in range(len(chunk))]
        small = [[kb.Belief(batch, i, player, capacity=16, seed=i) for player in PLAYERS] for i in range(len(chunk))]
        going = np.ones(len(chunk), bool)
        for _ in range(plies):
            codes, counts = batch.legal_moves()
            going &= ~batch.terminal & (counts > 0)
            if not going.any():
                break
            # Games that have ended are played on by a move code of their own (any listed move), and their beliefs
            # are left behind.
            chosen = np.array([codes[i, rng.randrange(counts[i])] if counts[i] else 0 for i in range(len(chunk))],
                              np.uint16)
            batch.step(chosen)
            for i in np.flatnonzero(going):
                boards[i].push(chess.Move.from_uci(kb.code_to_uci(int(chosen[i]))))
            own = batch.observe(view="own")
            for i in np.flatnonzero(going):
                fen = true_fen(boards[i])
                for p, player in enumerate(PLAYERS):
                    roomy[i][p].update(batch, i)
                    small[i][p].update(batch, i)
                    if roomy[i][p].exact:
                        assert roomy[i][p].contains(fen), (rules, chunk[i], fen, player)
                        exact_checks += 1
                    if small[i][p].exact:
                        assert small[i][p].contains(fen)
                        continue
                    sample_checks += 1
                    held = small[i][p].sample(len(small[i][p]))
                    assert held, "a sample that lost every position"
                    if roomy[i][p].exact:
                        assert all(roomy[i][p].contains(text) for text in held)
                    if (player == "white") == bool(batch.turn[i]):
                        # The player is to move: every sampled game shows it exactly what it sees in the real one.
                        seen = small[i][p].sample_batch(len(small[i][p])).observe(view="own")[:, :, 91:104]
                        assert (seen == own[i, :, 91:104]).all()
    assert exact_checks > 12000 and sample_checks > 1500


def test_a_hidden_pin_is_seen_through_the_moves_offered_only_under_the_specified_rules():
    sizes = {}
    for rules in ("kelvarn", "dark"):
        for move in ("f8c5", "e8d7"):
            batch = kb.GameBatch.from_fens(["4kb2/8/8/8/8/8/5P2/6K1 b - - 0 1"], rules=rules)
            belief = kb.Belief(batch, 0, "white")
            batch.step([kb.code_from_uci(move)])
            belief.update(batch, 0)
            sizes[rules, move] = len(belief)
    # Eleven hidden Black moves; under the specified rules the pin (f8c5) and the attack on h2 (f8d6) show.
    assert sizes == {("kelvarn", "f8c5"): 1, ("kelvarn", "e8d7"): 9, ("dark", "f8c5"): 11, ("dark", "e8d7"): 11}


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
@pytest.mark.parametrize("capacity", [8, 100_000], ids=["sampled", "exact"])
@pytest.mark.parametrize("copy", ["clone", "pickle"])
def test_a_copy_goes_on_exactly_as_the_belief(rules, capacity, copy):
    rng = random.Random(capacity)
    batch = kb.GameBatch(1, rules=rules)
    belief = kb.Belief(batch, 0, "black", capacity=capacity, seed=5)
    copies = []
    for ply in range(12):
        codes, counts = batch.legal_moves()
        batch.step([codes[0, rng.randrange(counts[0])]])
        belief.update(batch, 0)
        for other in copies:
            other.update(batch, 0)
            assert other.__reduce__() == belief.__reduce__()
            assert other.sample(10**6) == belief.sample(10**6)
        if ply in (1, 6):
            copies.append(belief.clone() if copy == "clone" else pickle.loads(pickle.dumps(belief)))
            assert (len(copies[-1]), copies[-1].exact, copies[-1].plies) == (len(belief), belief.exact, belief.plies)
    assert belief.exact == (capacity == 100_000)


def test_sample_batch_games_are_the_sampled_positions_ready_to_play():
    batch = kb.GameBatch(1)
    belief = kb.Belief(batch, 0, "white")
    for move in ("e2e4", "g8f6", "d2d4", "b8c6"):
        batch.step([kb.code_from_uci(move)])
        belief.update(batch, 0)
    texts = belief.sample(6, seed=3)
    assert len(set(texts)) == 6 and texts == belief.sample(6, seed=3)
    games = belief.sample_batch(6, seed=3)
    again = kb.GameBatch.from_fens(texts)
    assert (games.observe() == again.observe()).all()
    assert (games.legal_mask() == again.legal_mask()).all()
    assert games.rules == "kelvarn" and not games.terminal.any()
    assert all(belief.contains(text) for text in texts)
    assert not belief.contains(START)
    assert belief.memory_bytes > 0 and belief.size == len(belief) and belief.player == "white"


@pytest.mark.parametrize("moves", [("e2e4", "f7f6", "d1h5", "a7a6"), ("e2e4", "f7f6", "d1h5", "a7a6", "h5e8")],
                         ids=["the side not to move attacked", "a king captured"])
def test_sample_batch_games_of_the_dark_rules_pickle_and_play_on(moves):
    """Dark play reaches positions no FEN may start from; sampled there, the games must still travel as bytes."""
    batch = kb.GameBatch(1, rules="dark")
    belief = kb.Belief(batch, 0, "white")
    for move in moves:
        batch.step([kb.code_from_uci(move)])
        belief.update(batch, 0)
    games = belief.sample_batch(len(belief), seed=1)
    for _ply in range(2):
        copy = pickle.loads(pickle.dumps(games))
        assert pickle.dumps(copy) == pickle.dumps(games)
        assert (copy.outcome == games.outcome).all() and (copy.legal_mask() == games.legal_mask()).all()
        assert (copy.observe(view="own") == games.observe(view="own")).all()
        games.step_index([np.flatnonzero(row)[0] if row.any() else 0 for row in games.legal_mask()])
    assert games.terminal.all() == (len(moves) == 5)


def test_from_fen_starts_where_a_batch_game_starts():
    batch = kb.GameBatch.from_fens([ENDGAMES[2]], rules="dark")
    made = kb.Belief.from_fen(ENDGAMES[2], player="white", rules="dark")
    taken = kb.Belief(batch, 0, "white")
    assert made.__reduce__() == taken.__reduce__()
    batch.step([kb.code_from_uci("d7d5")])
    made.update(batch, 0)
    taken.update(batch, 0)
    assert made.sample(100) == taken.sample(100)
    assert kb.Belief.from_fen(player="black").sample(1) == [START]


def refused(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_refused_calls_change_nothing():
    batch = kb.GameBatch(2)
    belief = kb.Belief(batch, 0, "white", capacity=50)
    batch.step([kb.code_from_uci("e2e4")] * 2)
    before = belief.__reduce__()
    refused(lambda: belief.update(kb.GameBatch(1, rules="dark"), 0), ValueError, "other rules")
    refused(lambda: belief.update(batch, 2), IndexError, "out of range")
    refused(lambda: belief.update("batch", 0), TypeError, "GameBatch")
    belief.update(batch, 1)  # the other game played the same move: its ply is as good
    after = belief.__reduce__()
    refused(lambda: belief.update(batch, 0), ValueError, "update after every ply")
    assert belief.__reduce__() == after != before
    refused(lambda: kb.Belief(batch, 0, "white"), ValueError, "has moved")
    refused(lambda: kb.Belief(kb.GameBatch(1), 0, "red"), ValueError, "white")
    refused(lambda: kb.Belief(kb.GameBatch(1), 0, "white", capacity=0), ValueError, "capacity")
    refused(lambda: kb.Belief.from_fen("8/8/8/8 w - - 0 1", player="white"), ValueError, "Invalid FEN")
    refused(lambda: belief.contains("not a fen"), ValueError, "Invalid FEN")
    refused(lambda: belief.sample(-1), ValueError, "negative")
    refused(lambda: belief.sample_batch(0), ValueError, "at least one game")
    refused(lambda: kb._restore_belief(after[1][0][:-1]), ValueError, "not those of a Belief")
    assert belief.__reduce__() == after


def test_an_update_lets_other_threads_run_and_holds_the_belief_alone():
    # White sees only around its king: every Black pawn move is hidden, so the set grows to some 20 000 positions and
    # the last update takes milliseconds.  A reader on another thread that meets it (the GIL is released meanwhile)
    # is refused at once; once it is over, the reader reads again.  On a loaded machine the reader may not run during
    # one update, so the update is tried on fresh copies until it does: whatever the scheduling, a refusal is only
    # ever that one, and every copy ends updated.
    batch = kb.GameBatch.from_fens(["4k3/pppppppp/8/8/8/8/8/4K3 w - - 0 1"])
    belief = kb.Belief(batch, 0, "white", capacity=10**6)
    for move in ["e1d1", "a7a6", "d1e1", "b7b6", "e1d1", "c7c6", "d1e1", "h7h6", "e1d1"]:
        batch.step([kb.code_from_uci(move)])
        belief.update(batch, 0)
    batch.step([kb.code_from_uci("g7g6")])
    for _attempt in range(20):
        twin = belief.clone()
        refusals = []
        started, done = threading.Event(), threading.Event()

        def read():
            started.set()
            while not done.is_set() and not refusals:
                try:
                    len(twin)
                except RuntimeError as error:
                    refusals.append(str(error))

        reader = threading.Thread(target=read)
        reader.start()
        started.wait()
        twin.update(batch, 0)
        done.set()
        reader.join()
        assert refusals in ([], ["Belief is being changed by update() or observe() in another call"])
        assert len(twin) > 10_000 and twin.exact and twin.plies == belief.plies + 1
        if refusals:
            break
    assert refusals, "no reader ever met an update in 20 tries"


# Pawns a step from promoting, with a piece to take beside the square ahead: the mask shows one index for both.
PROMOTING = ["1n2k3/P7/8/8/8/8/7p/4K1N1 w - - 0 1", "4k3/1P6/8/8/8/8/6p1/4K2R b K - 0 1"]


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_observe_alone_keeps_what_update_keeps_and_the_true_position(rules):
    """A belief fed only the player's own observation and mask at its turns, against one fed every ply from the
    batch: the same belief, bytes and all, until the player is offered a promotion under the kelvarn rules; from
    then on it holds at least what the other holds, and the true position, followed with python-chess."""
    rng = random.Random(41)
    games, plies = 300, 16
    starts = [START] + ENDGAMES + PROMOTING
    fens = [starts[g % len(starts)] for g in range(games)]
    compared = by_index = 0
    for first in range(0, games, 100):
        chunk = fens[first:first + 100]
        n = len(chunk)
        batch = kb.GameBatch.from_fens(chunk, rules=rules)
        boards = [chess.Board(fen) for fen in chunk]
        updated = [[kb.Belief(batch, i, player, capacity=4000, seed=i) for player in PLAYERS] for i in range(n)]
        observed = [[kb.Belief(batch, i, player, capacity=4000, seed=i) for player in PLAYERS] for i in range(n)]
        promoted = np.zeros((n, 2), bool)
        going = np.ones(n, bool)
        for ply in range(plies + 1):
            codes, counts = batch.legal_moves()
            going &= ~batch.terminal & (counts > 0)
            if not going.any():
                break
            # Float32 rows at some plies and uint8 rows at others: the face reads both.
            own = batch.observe(np.empty((n, 64, 106), np.float32 if ply % 2 else np.uint8), view="own")
            mask = batch.legal_mask()
            for i in np.flatnonzero(going):
                p = 0 if batch.turn[i] else 1
                belief, reference = observed[i][p], updated[i][p]
                belief.observe(own[i], mask[i])
                promoted[i, p] |= rules == "kelvarn" and mask[i, 4096:].any()
                if not promoted[i, p]:
                    assert belief.__reduce__() == reference.__reduce__(), (chunk[i], ply, PLAYERS[p])
                    compared += 1
                    continue
                by_index += 1
                assert len(belief) >= len(reference)
                if reference.exact:
                    assert all(belief.contains(fen) for fen in reference.sample(40, seed=ply))
                if belief.exact:
                    assert belief.contains(true_fen(boards[i])), (chunk[i], ply, PLAYERS[p])
            if ply == plies:
                break
            chosen = np.array([codes[i, rng.randrange(counts[i])] if counts[i] else 0 for i in range(n)], np.uint16)
            batch.step(chosen)
            for i in np.flatnonzero(going):
                boards[i].push(chess.Move.from_uci(kb.code_to_uci(int(chosen[i]))))
                for reference in updated[i]:
                    reference.update(batch, i)
    assert compared > 3000
    assert by_index > (200 if rules == "kelvarn" else -1)


def turn_of_white():
    """A belief of White's at its second turn (after 1. e4 d5), and the observation and mask it is given there."""
    batch = kb.GameBatch(1)
    belief = kb.Belief(batch, 0, "white")
    belief.observe(batch.observe(view="own")[0], batch.legal_mask()[0])
    for move in ("e2e4", "d7d5"):
        batch.step([kb.code_from_uci(move)])
    return belief, batch.observe(view="own")[0], batch.legal_mask()[0]


def with_planes(observation, changes):
    changed = observation.copy()
    for (row, column), value in changes.items():
        changed[row, column] = value
    return changed


def no_own_move(observation):
    """Frame 6 (after White's move) made frame 5 (before it) again: White's pieces show no move."""
    changed = observation.copy()
    changed[:, 78:91] = changed[:, 65:78]
    return changed


# Each case: what to pass instead of (observation, mask), the error and its message.
REFUSED_OBSERVATIONS = {
    "wrong shape": (lambda o, m: (o[:, :104], m), ValueError, r"shape \(64, 106\)"),
    "one dimension": (lambda o, m: (o.reshape(-1), m), ValueError, "shape"),
    "wrong dtype": (lambda o, m: (o.astype(np.float64), m), TypeError, "float32 or uint8"),
    "not an array": (lambda o, m: (o.tolist(), m), TypeError, "float32 or uint8"),
    "a value of 2": (lambda o, m: (with_planes(o, {(40, 20): 2}), m), ValueError, "only 0 and 1"),
    "a value of 0.5": (lambda o, m: (with_planes(o.astype(np.float32), {(40, 20): 0.5}), m), ValueError,
                       "only 0 and 1"),
    "a value of NaN": (lambda o, m: (with_planes(o.astype(np.float32), {(3, 7): np.nan}), m), ValueError,
                       "only 0 and 1"),
    "two planes in a row": (lambda o, m: (with_planes(o, {(12, 78): 1, (12, 81): 1}), m), ValueError, "more than one"),
    "no own move": (lambda o, m: (no_own_move(o), m), ValueError, "no move of the player's"),
    "mask of no move": (lambda o, m: (o, np.zeros_like(m)), ValueError, "offers no move"),
    "mask from an empty square": (lambda o, m: (o, with_planes(m[None], {(0, 36 * 64 + 44): True})[0]), ValueError,
                                  "none of the player's pieces"),
    "mask of another length": (lambda o, m: (o, m[:-1]), ValueError, "length 4352"),
    "mask of ints": (lambda o, m: (o, m.astype(np.uint8)), TypeError, "bools"),
}


@pytest.mark.parametrize("case", REFUSED_OBSERVATIONS.values(), ids=REFUSED_OBSERVATIONS.keys())
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_observe_refusals_change_nothing(case, dtype):
    make, error, match = case
    belief, observation, mask = turn_of_white()
    before = belief.__reduce__()
    refused(lambda: belief.observe(*make(observation.astype(dtype), mask)), error, match)
    assert belief.__reduce__() == before
    belief.observe(observation.astype(dtype), mask)
    assert belief.plies == 2 and belief.__reduce__() != before


def test_observe_reads_strided_and_misaligned_buffers_as_contiguous_ones():
    belief, observation, mask = turn_of_white()
    expected = belief.clone()
    expected.observe(observation, mask)
    wide = np.zeros((64, 212), np.float32)
    wide[:, ::2] = observation
    raw = np.zeros(64 * 106 * 4 + 1, np.uint8)
    misaligned = raw[1:].view(np.float32).reshape(64, 106)
    misaligned[:] = observation
    spread = np.zeros(2 * 4352, bool)
    spread[::2] = mask
    for seen, offered in [(wide[:, ::2], spread[::2]), (misaligned, mask.tolist())]:
        copy = belief.clone()
        copy.observe(seen, offered)
        assert copy.__reduce__() == expected.__reduce__()


def test_observe_taken_in_twice_or_while_the_belief_is_in_use_is_refused():
    belief, observation, mask = turn_of_white()
    inner = []

    class Mask:
        """A mask whose reading, while observe holds the belief, tries the belief again."""

        def __len__(self):
            return len(mask)

        def __getitem__(self, k):
            if k == 0:
                for call in (lambda: belief.observe(observation, mask), lambda: len(belief)):
                    try:
                        call()
                    except RuntimeError as error:
                        inner.append(str(error))
            return bool(mask[k])

    belief.observe(observation, Mask())
    assert inner == ["Belief is in use by another call",
                     "Belief is being changed by update() or observe() in another call"]
    taken = belief.__reduce__()
    refused(lambda: belief.observe(observation, mask), ValueError, "other pieces")
    assert belief.__reduce__() == taken


def test_belief_calls_leak_nothing():
    """Each call of a belief, on its success path and on an error path, and the views and rules it reads from: no
    references left to what it touched, no tracked objects, no traced memory (tests/test_leaks.py's probe)."""
    import gc
    import tracemalloc

    from test_leaks import growth, leaks

    batch = kb.GameBatch(1, rules="dark")
    other = kb.GameBatch(1)
    belief = kb.Belief(batch, 0, "white", capacity=50)
    batch.step([kb.code_from_uci("e2e4")])
    belief.update(batch, 0)
    out = np.empty((1, 64, 106), np.uint8)
    fen = belief.sample(1)[0]
    watcher, observation, mask = turn_of_white()
    calls = {
        "update refused": lambda: belief.update(batch, 0),
        "update, other rules": lambda: belief.update(other, 0),
        "sample": lambda: belief.sample(3, seed=2),
        "sample_batch": lambda: belief.sample_batch(2, seed=2),
        "contains": lambda: belief.contains(fen),
        "contains refused": lambda: belief.contains("not a fen"),
        "clone and pickle": lambda: pickle.loads(pickle.dumps(belief.clone())),
        "new belief": lambda: kb.Belief(other, 0, "black", capacity=10),
        "from_fen": lambda: kb.Belief.from_fen(player="black", rules="dark"),
        "observe": lambda: watcher.clone().observe(observation, mask),
        "observe refused": lambda: watcher.observe(observation[:, :100], mask),
        "own view": lambda: batch.observe(out, view="own"),
        "view refused": lambda: batch.observe(out, view="theirs"),
    }
    watched = [batch, other, belief, out, fen, watcher, observation, mask]
    tracemalloc.start(1)
    gc.collect()
    gc.freeze()
    try:
        found = {name: leaks(growth(call, watched, 200), watched) for name, call in calls.items()}
    finally:
        gc.unfreeze()
        tracemalloc.stop()
    assert not any(found.values()), found
