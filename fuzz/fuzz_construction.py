"""Fuzz target: SelfPlayGame(board, history_tensors) with FEN text, objects with `fen`, and history entries of
any shape and value built from the fuzz input.

Besides "no crash" (ASan and UBSan watch the module), every call is checked against the rules of construction:
- the exception, if any, is one the module documents, with one of its fixed messages, or one that fuzz code raised
  where the module must pass it on;
- for the history, a model of the reading (nested 64 x 13, flat 832, or through tolist()) predicts the outcome
  exactly: which message, or which frames the game then encodes, value by value as float32;
- a game that was made reads consistently (board, turn, castling, the encoded rows), and its clone reads the same.

    python fuzz/fuzz_construction.py [libFuzzer flags] [corpus dir]     (see scripts/fuzz.sh)
"""
import math

import common
from common import Game, Raised, Swallowed
from support import messages
from support.models import SQUARES
from support.snapshot import snapshot
from support.views import START_FEN, frame_bytes

FENS = [
    START_FEN,
    "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1",
    "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
    "rnbqkbnr/pppp1ppp/8/8/4pP2/8/PPPPP1PP/RNBQKBNR b KQkq f3 0 3",
    "8/P6k/8/8/8/8/p6K/8 w - - 0 1",
    "k7/8/8/8/8/8/8/7K b - - 12 80",
]
PIECES = "pnbrqkPNBRQK"


def pick(fdp, values):
    return values[fdp.ConsumeIntInRange(0, len(values) - 1)]


# ---- FEN text ---------------------------------------------------------------------------------------------------


def fen_text(fdp):
    kind = fdp.ConsumeIntInRange(0, 3)
    if kind == 0:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 100))
    if kind == 1:
        # a known position with one field replaced or cut
        fields = pick(fdp, FENS).split(" ")
        i = fdp.ConsumeIntInRange(0, len(fields))
        if i < len(fields):
            fields[i] = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 12))
        keep = fdp.ConsumeIntInRange(0, len(fields))
        return " ".join(fields[:keep] if fdp.ConsumeBool() else fields)
    # a placement from pieces, digits and slashes, then the other fields from their alphabets
    placement = "".join(pick(fdp, PIECES + "12345678/" + "/" * 4) for _ in range(fdp.ConsumeIntInRange(0, 80)))
    if kind == 3:
        ranks = []
        for _ in range(8):
            rank = ""
            while len(rank) < 8:
                rank += pick(fdp, PIECES + "1" * 12)
            ranks.append(rank)
        placement = "/".join(ranks)
    side = pick(fdp, ["w", "b", "W", "B", "white", "", "-"])
    castling = "".join(pick(fdp, "KQkq-") for _ in range(fdp.ConsumeIntInRange(0, 5)))
    passant = pick(fdp, ["-", "e3", "d6", "a3", "h6", "e4", "z9", "", "c6"] + SQUARES[16:24])
    rest = pick(fdp, ["", " 0 1", " 12 80", " x y z"])
    return f"{placement} {side} {castling or '-'} {passant}{rest}"


def fen_board(fdp):
    """The board argument: None, FEN text, an object with `fen`, or something that is neither."""
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return None
    if kind <= 4:
        return fen_text(fdp)
    text = fen_text(fdp)
    if kind == 5:
        return type("WithFenText", (), {"fen": text})()
    if kind == 6:
        return type("WithFenMethod", (), {"fen": lambda self: text})()
    if kind == 7:
        result = pick(fdp, [42, None, b"8/8", ["x"], text.encode("utf-8", "surrogatepass")])
        return type("FenGivesNotStr", (), {"fen": lambda self: result})()
    if kind == 8:
        def fen(self):
            raise Raised("fen() failed")
        return type("FenRaises", (), {"fen": fen})()
    return pick(fdp, [42, 1.5, [], (), b"fen", object(), type("FenProperty", (), {
        "fen": property(lambda self: (_ for _ in ()).throw(Swallowed("fen lookup failed")))})()])


# ---- history entries, each with its expected reading --------------------------------------------------------------
#
# Every builder returns (object, model).  A model is ("seq", [item models]) for something read as a sequence whose
# iteration succeeds, ("broken",) for a sequence whose iteration fails, ("num", float) for a number, ("tolist",
# outcome) for an object with a callable tolist, and ("other",) for anything else.


class LyingSequence:
    """A sequence whose __len__ is only a hint, and may be wrong."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class BrokenSequence(LyingSequence):
    """A sequence whose iteration fails part way."""

    def __getitem__(self, i):
        if i >= len(self.items):
            raise Swallowed("iteration failed")
        return self.items[i]


class IterableOnly:
    """Iterable, but not a sequence."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatRaises:
    def __float__(self):
        raise Swallowed("__float__ failed")


