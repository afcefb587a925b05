"""Starting a game from frames supplied by the caller (the history_tensors argument)."""
import array
import decimal
import fractions
import math
import sys

import pytest

from kelvarn import SelfPlayGame
from support import messages
from support.stand_ins import StandInTorch
from support.views import START_FEN, f32, frame_of, start_frame


def frame(k=0):
    """A 64 x 13 nested list of values that tell frames, rows and planes apart; all exact in float32."""
    return [[float(k * 1000 + r * 13 + c) for c in range(13)] for r in range(64)]


def flat(nested):
    return [value for row in nested for value in row]


def nested_of(values):
    return [list(values[r * 13: r * 13 + 13]) for r in range(64)]


def frames(rows_):
    return [frame_of(rows_, j) for j in range(8)]


def padded(held):
    """The eight frames the encoding shows for a history holding `held`, oldest first."""
    return [held[0]] * (8 - len(held)) + list(held)


# --- helper objects ---------------------------------------------------------------------------------------------


class WithTolist:
    def __init__(self, result):
        self.result = result
        self.calls = 0

    def tolist(self):
        self.calls += 1
        return self.result


class TolistRaises:
    def __init__(self, exc):
        self.exc = exc

    def tolist(self):
        raise self.exc


class TolistNotCallable:
    tolist = [[0.0] * 13] * 64


class TolistPropertyRaises:
    @property
    def tolist(self):
        raise RuntimeError("the lookup itself fails")


class Seq:
    """A sequence that is neither a list nor a tuple; its length is a wrong hint on purpose."""

    def __init__(self, items, hint=3):
        self.items = list(items)
        self.hint = hint

    def __len__(self):
        return self.hint

    def __getitem__(self, i):
        return self.items[i]


class SeqRaises:
    """A sequence whose iteration fails part way through."""

    def __init__(self, items, fail_at):
        self.items = list(items)
        self.fail_at = fail_at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.fail_at:
            raise RuntimeError("iteration of the entry fails")
        return self.items[i]


class AsFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class AsIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Text(str):
    pass


class Fresh:
    """Stands in a table for an entry that can be read only once; each test makes its own."""

    def __init__(self, make):
        self.make = make


def fresh(entry):
    return entry.make() if isinstance(entry, Fresh) else entry


# --- accepted forms ---------------------------------------------------------------------------------------------

INTS = [[r * 13 + c for c in range(13)] for r in range(64)]
BOOLS = [[(r + c) % 3 == 0 for c in range(13)] for r in range(64)]
BOOLS_AS_FLOATS = [[1.0 if value else 0.0 for value in row] for row in BOOLS]
THIRDS = [[(r * 13 + c) / 3 for c in range(13)] for r in range(64)]
THIRDS_F32 = [[f32(value) for value in row] for row in THIRDS]
BYTES_VALUES = [float(i % 256) for i in range(832)]

ACCEPTED = [
    ("nested lists", frame(1), frame(1)),
    ("nested tuples", tuple(tuple(row) for row in frame(2)), frame(2)),
    ("list of tuples", [tuple(row) for row in frame(3)], frame(3)),
    ("tuple of lists", tuple(frame(4)), frame(4)),
    ("flat list", flat(frame(5)), frame(5)),
    ("flat tuple", tuple(flat(frame(6))), frame(6)),
    ("nested ints", INTS, frame(0)),
    ("flat ints", flat(INTS), frame(0)),
    ("nested bools", BOOLS, BOOLS_AS_FLOATS),
    ("flat bools", flat(BOOLS), BOOLS_AS_FLOATS),
    ("mixed ints, bools and floats", [[True, 2, 3.5] + [0] * 10] * 64, [[1.0, 2.0, 3.5] + [0.0] * 10] * 64),
    ("thirds rounded to float32", THIRDS, THIRDS_F32),
    ("flat thirds rounded to float32", flat(THIRDS), THIRDS_F32),
    ("flat range", range(832), frame(0)),
    ("nested ranges", [range(r * 13, r * 13 + 13) for r in range(64)], frame(0)),
    ("flat bytes", bytes(i % 256 for i in range(832)), nested_of(BYTES_VALUES)),
    ("flat array of doubles", array.array("d", flat(frame(7))), frame(7)),
    ("flat array of floats", array.array("f", flat(THIRDS)), THIRDS_F32),
    ("nested arrays", [array.array("d", row) for row in frame(8)], frame(8)),
    ("sequence with a wrong length hint", Seq(flat(frame(9))), frame(9)),
    ("nested sequences with wrong hints", Seq([Seq(row, hint=0) for row in frame(10)], hint=100), frame(10)),
    ("objects with __float__", [[AsFloat(r + c / 4) for c in range(13)] for r in range(64)],
     [[r + c / 4 for c in range(13)] for r in range(64)]),
    ("objects with __index__", [AsIndex(i) for i in range(832)], frame(0)),
    ("fractions and decimals", [fractions.Fraction(1, 3), decimal.Decimal("0.1")] * 416,
     nested_of([f32(1 / 3), f32(0.1)] * 416)),
    ("tolist giving nested lists", WithTolist(frame(11)), frame(11)),
    ("tolist giving nested tuples", WithTolist(tuple(tuple(row) for row in frame(12))), frame(12)),
    ("tolist giving a flat list", WithTolist(flat(frame(13))), frame(13)),
    ("tolist giving ints", WithTolist(INTS), frame(0)),
]


