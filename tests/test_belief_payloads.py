"""The bytes a Belief pickles to are outside input when read back (a pickle from a worker, a Ray object, a saved
search): every held position must be one play of the belief's rules reaches beside the player's pieces, and every
stored sighting one of the turn it stands at, so that nothing accepted can later read past its words, crash, or give
a game that the batch's own reader refuses.

Layout (src/core/belief/belief_bytes.cpp): a 25-byte header (format, player, rules, exact as u8; capacity u64; plies
u32; the generator's state u64; the words per position u8), the player's pieces (6 x u64 by kind, then the side to
move as u8), the held set (a u64 count, then per position its words as u64 and its plies without a pawn move or
capture as u8), and while sampling two anchors, each: pieces, a set, and its sightings (a u32 count; each: own move,
from, to, promotion as u8, the view as 4 x u64, flags as u8, the from-squares of the offered moves as u64 and each
one's to-squares as u64).  A position's first word is the opponent's squares; its second holds the castling rights
(bits 0 to 3: White's king and queen side, then Black's), the en-passant file + 1 (bits 4 to 7) and 3 bits per
opponent piece from bit 8 on, its kind + 1, in square order.
"""
import copy
import pickle
import random
import struct

import numpy as np
import pytest

import kelvarn_batch as kb

HEADER, PIECES = 25, 49
SET = HEADER + PIECES        # the held set's count
FIRST = SET + 8              # the first held position
PLAYER, CAPACITY, PLIES, WORDS = 1, 4, 12, 24
KING_SET = HEADER + 5 * 8    # the player's king among its pieces
MAX_CAPACITY = 10_000_000
START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"


def state(belief):
    return bytearray(belief.__reduce__()[1][0])


def refused(data):
    with pytest.raises(ValueError, match="^these bytes are not those of a Belief$"):
        kb._restore_belief(bytes(data))
    return True


def played(fen, moves, *, rules="kelvarn", player="white", capacity=100_000, seed=0):
    batch = kb.GameBatch.from_fens([fen], rules=rules)
    belief = kb.Belief(batch, 0, player, capacity=capacity, seed=seed)
    for uci in moves:
        batch.step([kb.code_from_uci(uci)])
        belief.update(batch, 0)
    return belief


def sightings(data):
    """The offsets of the sightings of both anchors of a sampled belief's bytes: (start, own-move byte) each."""
    words = data[WORDS]
    at = SET
    at += 8 + struct.unpack_from("<Q", data, at)[0] * (8 * words + 1)
    found = []
    for _ in range(2):
        at += PIECES
        at += 8 + struct.unpack_from("<Q", data, at)[0] * (8 * words + 1)
        count = struct.unpack_from("<I", data, at)[0]
        at += 4
        for _ in range(count):
            found.append(at)
            offered = struct.unpack_from("<Q", data, at + 37)[0]
            at += 45 + 8 * bin(offered).count("1")
    assert at == len(data)
    return found


def with_byte(data, at, change):
    garbled = bytearray(data)
    garbled[at] = change(garbled[at])
    return garbled


def with_u64(data, at, change):
    garbled = bytearray(data)
    struct.pack_into("<Q", garbled, at, change(struct.unpack_from("<Q", garbled, at)[0]))
    return garbled


def code_15(data, view):
    """Row 9 of the view at `view` set in all four code bits: code 15, beyond the unseen plane's 13."""
    for plane in range(4):
        data = with_u64(data, view + 8 * plane, lambda bits: bits | 1 << 9)
    return data


# Each case: the belief whose bytes are garbled, and what is done to them.  Each gives bytes no belief that play
# made could write.
def eighteen_black_pieces():
    return played("1n2k3/pppppppp/pppppppp/8/8/8/P7/4K3 w - - 0 1", ["e1d1"], rules="dark")


def white_at_the_start():
    return kb.Belief.from_fen(player="white")


def sampled():
    return played(START, ["e2e4", "g8f6", "d2d4", "b8c6", "g1f3"], player="black", capacity=8, seed=3)


