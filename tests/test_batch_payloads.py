"""The bytes a GameBatch pickles to are outside input when read back: what is derived from the placement (the check
and line-blocker sets, the en-passant pawn, the frames made from positions) is worked out again and must agree,
and fields that describe no possible game are refused; every state that play reaches reads back bit for bit.

Layout (src/core/game/record_bytes.h and the batch's header): "KVGB", version, n and s (u32 each), s start
records, then per game its start (u32), its plies (u64) and its record.  A record is 6 piece sets, 2 side sets,
occupied, line blockers, checkers (u64 each), castling of White and Black, en passant, side (u8 each), the number
of frames (u8), and per frame a tag (u8: 0 or 1 for a frame made with White or Black to move, 2 for an imported
one) and its body (4 u64: three kind sets, all three holding the pawn that could be taken en passant, and the
Black set; or 832 float32).
"""
import pickle
import random
import struct

import chess
import numpy as np
import pytest

import kelvarn
import kelvarn_batch as kb

HEADER = 13
POSITION = 92
LINE_BLOCKERS, CHECKERS, EN_PASSANT = 72, 80, 90


def state(batch):
    return batch.__reduce__()[1][0]


def record_size(data, at):
    frames, size = data[at + POSITION], POSITION + 1
    for _ in range(frames):
        size += 1 + (32 if data[at + size] < 2 else 4 * 832)
    return size


def layout(data):
    """The offsets of every start record, and of every game's start index, plies and record."""
    n, s = struct.unpack_from("<II", data, 5)
    at, starts, games = HEADER, [], []
    for _ in range(s):
        starts.append(at)
        at += record_size(data, at)
    for _ in range(n):
        games.append((at, at + 4, at + 12))
        at += 12 + record_size(data, at + 12)
    assert at == len(data)
    return starts, games


def records(data):
    starts, games = layout(data)
    return starts + [record for _, _, record in games]


def refused(data):
    with pytest.raises(ValueError, match="^the bytes are not a GameBatch written by this version of kelvarn_batch$"):
        kb._restore(bytes(data))
    return True


def played(fen, moves):
    game = kelvarn.SelfPlayGame(fen)
    for uci in moves:
        game.apply(uci)
    return game


# Games without imported frames, each record of which has its check set, line blockers and en-passant pawn fully
# fixed by its placement and the frame before it (or by FEN reading for a fresh game).
GAMES = [
    lambda: played(None, []),
    lambda: played(None, ["e2e4", "f7f6", "d1h5"]),                            # check by a queen, a pin set
    lambda: played(None, ["g1f3", "b8c6", "f3g5", "c6d4", "g5f7"]),            # check by a knight
    lambda: played(None, ["e2e4", "a7a6", "e4e5", "d7d5"]),                    # an en-passant pawn
    lambda: played("4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", ["e1g1"]),              # castling
    lambda: played("4k3/p7/8/8/4N3/8/8/4K3 w - - 0 1", ["e4d6", "a7a6", "e1e2"]),  # check left standing
    lambda: played("4k3/8/8/8/8/8/4q3/4K3 w - - 0 1", ["e1f1", "e2f1"]),       # a king captured
    lambda: played("4k3/1P6/8/8/8/8/8/4K3 w - - 0 1", ["b7b8n"]),              # an underpromotion
    lambda: played("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", []),                   # en passant read from FEN
]


@pytest.fixture
def batch():
    batch = kb.GameBatch.from_games([make() for make in GAMES])
    rng = np.random.default_rng(1)
    for _ in range(3):
        mask = batch.legal_mask()
        batch.step_index(np.argmax(mask * rng.random(mask.shape), axis=1))
    return batch


def test_the_reported_flip_is_refused():
    data = bytearray(state(kb.GameBatch(1)))
    data[HEADER + CHECKERS + 7] ^= 0x80
    assert refused(data)


def test_every_flip_of_derived_data_is_refused(batch):
    data = state(batch)
    for record in records(data):
        for offset in [*range(LINE_BLOCKERS, CHECKERS + 8), EN_PASSANT]:
            for bit in range(8):
                garbled = bytearray(data)
                garbled[record + offset] ^= 1 << bit
                assert refused(garbled), (record, offset, bit)


def set_u64(data, at, value):
    struct.pack_into("<Q", data, at, value)