@pytest.mark.parametrize("entry, expected", [pytest.param(*case[1:], id=case[0]) for case in ACCEPTED])
def test_entry_forms_accepted(entry, expected, rows):
    game = SelfPlayGame(None, [entry])
    encoded = rows(game)
    assert frames(encoded) == [expected] * 8
    assert game.turn is True
    assert game.board == SelfPlayGame().board


def test_tolist_is_called_once_without_arguments(rows):
    entry = WithTolist(frame(1))
    game = SelfPlayGame(history_tensors=[entry])
    assert entry.calls == 1
    assert frames(rows(game)) == [frame(1)] * 8


@pytest.mark.parametrize(
    "container",
    [
        pytest.param(list, id="list"),
        pytest.param(tuple, id="tuple"),
        pytest.param(iter, id="iterator"),
        pytest.param(lambda items: (item for item in items), id="generator"),
        pytest.param(lambda items: Seq(items, hint=0), id="sequence with a wrong length hint"),
        pytest.param(lambda items: dict.fromkeys(map(tuple, map(flat, items))), id="dict keys, flat tuples"),
    ],
)
def test_history_containers(container, rows):
    held = [frame(k) for k in range(5)]
    game = SelfPlayGame(None, container(held))
    assert frames(rows(game)) == padded(held)


def test_entries_of_different_forms_in_one_history(rows):
    entries = [frame(0), flat(frame(1)), WithTolist(frame(2)), tuple(map(tuple, frame(3))), WithTolist(flat(frame(4)))]
    game = SelfPlayGame(None, entries)
    assert frames(rows(game)) == padded([frame(k) for k in range(5)])


def test_same_entry_object_twice(rows):
    entry = frame(1)
    game = SelfPlayGame(None, [frame(0), entry, entry])
    assert frames(rows(game)) == padded([frame(0), frame(1), frame(1)])


def test_entries_are_copied(rows):
    entry = frame(1)
    game = SelfPlayGame(None, [entry])
    entry[0][0] = 999.0
    assert frames(rows(game)) == [frame(1)] * 8


def test_values_are_not_checked_against_the_position(rows):
    # Frames that no position could produce are kept as given.
    odd = [[-1.5, 7.0, 1e30] + [0.5] * 10 for _ in range(64)]
    game = SelfPlayGame("4k3/8/8/8/8/8/8/4K3 b - - 0 1", [odd])
    assert frames(rows(game)) == [[[f32(v) for v in row] for row in odd]] * 8
    assert game.turn is False


# --- how many frames remain -------------------------------------------------------------------------------------


@pytest.mark.parametrize("count", [1, 2, 5, 7, 8])
def test_frames_kept_as_given(count, rows):
    held = [frame(k) for k in range(count)]
    game = SelfPlayGame(None, held)
    # No frame of the current position is added after imported ones.
    assert frames(rows(game)) == padded(held)


@pytest.mark.parametrize("count", [9, 10, 20])
def test_more_than_eight_frames_keep_the_last_eight(count, rows):
    held = [frame(k) for k in range(count)]
    game = SelfPlayGame(None, held)
    assert frames(rows(game)) == held[-8:]