CORRUPT = {
    # Castling from a right no rook backs put a rook on f8 from nowhere, a 19th piece read from past the entry.
    "a castling right without its rook": (eighteen_black_pieces, lambda d: with_byte(d, FIRST + 8, lambda b: b | 4)),
    "a castling right without its king": (
        lambda: played("r3k3/8/8/8/8/8/8/4K3 w q - 0 1", ["e1d1"]),
        lambda d: with_u64(d, FIRST, lambda squares: squares & ~(1 << 60) | 1 << 59)),  # e8 to d8, rights kept
    "the player's colour swapped": (white_at_the_start, lambda d: with_byte(d, PLAYER, lambda b: 1)),
    "the player with two kings": (white_at_the_start,
                                  lambda d: with_u64(d, KING_SET, lambda kings: kings | 1 << 20)),
    "the player's king gone, its castling rights held": (white_at_the_start,
                                                          lambda d: with_u64(d, KING_SET, lambda kings: 0)),
    # The opponent's king (e8, the 13th of its pieces) with its code 6 (0b110) made 2, a knight's, by one bit:
    # Black keeps rights no king backs.
    "the opponent's king turned knight": (white_at_the_start,
                                          lambda d: with_u64(d, FIRST + 8, lambda w: w & ~(4 << 8 + 3 * 12))),
    "an opponent piece of no kind": (white_at_the_start,
                                     lambda d: with_u64(d, FIRST + 8, lambda w: w & ~(7 << 8))),
    "an opponent piece on a square of the player's": (white_at_the_start,
                                                       lambda d: with_u64(d, FIRST, lambda squares: squares | 1 << 12)),
    "an en-passant pawn where none stands": (white_at_the_start,
                                             lambda d: with_byte(d, FIRST + 8, lambda b: b | 3 << 4)),
    "more opponent pieces than the words hold": (
        eighteen_black_pieces, lambda d: with_u64(d, FIRST, lambda squares: squares | 1 << 32)),
    "the same position twice": (lambda: played(START, ["e2e4"], player="black"),
                                lambda d: with_u64(d, SET, lambda n: n + 1) + d[FIRST:FIRST + 17]),
    "held positions past the capacity": (lambda: played(START, ["e2e4"], player="black", capacity=20),
                                         lambda d: with_u64(d, CAPACITY, lambda c: 19)),
    "a capacity of 0": (white_at_the_start, lambda d: with_u64(d, CAPACITY, lambda c: 0)),
    "a capacity past the limit": (white_at_the_start,
                                  lambda d: with_u64(d, CAPACITY, lambda c: MAX_CAPACITY + 1)),
    "a capacity of 2^31": (white_at_the_start, lambda d: with_u64(d, CAPACITY, lambda c: 2**31)),
    "plies without a pawn move under the kelvarn rules": (white_at_the_start,
                                                           lambda d: with_byte(d, FIRST + 16, lambda b: 1)),
    "a sighting out of turn": (sampled, lambda d: with_byte(d, sightings(d)[0], lambda b: b ^ 1)),
    "a sighting whose view shows a code no view has": (sampled, lambda d: code_15(d, sightings(d)[0] + 4)),
    "a move in a sighting of the opponent's move": (sampled, lambda d: with_byte(d, sightings(d)[0] + 1, lambda b: 12)),
    "more sightings than plies": (sampled, lambda d: with_byte(d, PLIES, lambda b: 1)),
    "a byte too many": (sampled, lambda d: d + b"\0"),
    "another format": (sampled, lambda d: with_byte(d, 0, lambda b: 2)),
}


@pytest.mark.parametrize("case", CORRUPT.values(), ids=CORRUPT.keys())
def test_corrupt_payloads_are_refused(case):
    make, garble = case
    data = state(make())
    assert kb._restore_belief(bytes(data)).__reduce__()[1][0] == bytes(data)
    assert refused(garble(data))


def test_the_reported_castling_right_is_refused_and_the_belief_it_came_from_goes_on():
    batch = kb.GameBatch.from_fens(["1n2k3/pppppppp/pppppppp/8/8/8/P7/4K3 w - - 0 1"], rules="dark")
    belief = kb.Belief(batch, 0, "white")
    batch.step([kb.code_from_uci("e1d1")])
    belief.update(batch, 0)
    data = state(belief)
    data[90] |= 4
    assert refused(data)
    batch.step([kb.code_from_uci("h6h5")])
    belief.update(batch, 0)
    assert len(belief.clone().sample(100)) == len(belief)


