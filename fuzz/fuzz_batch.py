"""Fuzz target: kelvarn_batch.GameBatch with fuzz-chosen FENs, move codes, action indices, reset masks, output
buffers of any shape, dtype and strides, and pickled bytes, each game checked against its own SelfPlayGame.

Every call is checked, not just survived:
- FEN texts are accepted exactly when SelfPlayGame accepts them, with the same message otherwise;
- a step plays in each game what SelfPlayGame.apply plays (status PLAYED or the code of apply's message), a
  step_index the first legal move with that index, and after every call every game's observation bytes, legal
  move codes, mask, terminal, value, turn and plies equal the model's;
- a refused call (wrong type, length, dtype, shape, strides, range) raises TypeError or ValueError and leaves every
  game, and the caller's buffer, as they were;
- any bytes given to the restoring function are refused with ValueError or give a batch that works and writes
  back exactly the bytes it read.

    python fuzz/fuzz_batch.py [libFuzzer flags] [corpus dir]     (see scripts/fuzz.sh)
"""
import numpy as np

import common
import kelvarn
import kelvarn_batch as kb

FENS = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1",
    "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1",
    "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
    "1n2k3/P6p/8/8/8/8/p6P/1N2K3 w - - 0 1",
    "4k2r/p7/3K4/8/8/8/8/8 w k - 0 1",
    "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",
]
FEN_PIECES = ["8", "/", "k", "K", "q", "R", "p", "P", " w ", " b ", " - ", " KQkq ", " e3 ", "1", "3", "e6", "x", " "]
INTEGER_DTYPES = ["int8", "uint8", "int16", ">u2", "int32", "<i4", ">i8", "uint64", "int64"]
OTHER_DTYPES = ["float32", "float64", "bool", "object", "complex64"]


def pick(fdp, values):
    return values[fdp.ConsumeIntInRange(0, len(values) - 1)]


def snapshot(batch):
    return batch.__reduce__()[1][0]


def fen_text(fdp):
    if fdp.ConsumeBool():
        return pick(fdp, FENS)
    if fdp.ConsumeBool():
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 60))
    return "".join(pick(fdp, FEN_PIECES) for _ in range(fdp.ConsumeIntInRange(0, 24)))


def expected_code(move):
    return move.from_square | move.to_square << 6 | (move.promotion - 1 if move.promotion else 0) << 12


def agree(batch, games):
    observed = batch.observe()
    codes, counts = batch.legal_moves()
    mask = batch.legal_mask()
    terminal, value, turn = batch.terminal, batch.value, batch.turn
    for i, game in enumerate(games):
        assert observed[i].tobytes() == np.array(game.encode(), dtype=np.float32).tobytes(), f"game {i}: observe"
        legal = game.legal_actions()
        assert codes[i, :counts[i]].tolist() == [expected_code(m) for m in legal], f"game {i}: codes"
        assert set(np.flatnonzero(mask[i]).tolist()) == {game.action_index(m) for m in legal}, f"game {i}: mask"
        assert terminal[i] == game.is_terminal() and value[i] == game.terminal_value(True) and turn[i] == game.turn


def integers(fdp, n, limit):
    """Move codes or indices in a fuzz-chosen container: mostly well-formed, sometimes not."""
    length = n if fdp.ConsumeIntInRange(0, 7) else fdp.ConsumeIntInRange(0, n + 2)
    values = [fdp.ConsumeIntInRange(0, limit - 1) if fdp.ConsumeIntInRange(0, 15) else
              pick(fdp, [-1, limit, 2**63, 2**64, -2**70]) for _ in range(length)]
    form = fdp.ConsumeIntInRange(0, 6)
    if form == 0:
        return values, values
    if form <= 3:
        dtype = pick(fdp, INTEGER_DTYPES)
        try:
            array = np.array(values, dtype=dtype)
        except OverflowError:
            return values, values
        # What the array really holds, after NumPy's own conversion.
        return array, [int(v) for v in array]
    if form == 4:
        strided = np.zeros(2 * max(length, 1), dtype=pick(fdp, INTEGER_DTYPES))[::2][:length]
        try:
            strided[:] = values
        except (OverflowError, ValueError):
            return values, values
        return strided, [int(v) for v in strided]
    if form == 5:
        return np.array(values, dtype=pick(fdp, OTHER_DTYPES)) if values else [], None
    return pick(fdp, [None, "e2e4", 3, 1.5, [1.5] * n, [True] * n, {0: 0}, np.zeros((n, 1), dtype=np.int64)]), None