def test_generator_of_ten_frames_keeps_the_last_eight(rows):
    game = SelfPlayGame(None, (frame(k) for k in range(10)))
    assert frames(rows(game)) == [frame(k) for k in range(2, 10)]


@pytest.mark.parametrize("count", [1, 5, 7])
def test_first_apply_appends_one_frame(count, rows):
    held = [frame(k) for k in range(count)]
    game = SelfPlayGame(None, held)
    game.apply("e2e4")
    assert frames(rows(game)) == padded(held + [start_frame()])


def test_apply_after_eight_frames_drops_the_oldest(rows):
    held = [frame(k) for k in range(8)]
    game = SelfPlayGame(None, held)
    game.apply("e2e4")
    assert frames(rows(game)) == held[1:] + [start_frame()]
    game.apply("e7e5")
    assert frames(rows(game))[:6] == held[2:]


def test_apply_after_ten_frames(rows):
    held = [frame(k) for k in range(10)]
    game = SelfPlayGame(None, held)
    game.apply("e2e4")
    assert frames(rows(game)) == held[3:] + [start_frame()]


def test_castling_columns_come_from_the_position(rows):
    held = [frame(k) for k in range(3)]
    game = SelfPlayGame("r3k2r/8/8/8/8/8/8/R3K2R b Kq - 0 1", held)
    encoded = rows(game)
    assert frames(encoded) == padded(held)
    assert [row[104:106] for row in encoded] == [[0.0, 0.0], [1.0, 1.0]] + [[0.0, 0.0]] * 62


def test_encoding_twice_adds_no_frame(rows):
    held = [frame(k) for k in range(4)]
    game = SelfPlayGame(None, held)
    assert rows(game) == rows(game)
    assert frames(rows(game)) == padded(held)


@pytest.mark.parametrize(
    "history",
    [
        pytest.param([], id="empty list"),
        pytest.param((), id="empty tuple"),
        pytest.param(iter([]), id="empty iterator"),
        pytest.param(range(0), id="empty range"),
        pytest.param({}, id="empty dict"),
        pytest.param("", id="empty string"),
        pytest.param(Seq([], hint=5), id="empty sequence with a wrong hint"),
    ],
)
def test_empty_history_adds_the_frame_of_the_position(history, rows):
    game = SelfPlayGame(None, history)
    assert rows(game) == rows(SelfPlayGame())
    assert frames(rows(game)) == [start_frame()] * 8


def test_exhausted_generator_adds_the_frame_of_the_position(rows):
    gen = (frame(k) for k in range(3))
    list(gen)
    game = SelfPlayGame(START_FEN, gen)
    assert frames(rows(game)) == [start_frame()] * 8


def test_empty_history_with_black_to_move(rows):
    fen = "4k3/8/8/4p3/4P3/8/8/4K3 b - - 0 1"
    assert rows(SelfPlayGame(fen, [])) == rows(SelfPlayGame(fen))


# --- refused entries --------------------------------------------------------------------------------------------


def rows_of(count, width=13):
    return [[0.0] * width for _ in range(count)]


def with_row(width, at=10):
    result = rows_of(64)
    result[at] = [0.0] * width
    return result