class WithToList:
    def __init__(self, result):
        self.result = result

    def tolist(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


SPECIAL_FLOATS = [0.0, -0.0, 1.0, 0.1, math.inf, -math.inf, math.nan, 1e40, -1e40, 3.4028235e38, 3.4028236e38,
                  3.4028235677973366e38, 1e-46, 5e-324, 2.0 ** 128]


def number(fdp):
    kind = fdp.ConsumeIntInRange(0, 11)
    if kind <= 2:
        value = fdp.ConsumeRegularFloat() if kind == 0 else pick(fdp, SPECIAL_FLOATS)
        return value, ("num", value)
    if kind == 3:
        value = fdp.ConsumeIntInRange(-3, 3)
        return value, ("num", float(value))
    if kind == 4:
        value = fdp.ConsumeBool()
        return value, ("num", float(value))
    if kind == 5:
        value = fdp.ConsumeInt(4) * (10 ** fdp.ConsumeIntInRange(0, 400))
        try:
            return value, ("num", float(value))
        except OverflowError:
            return value, ("other",)
    if kind == 6:
        value = pick(fdp, SPECIAL_FLOATS)
        return FloatLike(value), ("num", value)
    if kind == 7:
        value = fdp.ConsumeIntInRange(-1000, 1000)
        return IndexLike(value), ("num", float(value))
    if kind == 8:
        return FloatRaises(), ("other",)
    if kind == 9:
        return FloatLike("not a float"), ("other",)
    # not numbers; the empty list and bytes are sequences, so a row or an entry made of them still reads
    return pick(fdp, [("1.0", ("other",)), (None, ("other",)), (b"", ("seq", [])), ([], ("seq", [])),
                                (object(), ("other",))])


def container(fdp, items, models):
    """Wraps built items in a container of a fuzz-chosen kind."""
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind <= 2:
        return list(items), ("seq", models)
    if kind == 3:
        return tuple(items), ("seq", models)
    if kind == 4:
        return LyingSequence(list(items), fdp.ConsumeIntInRange(0, 1 << 40)), ("seq", models)
    if kind == 5:
        cut = fdp.ConsumeIntInRange(0, len(items))
        return BrokenSequence(list(items[:cut]), len(items)), ("broken",)
    if kind == 6:
        return IterableOnly(list(items)), ("other",)
    # bytes: a sequence of small ints, whatever the items were
    data = fdp.ConsumeBytes(len(items))
    return data, ("seq", [("num", float(b)) for b in data])


def sized(fdp, usual):
    """A length: mostly the usual one, often one off, sometimes anything."""
    choice = fdp.ConsumeIntInRange(0, 8)
    if choice <= 2:
        return usual
    if choice <= 6:
        return max(0, usual + (-2, -1, 1, 2)[choice - 3])
    return fdp.ConsumeIntInRange(0, usual + 4) if choice == 7 else fdp.ConsumeIntInRange(0, 2)


def row(fdp, length):
    """A sequence of `length` values: one value repeated, a count 0, 1, 2, ..., or each value its own; then a few
    values replaced at fuzz-chosen places (which may make it unreadable)."""
    mode = fdp.ConsumeIntInRange(0, 2)
    if mode == 0 or (mode == 2 and length > 16):
        value, model = number(fdp)
        items, models = [value] * length, [model] * length
    elif mode == 1:
        items = list(range(length))
        models = [("num", float(v)) for v in items]
    else:
        built = [number(fdp) for _ in range(length)]
        items, models = [b[0] for b in built], [b[1] for b in built]
    for _ in range(fdp.ConsumeIntInRange(0, 3) if length else 0):
        i = fdp.ConsumeIntInRange(0, length - 1)
        items[i], models[i] = number(fdp) if fdp.ConsumeBool() else (pick(fdp, ["x", None]), ("other",))
    return container(fdp, items, models)


def entry(fdp, depth=0):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind <= 2:  # nested
        rows = [row(fdp, sized(fdp, 13)) for _ in range(sized(fdp, 64))]
        return container(fdp, [r[0] for r in rows], [r[1] for r in rows])
    if kind <= 4:  # flat
        return row(fdp, sized(fdp, 832))
    if kind == 5 and depth < 2:
        inner, model = entry(fdp, depth + 1)
        return WithToList(inner), ("tolist", ("value", model))
    if kind == 6:
        return WithToList(Raised("tolist() failed")), ("tolist", ("raises",))
    return pick(fdp, [5, "e", "", None, {}, type("NotCallable", (), {"tolist": 3})(),
                                type("ToListProperty", (), {"tolist": property(
                                    lambda self: (_ for _ in ()).throw(Swallowed("tolist lookup failed")))})()]), ("other",)


def read_numbers(model):
    """The values of a sequence of numbers, or None when it does not read as one."""
    if model[0] != "seq" or not all(m[0] == "num" for m in model[1]):
        return None
    return [m[1] for m in model[1]]


def read_direct(model):
    """("frame", values), ("error", message), or None when the entry reads in neither form."""
    if model[0] == "seq":
        rows = [read_numbers(m) for m in model[1]]
        if all(r is not None for r in rows):
            if len(rows) != 64:
                return "error", messages.ROWS
            if any(len(r) != 13 for r in rows):
                return "error", messages.COLUMNS
            return "frame", [v for r in rows for v in r]
        values = read_numbers(model)
        if values is not None:
            if len(values) != 832:
                return "error", messages.LENGTH
            return "frame", values
    return None


def read_entry(model):
    direct = read_direct(model)
    if direct is not None:
        return direct
    if model[0] == "tolist":
        if model[1][0] == "raises":
            return "raised", None
        converted = read_direct(model[1][1])
        if converted is not None:
            return converted
    return "error", messages.SHAPE


def history(fdp):
    """(history_tensors, expected): expected is ("frames", [...]) or ("error", message) or ("raised",) or
    ("type",)."""
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return None, ("frames", [])
    if kind == 1:
        return pick(fdp, [5, 1.5, object()]), ("type",)
    if kind == 2:
        text = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 3))
        return text, ("error", messages.SHAPE) if text else ("frames", [])
    count = fdp.ConsumeIntInRange(0, 11)
    built = [entry(fdp) for _ in range(count)]
    entries = [b[0] for b in built]
    expected = ("frames", [])
    frames = []
    for _, model in built:
        outcome, value = read_entry(model)
        if outcome == "frame":
            frames.append(value)
            continue
        expected = ("error", value) if outcome == "error" else ("raised",)
        break
    else:
        expected = ("frames", frames[-8:])
    style = fdp.ConsumeIntInRange(0, 3)
    if style == 0:
        return tuple(entries), expected
    if style == 1:
        return (e for e in entries), expected
    if style == 2 and expected[0] != "raised" and expected[0] != "error":
        # the iterable itself fails after its entries: that exception comes out unchanged
        def failing():
            yield from entries
            raise Raised("history iteration failed")
        return failing(), ("raised",)
    return entries, expected