def made_frames(data, record):
    """(offset of the three kind sets, index) of every frame made from a position in the record at `record`."""
    at, frames = record + POSITION + 1, []
    for index in range(data[record + POSITION]):
        if data[at] < 2:
            frames.append((at + 1, index))
        at += 1 + (32 if data[at] < 2 else 4 * 832)
    return frames


def test_the_en_passant_pawn_a_frame_marks_is_checked(batch):
    """A frame marks the pawn its side to move could take en passant (all three kind bits set on its square): the
    mark is worked out again from the frame before, or for the newest frame from the position, and must agree."""
    data = state(batch)
    marked = unmarked = 0
    for record in records(data):
        for at, index in made_frames(data, record):
            kinds = struct.unpack_from("<3Q", data, at)
            mark = kinds[0] & kinds[1] & kinds[2]
            pawns = kinds[0] & ~kinds[1] & ~kinds[2]
            if mark:
                marked += 1
                for moved in (0, pawns & -pawns):  # the mark taken away, or put on another pawn
                    garbled = bytearray(data)
                    struct.pack_into("<3Q", garbled, at, kinds[0], kinds[1] & ~mark | moved, kinds[2] & ~mark | moved)
                    assert refused(garbled), (record, index, moved)
            elif pawns and index > 0:
                unmarked += 1
                pawn = pawns & -pawns
                garbled = bytearray(data)
                struct.pack_into("<3Q", garbled, at, kinds[0], kinds[1] | pawn, kinds[2] | pawn)
                assert refused(garbled), (record, index)
    assert marked >= 2 and unmarked > 10


def test_fields_that_describe_no_game_are_refused(batch):
    data = state(batch)
    starts, games = layout(data)
    start_of, plies, record = games[1]
    cases = []
    for change in (-1, 1, 2**32):
        garbled = bytearray(data)
        set_u64(garbled, plies, struct.unpack_from("<Q", data, plies)[0] + change)
        cases.append(("plies", garbled))
    garbled = bytearray(data)
    struct.pack_into("<I", garbled, games[0][0], 1)
    cases.append(("a start used before the ones before it", garbled))
    # A piece of game 0 taken off the board, its frames left alone: the newest no longer shows the position.
    garbled = bytearray(data)
    occupied = struct.unpack_from("<Q", data, games[0][2] + 64)[0]
    square = occupied & -occupied
    for field in range(0, CHECKERS + 8, 8):
        value = struct.unpack_from("<Q", data, games[0][2] + field)[0]
        set_u64(garbled, games[0][2] + field, value & ~square)
    cases.append(("a position its newest frame does not show", garbled))
    garbled = bytearray(data)
    garbled[record + POSITION + 1] ^= 1  # the oldest frame's mover
    cases.append(("frames whose movers do not alternate", garbled))
    for name, garbled in cases:
        assert refused(garbled), name


def random_code(rng, game):
    """Legal, a move of one of the mover's pieces anywhere (illegal, king captures), or any code at all."""
    legal = game.legal_actions()
    roll = rng.random()
    if legal and roll < 0.5:
        return kb.code_from_move(rng.choice(legal))
    sign = 1 if game.turn else -1
    own = [chess.square(f, 7 - r) for r, row in enumerate(game.board) for f, c in enumerate(row) if c * sign > 0]
    if own and roll < 0.9:
        return rng.choice(own) | rng.randrange(64) << 6 | rng.choice([0, 0, 0, 1, 4]) << 12
    return rng.randrange(5 << 12)


@pytest.mark.parametrize("seed", range(4))
def test_every_reached_state_reads_back_exactly(seed):
    rng = random.Random(seed)
    frame = np.linspace(-1, 1, 832, dtype=np.float32).reshape(64, 13)
    sources = [kelvarn.SelfPlayGame(), kelvarn.SelfPlayGame("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"),
               kelvarn.SelfPlayGame("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", [frame] * 3),
               kelvarn.SelfPlayGame(None, [frame])]
    batch = kb.GameBatch.from_games(sources)
    games = [game.clone() for game in sources]
    for step in range(80):
        codes = [random_code(rng, game) for game in games]
        batch.step(codes)
        for game, value in zip(games, codes):
            try:
                game.apply(kb.code_to_uci(value))
            except ValueError:
                pass
        restored = pickle.loads(pickle.dumps(batch))
        assert state(restored) == state(batch), step
        assert restored.observe().tobytes() == batch.observe().tobytes(), step
        if rng.random() < 0.05:
            batch.reset()
            games = [game.clone() for game in sources]