REFUSED = [
    # length
    ("flat list of 800", [0.0] * 800, messages.LENGTH),
    ("flat list of 833", [0.0] * 833, messages.LENGTH),
    ("flat list of one", [1.0], messages.LENGTH),
    ("flat list of 13", [0.0] * 13, messages.LENGTH),
    ("flat tuple of 831", (0,) * 831, messages.LENGTH),
    ("flat range of 64", range(64), messages.LENGTH),
    ("flat bytes of 100", bytes(100), messages.LENGTH),
    ("tolist giving 800 values", WithTolist([0.0] * 800), messages.LENGTH),
    # rows
    ("empty list", [], messages.ROWS),
    ("empty tuple", (), messages.ROWS),
    ("63 rows", rows_of(63), messages.ROWS),
    ("65 rows", rows_of(65), messages.ROWS),
    ("one row", rows_of(1), messages.ROWS),
    ("one empty row", [[]], messages.ROWS),
    ("8 rows of 832", rows_of(8, 832), messages.ROWS),
    ("13 rows of 64", rows_of(13, 64), messages.ROWS),
    ("63 rows, some short", rows_of(62) + [[0.0]], messages.ROWS),
    ("tolist giving 63 rows", WithTolist(rows_of(63)), messages.ROWS),
    ("tolist giving an empty list", WithTolist([]), messages.ROWS),
    ("tolist giving 8 rows of 832", WithTolist(rows_of(8, 832)), messages.ROWS),
    # columns
    ("one row of 12", with_row(12), messages.COLUMNS),
    ("one row of 14", with_row(14), messages.COLUMNS),
    ("last row of 12", with_row(12, at=63), messages.COLUMNS),
    ("first row empty", with_row(0, at=0), messages.COLUMNS),
    ("all rows of 12", rows_of(64, 12), messages.COLUMNS),
    ("64 empty rows", rows_of(64, 0), messages.COLUMNS),
    ("tolist giving a row of 12", WithTolist(with_row(12)), messages.COLUMNS),
    # neither form
    ("string", "x" * 832, messages.SHAPE),
    ("empty string", "", messages.SHAPE),
    ("str subclass", Text("0" * 832), messages.SHAPE),
    ("int", 5, messages.SHAPE),
    ("float", 1.0, messages.SHAPE),
    ("None", None, messages.SHAPE),
    ("dict", {i: 0.0 for i in range(832)}, messages.SHAPE),
    ("set", set(range(832)), messages.SHAPE),
    ("generator of 832 values", Fresh(lambda: (0.0 for _ in range(832))), messages.SHAPE),
    ("iterator of 832 values", Fresh(lambda: iter([0.0] * 832)), messages.SHAPE),
    ("object", object(), messages.SHAPE),
    ("nested with a string value", [[0.0] * 12 + ["1"]] + rows_of(63), messages.SHAPE),
    ("nested with a None value", rows_of(63) + [[0.0] * 12 + [None]], messages.SHAPE),
    ("nested with a complex value", [[0.0] * 12 + [1j]] + rows_of(63), messages.SHAPE),
    ("nested with an int too large for a float", [[0.0] * 12 + [10**400]] + rows_of(63), messages.SHAPE),
    ("rows that are strings", ["abcdefghijklm"] * 64, messages.SHAPE),
    ("one row a string", rows_of(63) + ["abcdefghijklm"], messages.SHAPE),
    ("one row a dict", rows_of(63) + [dict.fromkeys(range(13), 0.0)], messages.SHAPE),
    ("rows mixed with numbers", rows_of(32) + [0.0] * 32, messages.SHAPE),
    ("values nested one level deeper", [[[0.0]] * 13] * 64, messages.SHAPE),
    ("flat with a string value", [0.0] * 831 + ["0"], messages.SHAPE),
    ("flat with a None value", [None] + [0.0] * 831, messages.SHAPE),
    ("flat with a bytes value", [0.0] * 831 + [b"0"], messages.SHAPE),
    ("iteration of the entry fails", SeqRaises([0.0] * 832, fail_at=400), messages.SHAPE),
    ("iteration of a row fails", rows_of(63) + [SeqRaises([0.0] * 13, fail_at=5)], messages.SHAPE),
    ("tolist not callable", TolistNotCallable(), messages.SHAPE),
    ("tolist lookup raises", TolistPropertyRaises(), messages.SHAPE),
    ("tolist giving None", WithTolist(None), messages.SHAPE),
    ("tolist giving a string", WithTolist("0" * 832), messages.SHAPE),
    ("tolist giving an int", WithTolist(832), messages.SHAPE),
    ("tolist giving an object with tolist", WithTolist(WithTolist(frame(0))), messages.SHAPE),
    ("tolist giving values nested deeper", WithTolist([[[0.0]] * 13] * 64), messages.SHAPE),
    ("tolist giving a string value", WithTolist([0.0] * 831 + ["0"]), messages.SHAPE),
]


@pytest.mark.parametrize("entry, message", [pytest.param(*case[1:], id=case[0]) for case in REFUSED])
def test_entry_refused(entry, message):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(None, [fresh(entry)])
    messages.assert_own_error(excinfo.value, message)