def behaves(belief, rng):
    """Every method of a belief read from bytes: what it holds can be sampled, played, copied and pickled."""
    assert (belief.size, belief.exact, belief.player, belief.rules) == (len(belief), belief.exact, belief.player,
                                                                        belief.rules)
    assert 1 <= belief.capacity <= MAX_CAPACITY and belief.memory_bytes > 0 and belief.plies >= 0
    again = pickle.loads(pickle.dumps(belief))
    assert again.__reduce__() == belief.__reduce__() == belief.clone().__reduce__()
    texts = belief.sample(8, seed=rng.randrange(1 << 30))
    assert all(belief.contains(text) for text in texts)
    if not texts:
        return
    games = belief.sample_batch(len(texts), seed=1)
    for _ in range(2):
        restored = pickle.loads(pickle.dumps(games))
        assert restored.__reduce__()[1][0] == copy.deepcopy(games).__reduce__()[1][0] == games.__reduce__()[1][0]
        games.observe(view="own")
        mask = games.legal_mask()
        games.step_index([np.flatnonzero(row)[0] if row.any() else 0 for row in mask])


def payloads():
    """Real bytes of both rule sets, exact and sampled, after legal play, the player's illegal moves and a king
    captured; each with its batch one ply further on, for an update."""
    games = [
        (START, ["e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6"], "white", 100_000, "e1g1"),
        (START, ["e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6"], "black", 6, "e1g1"),
        ("4k3/4r3/8/8/8/8/4B3/4K3 w - - 0 1", ["e2d3", "e7e1"], "white", 2, "d3e4"),
        ("r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1", ["e1g1", "e8c8", "a2a4"], "white", 4, "h7h5"),
        ("1n2k3/pppppppp/pppppppp/8/8/8/P7/4K3 w - - 0 1", ["e1d1"], "white", 100_000, "h6h5"),
    ]
    made = []
    for rules in ("kelvarn", "dark"):
        for fen, moves, player, capacity, then in games:
            batch = kb.GameBatch.from_fens([fen], rules=rules)
            belief = kb.Belief(batch, 0, player, capacity=capacity, seed=2)
            for uci in moves:
                batch.step([kb.code_from_uci(uci)])
                belief.update(batch, 0)
            batch.step([kb.code_from_uci(then)])
            made.append((bytes(state(belief)), batch))
    return made


MUTATIONS = 1500


def test_every_accepted_mutation_of_real_payloads_behaves():
    rng = random.Random(5)
    accepted = tried = 0
    real = payloads()
    for data, batch in real:
        for _ in range(MUTATIONS):
            garbled = bytearray(data)
            for _ in range(rng.choice((1, 1, 2, 3))):
                at = rng.randrange(len(garbled))
                garbled[at] = garbled[at] ^ 1 << rng.randrange(8) if rng.random() < 0.8 else rng.randrange(256)
            tried += 1
            try:
                belief = kb._restore_belief(bytes(garbled))
            except ValueError:
                continue
            accepted += 1
            behaves(belief, rng)
            if not belief.exact and belief.capacity > 1000:
                continue  # a refill looks at up to 80 positions per unit of capacity: bench/belief_refill.py times it
            try:
                belief.update(batch, 0)
            except ValueError:
                continue
            behaves(belief, rng)
    print(f"{accepted} of {tried} mutations accepted")
    assert tried == MUTATIONS * len(real) and accepted > 100


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
@pytest.mark.parametrize("fen, moves", [
    ("4k3/4r3/8/8/8/8/4B3/4K3 w - - 0 1", ["e2d3"]),
    ("4k3/4r3/8/8/8/8/4B3/4K3 w - - 0 1", ["e2d3", "e7e1"]),
    ("4k3/4r3/8/8/8/8/4B3/4K3 w - - 0 1", ["e2d3", "e7e1", "d3c2", "e1e2", "c2e8"]),
    ("4k3/8/8/8/8/8/8/3QK3 w - - 0 1", ["e1e2", "e8e7", "e2e3", "e7e6", "d1d7", "e6d7"]),
], ids=["after an illegal move of the player's", "its king then captured",
        "both kings captured, play going on past the end", "a legal game"])
def test_sampled_games_pickle_copy_and_play_on(rules, fen, moves):
    """Play reaches positions no FEN may start from (the player's king left attacked by its own move, a king
    captured, no king at all); sampled there, the games travel as bytes and play on, under both rule sets.  (The
    positions the dark rules reach by the opponent's moves: test_belief.py.)"""
    belief = played(fen, moves, rules=rules)
    assert len(belief) > 0
    games = belief.sample_batch(len(belief), seed=1)
    for _ply in range(2):
        again = pickle.loads(pickle.dumps(games))
        assert pickle.dumps(again) == pickle.dumps(games) == pickle.dumps(copy.copy(games))
        assert (again.outcome == games.outcome).all() and (again.legal_mask() == games.legal_mask()).all()
        assert (again.observe(view="own") == games.observe(view="own")).all()
        games.step_index([np.flatnonzero(row)[0] if row.any() else 0 for row in games.legal_mask()])
    assert all(belief.contains(text) for text in belief.sample(len(belief), seed=1))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("k", [np.int64(3), np.uint8(3), Index(3)], ids=["numpy int64", "numpy uint8", "__index__"])