# ---- the target ---------------------------------------------------------------------------------------------------


def check_game(game, expected_frames):
    seen = snapshot(game)
    kings = [sum(v == k for r in seen.board for v in r) for k in (6, -6)]
    assert kings == [1, 1], f"a FEN game starts with one king a side: {seen.board}"
    assert not seen.terminal
    if expected_frames:
        padded = [expected_frames[0]] * (8 - len(expected_frames)) + expected_frames
        for r in range(64):
            got = seen.rows[r * 848: r * 848 + 832]
            want = b"".join(frame_bytes(frame[13 * r: 13 * r + 13]) for frame in padded)
            assert got == want, f"row {r} of the imported frames differs"
    assert snapshot(game.clone()) == seen, "a clone reads like its source"


def outcome(call):
    """The game a call made, or the exception it raised (checked against the documented kinds)."""
    try:
        return call(), None
    except Exception as exc:  # noqa: BLE001 - every exception is checked
        common.check_exception(exc, messages.CONSTRUCTION)
        return None, exc


def TestOneInput(data):
    fdp = common.Provider(data)
    board = fen_board(fdp)
    tensors, expected = history(fdp)
    keywords = fdp.ConsumeBool()
    # The board is read before the history, so the board alone tells whether it is the board that fails.
    _, board_error = outcome(lambda: Game(board))
    game, error = outcome(lambda: Game(board=board, history_tensors=tensors) if keywords else Game(board, tensors))
    if board_error is not None:
        assert type(error) is type(board_error) and str(error) == str(board_error), \
            f"a bad board gives {board_error!r} whatever the history, not {error!r}"
        return
    if expected[0] == "frames":
        assert error is None, f"the history reads as {len(expected[1])} frames, yet construction failed: {error!r}"
        check_game(game, expected[1])
    elif expected[0] == "error":
        assert type(error) is ValueError and str(error) == expected[1], f"expected {expected[1]!r}, got {error!r}"
    elif expected[0] == "raised":
        assert isinstance(error, Raised), f"expected the fuzz object's exception, got {error!r}"
    else:
        assert type(error) is TypeError, f"a history that is not iterable gives TypeError, got {error!r}"


if __name__ == "__main__":
    common.run(TestOneInput)