@pytest.mark.parametrize("entry, message", [pytest.param(*case[1:], id=case[0]) for case in REFUSED[::6]])
def test_entry_refused_among_valid_ones(entry, message):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(START_FEN, [frame(0), frame(1), fresh(entry), frame(3)])
    messages.assert_own_error(excinfo.value, message)


def test_string_history_is_read_character_by_character():
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(None, "abc")
    messages.assert_own_error(excinfo.value, messages.SHAPE)


@pytest.mark.parametrize("bad_at", [0, 1, 5, 9])
def test_invalid_frame_fails_even_when_it_would_be_dropped(bad_at):
    held = [frame(k) for k in range(10)]
    held[bad_at] = rows_of(63)
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(None, held)
    messages.assert_own_error(excinfo.value, messages.ROWS)


def test_later_entries_are_not_read_after_a_failure():
    pulled = []

    def entries():
        for k in range(10):
            pulled.append(k)
            yield rows_of(63) if k == 1 else frame(k)

    with pytest.raises(ValueError):
        SelfPlayGame(None, entries())
    assert pulled == [0, 1]


def test_first_failure_decides_the_message():
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(None, [frame(0), [0.0] * 800, rows_of(63), "x"])
    messages.assert_own_error(excinfo.value, messages.LENGTH)


@pytest.mark.parametrize(
    "history",
    [pytest.param(5, id="int"), pytest.param(5.0, id="float"), pytest.param(True, id="bool"),
     pytest.param(object(), id="object"), pytest.param(WithTolist(frame(0)), id="a lone entry with tolist")],
)
def test_history_not_iterable(history):
    with pytest.raises(TypeError):
        SelfPlayGame(None, history)


# --- exceptions from the caller's objects pass through ----------------------------------------------------------


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    "exc",
    [pytest.param(Boom("tolist failed"), id="own exception"),
     pytest.param(ValueError("a ValueError of the caller"), id="ValueError"),
     pytest.param(TypeError("a TypeError of the caller"), id="TypeError"),
     pytest.param(AttributeError("raised inside tolist"), id="AttributeError")],
)
def test_tolist_exception_passes_through(exc):
    with pytest.raises(type(exc)) as excinfo:
        SelfPlayGame(None, [frame(0), TolistRaises(exc), frame(2)])
    assert excinfo.value is exc
    assert excinfo.value.__cause__ is None


def test_generator_exception_passes_through():
    exc = Boom("iteration failed")

    def entries():
        yield frame(0)
        raise exc

    with pytest.raises(Boom) as excinfo:
        SelfPlayGame(None, entries())
    assert excinfo.value is exc
    assert excinfo.value.__cause__ is None


class IterRaises:
    def __init__(self, exc):
        self.exc = exc

    def __iter__(self):
        raise self.exc


class NextRaises:
    def __init__(self, exc, after=1):
        self.exc = exc
        self.left = after

    def __iter__(self):
        return self

    def __next__(self):
        if self.left == 0:
            raise self.exc
        self.left -= 1
        return frame(0)


@pytest.mark.parametrize(
    "make",
    [pytest.param(IterRaises, id="__iter__ raises"), pytest.param(NextRaises, id="__next__ raises"),
     pytest.param(lambda exc: NextRaises(exc, after=9), id="__next__ raises after nine frames")],
)
@pytest.mark.parametrize("exc", [Boom("iteration failed"), ValueError(messages.ROWS)],
                         ids=["own exception", "ValueError of the caller"])
def test_iteration_exception_passes_through(make, exc):
    with pytest.raises(type(exc)) as excinfo:
        SelfPlayGame(None, make(exc))
    assert excinfo.value is exc
    assert excinfo.value.__cause__ is None


def test_entry_iteration_error_is_not_chained():
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(None, [SeqRaises(flat(frame(0)), fail_at=0)])
    messages.assert_own_error(excinfo.value, messages.SHAPE)


# --- float32 rounding -------------------------------------------------------------------------------------------