def test_sample_takes_any_integer(k):
    belief = played(START, ["e2e4"], player="black")
    assert belief.sample(k, seed=4) == belief.sample(3, seed=4)
    assert pickle.dumps(belief.sample_batch(k, seed=4)) == pickle.dumps(belief.sample_batch(3, seed=4))
    for wrong, error in [(True, TypeError), (3.0, TypeError), ("3", TypeError), (np.int64(-1), ValueError)]:
        with pytest.raises(error):
            belief.sample(wrong)


def test_a_capacity_has_one_range_everywhere():
    batch = kb.GameBatch(1)
    for capacity in (1, MAX_CAPACITY):
        made = kb.Belief(batch, 0, "white", capacity=capacity)
        assert made.capacity == kb.Belief.from_fen(player="white", capacity=capacity).capacity == capacity
        assert pickle.loads(pickle.dumps(made)).capacity == copy.deepcopy(made).capacity == capacity
    for capacity in (0, MAX_CAPACITY + 1, 2**31 + 1, 2**63 - 1):
        for make in (lambda: kb.Belief(batch, 0, "white", capacity=capacity),
                     lambda: kb.Belief.from_fen(player="white", capacity=capacity)):
            with pytest.raises(ValueError, match=f"^capacity must be at least 1 and at most {MAX_CAPACITY}$"):
                make()


def test_observe_on_an_empty_belief_takes_a_turn_once_and_as_update_does():
    """Black's queen jumps to d2, a move its rules do not list: White's belief is left empty.  Fed its own
    observation it agrees with the belief fed every ply, byte for byte, and refuses the same turn twice."""
    batch = kb.GameBatch(1)
    observed, updated = (kb.Belief(batch, 0, "white") for _ in range(2))
    observed.observe(batch.observe(view="own")[0], batch.legal_mask()[0])
    for moves in (["e2e4", "d8d2"], ["e1d2", "e7e5"], ["d2e2", "b8c6"]):
        for uci in moves:
            batch.step([kb.code_from_uci(uci)])
            updated.update(batch, 0)
        own, mask = batch.observe(view="own")[0], batch.legal_mask()[0]
        observed.observe(own, mask)
        assert len(observed) == 0 and observed.__reduce__() == updated.__reduce__()
        with pytest.raises(ValueError, match="other pieces"):
            observed.observe(own, mask)
        assert observed.__reduce__() == updated.__reduce__()


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
@pytest.mark.parametrize("fen, moves, player", [
    ("4k3/8/8/8/8/8/4q3/R3K3 w - - 0 1", ["e1f1", "e2f1"], "white"),
    ("4k3/7p/8/8/8/8/8/R3K3 b - - 0 1", ["e8e7", "a1a7", "e7d7", "a7d7", "h7h6"], "white"),
    ("4k3/4r3/8/8/8/8/4B3/4K3 w - - 0 1", ["e2d3", "e7e1", "d3e2", "e1e2"], "black"),
], ids=["the player's king taken", "the opponent's king taken by the player's move", "after the end"])
def test_observe_refuses_a_turn_that_shows_a_king_captured(rules, fen, moves, player):
    batch = kb.GameBatch.from_fens([fen], rules=rules)
    belief = kb.Belief(batch, 0, player)
    side = 1 if player == "white" else 0
    for uci in moves:
        if int(batch.turn[0]) == side:
            before = belief.__reduce__()
            own, mask = batch.observe(view="own")[0], batch.legal_mask()[0]
            try:
                belief.observe(own, mask)
            except ValueError as error:
                assert "king captured" in str(error)
                assert belief.__reduce__() == before
                return
        batch.step([kb.code_from_uci(uci)])
    own, mask = batch.observe(view="own")[0], batch.legal_mask()[0]
    before = belief.__reduce__()
    with pytest.raises(ValueError, match="king captured: the game has ended"):
        belief.observe(own, mask)
    assert belief.__reduce__() == before