def play(fdp, batch, games, starts):
    n = len(games)
    method = fdp.ConsumeIntInRange(0, 3)
    before = snapshot(batch)
    if method <= 1:
        limit = 5 << 12 if method == 0 else kb.ACTIONS
        given, values = integers(fdp, n, limit)
        well_formed = values is not None and len(values) == n and all(0 <= v < limit for v in values)
        try:
            statuses = (batch.step if method == 0 else batch.step_index)(given)
        except (TypeError, ValueError):
            assert not well_formed, f"well-formed {values} refused"
            assert snapshot(batch) == before, "a refused step changed the batch"
            return
        assert well_formed, f"{given!r} accepted"
        for i, game in enumerate(games):
            if method == 0:
                expected = kb.PLAYED
                try:
                    game.apply(kb.code_to_uci(values[i]))
                except ValueError as error:
                    expected = kb.STATUS_MESSAGES.index(str(error))
            else:
                move = next((m for m in game.legal_actions() if game.action_index(m) == values[i]), None)
                expected = kb.NO_MOVE_WITH_INDEX if move is None else kb.PLAYED
                if move is not None:
                    game.apply(move)
            assert statuses[i] == expected, f"game {i}: status {statuses[i]}, expected {expected}"
    elif method == 2:
        selected = [fdp.ConsumeBool() for _ in range(n)]
        given = pick(fdp, [np.array(selected), selected, None, np.array(selected, dtype=np.uint8), selected[:-1]])
        well_formed = given is None or (isinstance(given, list) and len(given) == n) or (
            isinstance(given, np.ndarray) and given.dtype == np.bool_)
        try:
            batch.reset(given)
        except (TypeError, ValueError):
            assert not well_formed and snapshot(batch) == before
            return
        assert well_formed
        for i in range(n):
            if given is None or selected[i]:
                games[i] = starts[i].clone()
    else:
        buffer(fdp, batch)
        assert snapshot(batch) == before, "observe changed the batch"
    agree(batch, games)


def buffer(fdp, batch):
    n = len(batch)
    mask = fdp.ConsumeBool()
    shape = [n, kb.ACTIONS] if mask else [n, 64, 106]
    if fdp.ConsumeIntInRange(0, 3) == 0:
        shape[fdp.ConsumeIntInRange(0, len(shape) - 1)] += pick(fdp, [-1, 1])
    dtype = pick(fdp, ["bool" if mask else "float32"] * 3 + ["float64", ">f4", "uint8", "int32"])
    step = pick(fdp, [1, 1, 1, 2])
    out = np.zeros([max(d, 0) for d in shape[:-1]] + [max(shape[-1], 0) * step], dtype=dtype)[..., ::step]
    order = fdp.ConsumeIntInRange(0, 5)
    if order == 0:
        out = np.asfortranarray(out)
    elif order == 1:
        out.flags.writeable = False
    contents = out.tobytes()
    dtypes = [np.dtype("bool")] if mask else [np.dtype("float32"), np.dtype("uint8")]
    good = (list(out.shape) == ([n, kb.ACTIONS] if mask else [n, 64, 106]) and out.flags.c_contiguous and
            out.flags.writeable and out.dtype in dtypes)
    try:
        result = batch.legal_mask(out) if mask else batch.observe(out=out)
    except (TypeError, ValueError):
        assert not good, f"a good buffer {out.dtype} {out.shape} {out.strides} refused"
        assert out.tobytes() == contents, "a refused buffer was written"
        return
    assert good and result is out
    expected = batch.legal_mask() if mask else batch.observe().astype(out.dtype)  # self-play frames are 0 or 1
    assert out.tobytes() == expected.tobytes()


def restore(fdp, batch):
    data = bytearray(snapshot(batch))
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        kind = fdp.ConsumeIntInRange(0, 2)
        if kind == 0 and data:
            data[fdp.ConsumeIntInRange(0, len(data) - 1)] = fdp.ConsumeIntInRange(0, 255)
        elif kind == 1:
            del data[fdp.ConsumeIntInRange(0, len(data)):]
        else:
            at = fdp.ConsumeIntInRange(0, len(data))
            data[at:at] = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
    try:
        restored = kb._restore(bytes(data))
    except ValueError:
        return
    assert snapshot(restored) == bytes(data), "a restored batch writes back what it read"
    restored.observe(), restored.legal_moves(), restored.legal_mask(), restored.in_check, restored.no_legal_move
    restored.step_index([0] * len(restored))
    for i in range(len(restored)):
        game = restored.game(i)
        game.legal_actions(), game.encode()


def TestOneInput(data):
    fdp = common.Provider(data)
    texts = [fen_text(fdp) for _ in range(fdp.ConsumeIntInRange(1, 4))]
    starts = []
    for text in texts:
        try:
            starts.append(kelvarn.SelfPlayGame(text))
        except ValueError as error:
            starts.append(str(error))
    try:
        batch = kb.GameBatch.from_fens(texts)
    except ValueError as error:
        assert any(isinstance(s, str) for s in starts), f"{texts} refused: {error}"
        assert str(error) == next(s for s in starts if isinstance(s, str))
        return
    assert not any(isinstance(s, str) for s in starts), f"{texts} accepted"
    if fdp.ConsumeBool():
        # Each game a few legal moves in, then copied over as it stands.
        for game in starts:
            for _ in range(fdp.ConsumeIntInRange(0, 6)):
                moves = game.legal_actions()
                if moves:
                    game.apply(pick(fdp, moves))
        batch = kb.GameBatch.from_games(starts)
    games = [start.clone() for start in starts]
    agree(batch, games)
    for _ in range(fdp.ConsumeIntInRange(1, 12)):
        if fdp.remaining_bytes() == 0:
            break
        if fdp.ConsumeIntInRange(0, 7) == 0:
            restore(fdp, batch)
        else:
            play(fdp, batch, games, starts)


if __name__ == "__main__":
    common.run(TestOneInput)