ROUNDED = [
    ("0.1", 0.1, f32(0.1)),
    ("one third", 1 / 3, f32(1 / 3)),
    ("largest float32", 3.4028234663852886e38, 3.4028234663852886e38),
    ("just above the largest float32 rounds down", 3.4028235e38, 3.4028234663852886e38),
    ("1e39 overflows", 1e39, math.inf),
    ("1e40 overflows", 1e40, math.inf),
    ("-1e40 overflows", -1e40, -math.inf),
    ("inf", math.inf, math.inf),
    ("-inf", -math.inf, -math.inf),
    ("nan", math.nan, math.nan),
    ("-0.0", -0.0, -0.0),
    ("1e-50 underflows", 1e-50, 0.0),
    ("-1e-50 underflows to -0.0", -1e-50, -0.0),
    ("smallest subnormal", 1.401298464324817e-45, 1.401298464324817e-45),
    ("2**24 + 1", 16777217, 16777216.0),
    ("huge int", 2**200, math.inf),
    ("True", True, 1.0),
    ("False", False, 0.0),
    ("__float__ giving 0.1", AsFloat(0.1), f32(0.1)),
    ("decimal 0.1", decimal.Decimal("0.1"), f32(0.1)),
]


def same_float(actual, expected):
    if math.isnan(expected):
        return math.isnan(actual)
    return actual == expected and math.copysign(1.0, actual) == math.copysign(1.0, expected)


@pytest.mark.parametrize("value, stored", [pytest.param(*case[1:], id=case[0]) for case in ROUNDED])
@pytest.mark.parametrize("form", ["nested", "flat", "tolist"])
def test_values_rounded_to_float32(form, value, stored, rows):
    nested = frame(0)
    nested[37][6] = value
    entry = {"nested": nested, "flat": flat(nested), "tolist": WithTolist(nested)}[form]
    encoded = rows(SelfPlayGame(None, [entry]))
    for j in range(8):
        got = frame_of(encoded, j)
        assert same_float(got[37][6], stored), (j, got[37][6])
        got[37][6] = frame(0)[37][6]
        assert got == frame(0)


def test_every_value_of_a_frame_is_kept(rows):
    values = [f32((i - 400) * 0.37) for i in range(832)]
    values[5] = -0.0
    values[6] = math.inf
    values[7] = -math.inf
    encoded = rows(SelfPlayGame(None, [values]))
    got = flat(frame_of(encoded, 7))
    assert got == values
    assert math.copysign(1.0, got[5]) == -1.0


def test_nan_kept_in_every_slot(rows):
    encoded = rows(SelfPlayGame(None, [[math.nan] * 832]))
    assert all(math.isnan(v) for j in range(8) for row in frame_of(encoded, j) for v in row)


# --- numpy arrays -----------------------------------------------------------------------------------------------


@pytest.fixture
def np():
    return pytest.importorskip("numpy")


@pytest.mark.parametrize("dtype", ["float32", "float64", "int64", "int32"])
@pytest.mark.parametrize("shape", [(64, 13), (832,)], ids=["64x13", "832"])
def test_numpy_arrays_accepted(np, dtype, shape, rows):
    array_ = np.arange(832, dtype=dtype).reshape(shape)
    game = SelfPlayGame(None, [array_])
    assert frames(rows(game)) == [frame(0)] * 8


def test_numpy_float_values_rounded(np, rows):
    array_ = np.full((64, 13), 0.1, dtype=np.float64)
    game = SelfPlayGame(None, [array_])
    assert frames(rows(game)) == [[[f32(0.1)] * 13] * 64] * 8
    assert f32(0.1) == float(np.float32(0.1))


def test_numpy_bool_array(np, rows):
    array_ = np.array(BOOLS)
    assert frames(rows(SelfPlayGame(None, [array_]))) == [BOOLS_AS_FLOATS] * 8


def test_numpy_stack_as_history(np, rows):
    stack = np.stack([np.array(frame(k)) for k in range(10)])
    assert stack.shape == (10, 64, 13)
    game = SelfPlayGame(None, stack)
    assert frames(rows(game)) == [frame(k) for k in range(2, 10)]


def test_list_of_numpy_arrays(np, rows):
    held = [np.array(frame(k), dtype=np.float32) for k in range(3)]
    game = SelfPlayGame(None, held)
    assert frames(rows(game)) == padded([frame(k) for k in range(3)])


@pytest.mark.parametrize(
    "shape, message",
    [
        pytest.param((8, 832), messages.ROWS, id="8x832"),
        pytest.param((13, 64), messages.ROWS, id="13x64"),
        pytest.param((832, 1), messages.ROWS, id="832x1"),
        pytest.param((64, 12), messages.COLUMNS, id="64x12"),
        pytest.param((64, 14), messages.COLUMNS, id="64x14"),
        pytest.param((800,), messages.LENGTH, id="800"),
        pytest.param((0,), messages.ROWS, id="empty"),
        pytest.param((1, 64, 13), messages.SHAPE, id="1x64x13"),
    ],
)
def test_numpy_shapes_refused(np, shape, message):
    size = 1
    for n in shape:
        size *= n
    array_ = np.zeros(size, dtype=np.float32).reshape(shape)
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(None, [array_])
    messages.assert_own_error(excinfo.value, message)


def test_numpy_scalar_entry_refused(np):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(None, [np.float32(1.0)])
    messages.assert_own_error(excinfo.value, messages.SHAPE)


# --- real torch tensors -----------------------------------------------------------------------------------------


@pytest.fixture(scope="session")
def real_torch():
    """PyTorch itself, loaded before the rows fixture puts the stand-in under the name "torch"."""
    module = sys.modules.get("torch")
    if module is not None and not isinstance(module, StandInTorch):
        return module
    try:
        import torch
    except Exception as exc:  # a broken install counts as missing
        pytest.skip(f"torch does not import: {exc!r}")
    return torch


@pytest.fixture
def torch_game(real_torch, rows, monkeypatch):
    """torch_game(make) -> the game that make(torch) returns, built while "torch" names PyTorch again.

    PyTorch imports itself lazily inside tensor operations, so tensors are made and read with the real
    module in place; the rows fixture's stand-in is back for encode() afterwards.
    """

    def build(make):
        with monkeypatch.context() as patch:
            patch.setitem(sys.modules, "torch", real_torch)
            return make(real_torch)

    return build


@pytest.mark.parametrize("dtype", ["float32", "float64", "int64", "float16"])
@pytest.mark.parametrize("shape", [(64, 13), (832,)], ids=["64x13", "832"])
def test_torch_tensors_accepted(torch_game, rows, dtype, shape):
    # Every whole number up to 831 is exact in each of these types.
    game = torch_game(lambda torch: SelfPlayGame(
        None, [torch.arange(832, dtype=getattr(torch, dtype)).reshape(shape)]))
    assert frames(rows(game)) == [frame(0)] * 8


def test_torch_float64_values_rounded(torch_game, rows):
    game = torch_game(lambda torch: SelfPlayGame(None, [torch.full((64, 13), 0.1, dtype=torch.float64)]))
    assert frames(rows(game)) == [[[f32(0.1)] * 13] * 64] * 8


def test_torch_float32_values_unchanged(torch_game, rows):
    made = []

    def make(torch):
        made.append(torch.rand(64, 13, generator=torch.Generator().manual_seed(7)))
        return SelfPlayGame(None, made)

    game = torch_game(make)
    assert frames(rows(game)) == [made[0].tolist()] * 8


def test_torch_bool_tensor(torch_game, rows):
    game = torch_game(lambda torch: SelfPlayGame(None, [torch.tensor(BOOLS)]))
    assert frames(rows(game)) == [BOOLS_AS_FLOATS] * 8


def test_torch_stack_as_history(torch_game, rows):
    game = torch_game(lambda torch: SelfPlayGame(None, torch.stack([torch.tensor(frame(k)) for k in range(10)])))
    assert frames(rows(game)) == [frame(k) for k in range(2, 10)]


def test_list_of_torch_tensors_then_apply(torch_game, rows):
    game = torch_game(lambda torch: SelfPlayGame(None, [torch.tensor(frame(k)) for k in range(5)]))
    assert frames(rows(game)) == padded([frame(k) for k in range(5)])
    game.apply("e2e4")
    assert frames(rows(game)) == padded([frame(k) for k in range(5)] + [start_frame()])


@pytest.mark.parametrize(
    "shape, message",
    [
        pytest.param((8, 832), messages.ROWS, id="8x832"),
        pytest.param((64, 12), messages.COLUMNS, id="64x12"),
        pytest.param((800,), messages.LENGTH, id="800"),
    ],
)
def test_torch_shapes_refused(real_torch, shape, message):
    tensor = real_torch.zeros(shape)
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(None, [tensor])
    messages.assert_own_error(excinfo.value, message)
