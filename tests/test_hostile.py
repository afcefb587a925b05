"""What a careless or hostile caller sends: huge and empty texts, NUL bytes, lone surrogates and other non-ASCII
text, subclasses of str and list with odd protocols, numbers that refuse to convert, iterators that fail or change
size while they are read, NaN and infinities in frames, and long games of well-formed moves, legal or not, played
on after a king has fallen.  Every call ends in a correct result or a clean exception of the documented kind, and
after every failure the game is exactly as it was."""
import array
import copy
import math
import pickle
import random
import sys
import types
import warnings

import chess
import pytest

import kelvarn
from support import messages
from support.models import CASTLING_SQUARES, PROMOTIONS, Model
from support.snapshot import snapshot
from support.views import START_FEN, frame_of, played, row_bits

Game = kelvarn.SelfPlayGame

MEGABYTE = 1 << 20


def same(a, b):
    """Equality that holds for the NaN values a caller may put into frames, and tells -0.0 from 0.0."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def midgame():
    """Black to move after 1. e4 c5 2. Nf3: four frames, all rights held."""
    return played(START_FEN, "e2e4", "c7c5", "g1f3")


# --- hostile objects ----------------------------------------------------------------------------------------------


class Boom(Exception):
    pass


class Fatal(BaseException):
    """Not an Exception: nothing may swallow it on the way out."""


class OddText(str):
    """A str whose every protocol but its content lies or fails."""

    def __iter__(self):
        raise Boom("iterated")

    def __len__(self):
        raise Boom("measured")

    def __getitem__(self, index):
        raise Boom("indexed")

    def __str__(self):
        return "a1a1"

    def encode(self, *args, **kwargs):
        raise Boom("encoded")

    def __eq__(self, other):
        raise Boom("compared")

    __hash__ = str.__hash__


class OddList(list):
    """A list whose length and indexing fail; only its iteration is honest."""

    def __len__(self):
        raise Boom("measured")

    def __getitem__(self, index):
        raise Boom("indexed")


class HugeLength(list):
    """A list that claims to hold more items than memory could."""

    def __len__(self):
        return sys.maxsize


class IterYieldsOther(list):
    """A list whose iteration yields other values than its items."""

    def __init__(self, items, yielded):
        super().__init__(items)
        self.yielded = yielded

    def __iter__(self):
        return iter(self.yielded)


class FailsHalfway(list):
    """A list whose iteration fails half-way through."""

    def __iter__(self):
        yield from self[:len(self) // 2]
        raise Boom("half-way")


class IterNotIterator(list):
    def __iter__(self):
        return 42


class SelfAttribute:
    """Every attribute is the object itself, and calling it gives it again."""

    def __getattr__(self, name):
        return self

    def __call__(self):
        return self


def entry_with(**methods):
    """A history of one frame holding a value of a class with these conversion methods."""
    return [with_value(type("Number", (), methods)())]


def raises(exc):
    def fail(*args, **kwargs):
        raise exc

    return fail


class FloatSubclass(float):
    pass


class Tolist:
    def __init__(self, make):
        self.make = make

    def tolist(self):
        return self.make(self)


class Mutating:
    """A number whose conversion runs `effect` once, then gives `value`."""

    def __init__(self, value, effect):
        self.value, self.effect = value, effect

    def __float__(self):
        effect, self.effect = self.effect, None
        if effect:
            effect()
        return self.value


class UciMethod:
    def __init__(self, result):
        self.result = result

    def uci(self):
        return self.result


class UciRaises:
    def __init__(self, exc):
        self.exc = exc

    def uci(self):
        raise self.exc


class FenMethod:
    def __init__(self, result):
        self.result = result

    def fen(self):
        return self.result


def frame(k):
    return [[float((k * 7 + r * 13 + c) % 5) for c in range(13)] for r in range(64)]


def flat(nested):
    return [v for row in nested for v in row]


# --- construction -------------------------------------------------------------------------------------------------


class Raises:
    def __init__(self, error, message=None):
        self.error, self.message = error, message

    def check(self, call):
        with pytest.raises(BaseException) as excinfo:
            call()
        assert type(excinfo.value) is self.error, repr(excinfo.value)
        if self.message is not None:
            assert str(excinfo.value) == self.message
            assert excinfo.value.__cause__ is None
        return excinfo.value


def position(fen):
    """A game that looks exactly like one built from `fen`."""

    def check(game):
        assert snapshot(game) == snapshot(Game(fen))

    return check


def frames_are(*held):
    """A game whose history holds exactly these frames, oldest first."""

    def check(game):
        encoded = game.encode()
        expected = [held[0]] * (8 - len(held)) + list(held)
        assert same([frame_of(encoded, j) for j in range(8)], [list(map(list, f)) for f in expected])

    return check


def shrinking_entry():
    entry = [0.0] * 832
    entry[10] = Mutating(0.0, entry.clear)
    return entry


def growing_entry():
    entry = [0.0] * 832
    entry[10] = Mutating(0.0, lambda: entry.append(0.0))
    return entry


def shrinking_rows():
    entry = frame(0)
    entry[5][3] = Mutating(0.0, entry.pop)
    return entry


def with_value(value, at=(37, 6), k=0):
    """Frame k with one value replaced."""
    entry = frame(k)
    entry[at[0]][at[1]] = value
    return entry


def raising_after(items, exc):
    """An iterator over the items that then fails."""
    yield from items
    raise exc


def self_holding():
    history = []
    history.append(history)
    return history


def growing_history():
    history = [with_value(1.0, at=(0, 0), k=1)]
    history[0][0][0] = Mutating(1.0, lambda: history.append(frame(2)))
    return history


NINE = [frame(k) for k in range(9)]
TRICKY = [math.nan, math.inf, -math.inf, -0.0, 2.0 ** -149, 3.4028234663852886e38]  # exact in float32

CONSTRUCTION = [
    # the board argument
    ("a megabyte of garbage", lambda: Game("x" * MEGABYTE), Raises(ValueError, messages.FEN)),
    ("a megabyte of move counter", lambda: Game(START_FEN + "9" * MEGABYTE), position(START_FEN)),
    ("a megabyte of fields", lambda: Game(START_FEN + " -" * (MEGABYTE // 2)), position(START_FEN)),
    ("a megabyte of spaces", lambda: Game(START_FEN + " " * MEGABYTE), position(START_FEN)),
    ("a megabyte of castling letters", lambda: Game(START_FEN.replace("KQkq", "Kx" * (MEGABYTE // 2))),
     position(START_FEN.replace("KQkq", "K"))),
    ("NUL alone", lambda: Game("\0"), Raises(ValueError, messages.FEN)),
    ("NUL bytes after the text", lambda: Game(START_FEN + "\0\0"), position(START_FEN)),
    ("NUL inside the castling field", lambda: Game(START_FEN.replace("KQkq", "KQ\0kq")), position(START_FEN)),
    ("NUL inside the placement", lambda: Game(START_FEN.replace("/8/8/", "/8\0/8/")),
     Raises(ValueError, messages.FEN)),
    ("NUL after the side to move", lambda: Game(START_FEN.replace(" w ", " w\0 ")), Raises(ValueError, messages.FEN)),
    ("NUL instead of the first space", lambda: Game(START_FEN.replace(" ", "\0", 1)),
     Raises(ValueError, messages.FEN)),
    ("tabs instead of spaces", lambda: Game(START_FEN.replace(" ", "\t")), Raises(ValueError, messages.FEN)),
    ("no-break spaces instead of spaces", lambda: Game(START_FEN.replace(" ", "\u00a0")),
     Raises(ValueError, messages.FEN)),
    ("fullwidth king letter", lambda: Game(START_FEN.replace("K", "\uff2b", 1)), Raises(ValueError, messages.FEN)),
    ("fullwidth digit", lambda: Game(START_FEN.replace("8", "\uff18", 1)), Raises(ValueError, messages.FEN)),
    ("non-ASCII move counters", lambda: Game(START_FEN[:-3] + "\u00e9 \U0001f600"), position(START_FEN)),
    ("non-ASCII letters in the castling field", lambda: Game(START_FEN.replace("KQkq", "K\u00e9Q\u2654kq")),
     position(START_FEN)),
    ("lone surrogate alone", lambda: Game("\udc00"), Raises(ValueError, messages.FEN)),
    ("str subclass whose protocols lie", lambda: Game(OddText(START_FEN)), position(START_FEN)),
    ("fen method giving a str subclass whose protocols lie", lambda: Game(FenMethod(OddText(START_FEN))),
     position(START_FEN)),
    ("fen method giving a megabyte", lambda: Game(FenMethod(START_FEN + "0" * MEGABYTE)), position(START_FEN)),
    ("fen method giving NUL", lambda: Game(FenMethod("\0")), Raises(ValueError, messages.FEN)),
    ("fen method giving a lone surrogate", lambda: Game(FenMethod("\ud83d")), Raises(ValueError, messages.FEN)),
    ("fen attribute that is a class", lambda: Game(type("B", (), {"fen": type("F", (), {})})()), Raises(TypeError)),
    ("the python-chess Board class itself", lambda: Game(chess.Board), Raises(TypeError)),
    ("an object whose every attribute is itself", lambda: Game(SelfAttribute()), Raises(TypeError)),
    ("list whose protocols fail", lambda: Game(OddList([START_FEN])), Raises(ValueError, messages.BOARD)),
    ("fen method raising a BaseException", lambda: Game(type("B", (), {"fen": raises(Fatal())})()),
     Raises(Fatal)),
    # the history argument
    ("history whose length and indexing fail", lambda: Game(None, OddList([frame(1), frame(2)])),
     frames_are(frame(1), frame(2))),
    ("history claiming sys.maxsize entries", lambda: Game(None, HugeLength([frame(1)])), frames_are(frame(1))),
    ("entry whose length and indexing fail", lambda: Game(None, [OddList(flat(frame(1)))]), frames_are(frame(1))),
    ("entry claiming sys.maxsize values", lambda: Game(None, [HugeLength(flat(frame(1)))]), frames_are(frame(1))),
    ("rows claiming sys.maxsize values", lambda: Game(None, [[HugeLength(row) for row in frame(1)]]),
     frames_are(frame(1))),
    ("entry iterating other values than its items", lambda: Game(None, [IterYieldsOther(frame(1), frame(2))]),
     frames_are(frame(2))),
    ("entry whose __iter__ gives no iterator", lambda: Game(None, [IterNotIterator(frame(1))]),
     Raises(ValueError, messages.SHAPE)),
    ("history whose __iter__ gives no iterator", lambda: Game(None, IterNotIterator([frame(1)])),
     Raises(TypeError)),
    ("value whose __float__ raises", lambda: Game(None, entry_with(__float__=raises(Boom()))),
     Raises(ValueError, messages.SHAPE)),
    ("value whose __float__ gives text", lambda: Game(None, entry_with(__float__=lambda s: "1.0")),
     Raises(ValueError, messages.SHAPE)),
    ("value whose __index__ raises", lambda: Game(None, entry_with(__index__=raises(Boom()))),
     Raises(ValueError, messages.SHAPE)),
    ("value whose __index__ gives a float", lambda: Game(None, entry_with(__index__=lambda s: 1.0)),
     Raises(ValueError, messages.SHAPE)),
    ("value whose __index__ is too large for a float",
     lambda: Game(None, entry_with(__index__=lambda s: 10 ** 400)), Raises(ValueError, messages.SHAPE)),
    ("value whose __float__ raises a BaseException",
     lambda: Game(None, entry_with(__float__=raises(Fatal()))), Raises(Fatal)),
    ("value with an __index__ of 3", lambda: Game(None, entry_with(__index__=lambda s: 3)),
     frames_are(with_value(3.0))),
    ("value whose __float__ gives a float subclass",
     lambda: Game(None, entry_with(__float__=lambda s: FloatSubclass(0.25))),
     frames_are(with_value(0.25))),
    ("tolist giving the object itself", lambda: Game(None, [Tolist(lambda self: self)]),
     Raises(ValueError, messages.SHAPE)),
    ("tolist giving a generator of rows", lambda: Game(None, [Tolist(lambda self: (row for row in frame(1)))]),
     Raises(ValueError, messages.SHAPE)),
    ("tolist giving an iterator of values", lambda: Game(None, [Tolist(lambda self: iter(flat(frame(1))))]),
     Raises(ValueError, messages.SHAPE)),
    ("tolist giving a list whose protocols fail", lambda: Game(None, [Tolist(lambda self: OddList(frame(1)))]),
     frames_are(frame(1))),
    ("tolist raising a BaseException", lambda: Game(None, [Tolist(raises(Fatal()))]), Raises(Fatal)),
    ("history iterator raising half-way", lambda: Game(None, raising_after(NINE[:3], Boom("the history failed"))),
     Raises(Boom)),
    ("row iterator raising half-way", lambda: Game(None, [[*NINE[0][:40], FailsHalfway(NINE[0][40]), *NINE[0][41:]]]),
     Raises(ValueError, messages.SHAPE)),
    ("entry iterator raising half-way", lambda: Game(None, [FailsHalfway(flat(NINE[0]))]),
     Raises(ValueError, messages.SHAPE)),
    ("entry emptied while it is read", lambda: Game(None, [shrinking_entry()]), Raises(ValueError, messages.LENGTH)),
    ("entry growing while it is read", lambda: Game(None, [growing_entry()]), Raises(ValueError, messages.LENGTH)),
    ("rows removed while they are read", lambda: Game(None, [shrinking_rows()]), Raises(ValueError, messages.ROWS)),
    ("history growing while it is read", lambda: Game(None, growing_history()),
     frames_are(with_value(1.0, at=(0, 0), k=1), frame(2))),
    ("a history that holds itself", lambda: Game(None, self_holding()), Raises(ValueError, messages.SHAPE)),
    ("twenty thousand frames, the newest eight kept", lambda: Game(None, (NINE[k % 9] for k in range(20_000))),
     frames_are(*(NINE[k % 9] for k in range(19_992, 20_000)))),
    ("a two-dimensional memoryview, read through its tolist", lambda: Game(None, [
        memoryview(array.array("f", flat(frame(3)))).cast("B").cast("f", (64, 13))]), frames_are(frame(3))),
    ("NaN and infinities in a frame", lambda: Game(None, [flat(frame(1))[:832 - len(TRICKY)] + TRICKY]),
     frames_are([*frame(1)[:63], frame(1)[63][:13 - len(TRICKY)] + TRICKY])),
    ("values beyond float32 become infinities", lambda: Game(None, [[1e39] * 416 + [-1e300] * 416]),
     frames_are([[math.inf] * 13] * 32 + [[-math.inf] * 13] * 32)),
]


@pytest.mark.parametrize("make, expect", [pytest.param(*case[1:], id=case[0]) for case in CONSTRUCTION])
def test_construction(make, expect, stand_in_torch):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # __float__ giving a float subclass is deprecated
        if isinstance(expect, Raises):
            expect.check(make)
            return
        game = make()
    expect(game)
    # a game started from hostile input plays on like any other, its frames sliding by one
    before, encoded = snapshot(game), game.encode()
    copy = game.clone()
    copy.apply(copy.legal_actions()[0])
    assert copy.turn is not game.turn
    assert same([frame_of(copy.encode(), j) for j in range(7)], [frame_of(encoded, j) for j in range(1, 8)])
    assert snapshot(game) == before


# --- actions ------------------------------------------------------------------------------------------------------


class Acts:
    """The action works exactly as this plain text does."""

    def __init__(self, text):
        self.text = text


def uci_attribute(value):
    return type("Action", (), {"uci": value})()


ACTIONS = [
    ("a megabyte after the move", "d7d5" + "x" * MEGABYTE, Acts("d7d5")),
    ("a megabyte of non-ASCII after the move", "d7d5" + "\u00e9" * MEGABYTE, Acts("d7d5")),
    ("a megabyte of garbage", "\U0001f600" * MEGABYTE, Raises(ValueError, messages.UCI)),
    ("empty text", "", Raises(ValueError, messages.UCI)),
    ("NUL bytes only", "\0" * 4, Raises(ValueError, messages.UCI)),
    ("NUL inside the move", "d7\0d5", Raises(ValueError, messages.UCI)),
    ("NUL as the promotion letter", "b2b1\0", Raises(ValueError, messages.UCI)),
    ("two NUL bytes after the move", "d7d5\0\0", Acts("d7d5")),
    ("promotion letter then NUL", "d7d5q\0", Acts("d7d5")),
    ("a lone surrogate as the promotion letter", "b2b1\udfff", Raises(ValueError, messages.ACTION)),
    ("surrogate halves as a pair", "d7d5\ud83d\ude00", Raises(ValueError, messages.ACTION)),
    ("a real pair after the move", "d7d5\U0001f600", Acts("d7d5")),
    ("str subclass whose protocols lie", OddText("d7d5"), Acts("d7d5")),
    ("uci method giving a str subclass whose protocols lie", UciMethod(OddText("g8f6")), Acts("g8f6")),
    ("uci method giving a megabyte", UciMethod("b8c6" + "!" * MEGABYTE), Acts("b8c6")),
    ("uci method giving NUL bytes", UciMethod("\0" * 5), Raises(ValueError, messages.UCI)),
    ("uci method giving a lone surrogate", UciMethod("\udfff"), Raises(UnicodeEncodeError)),
    ("uci attribute that is a class", uci_attribute(type("Text", (), {})), Raises(TypeError)),
    ("uci attribute that is str itself", uci_attribute(str), Raises(ValueError, messages.UCI)),
    ("uci attribute a str subclass whose protocols lie", uci_attribute(OddText("d7d6")), Acts("d7d6")),
    ("an object whose every attribute is itself", SelfAttribute(), Raises(TypeError)),
    ("list whose protocols fail", OddList(["d7d5"]), Raises(ValueError, messages.ACTION)),
    ("uci method raising StopIteration", UciRaises(StopIteration()), Raises(StopIteration)),
    ("uci method raising a BaseException", UciRaises(Fatal()), Raises(Fatal)),
    ("uci lookup raising a BaseException", type("A", (), {"uci": property(raises(Fatal()))})(), Raises(Fatal)),
    ("a python-chess Move promoting to a king", chess.Move(chess.B2, chess.B1, chess.KING),
     Raises(ValueError, messages.UCI)),
    ("a python-chess drop", chess.Move(chess.E4, chess.E4, drop=chess.KNIGHT), Raises(ValueError, messages.UCI)),
]


@pytest.mark.parametrize("method", ["apply", "action_index"])
@pytest.mark.parametrize("action, expect", [pytest.param(*case[1:], id=case[0]) for case in ACTIONS])
def test_action(method, action, expect, stand_in_torch):
    game = midgame()
    before = snapshot(game)
    call = getattr(game, method)
    if isinstance(expect, Raises):
        expect.check(lambda: call(action))
        assert snapshot(game) == before
        return
    twin = midgame()
    assert call(action) == getattr(twin, method)(expect.text)
    assert snapshot(game) == snapshot(twin)


# --- the other methods, and the modules they call -----------------------------------------------------------------


def numpy_like(truth, module="numpy", name="bool_"):
    """An object that a type check by name and module takes for a NumPy boolean."""
    kind = type(name, (), {"__bool__": truth})
    kind.__module__ = module
    return kind()


class Gives:
    """The call succeeds and its result passes `check`."""

    def __init__(self, check):
        self.check = check


def stand_in(name, monkeypatch, **attributes):
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    monkeypatch.setitem(sys.modules, name, module)
    return module


def torch_with(**attributes):
    return lambda monkeypatch: stand_in("torch", monkeypatch, float32=object(), **attributes)


def from_uci_with(replacement):
    return lambda monkeypatch: monkeypatch.setattr(chess.Move, "from_uci", classmethod(replacement))


def from_uci_replacing_itself(cls, text):
    """Installs a failing from_uci the first time it runs: the listing must go on with the one it looked up."""
    chess.Move.from_uci = classmethod(raises(AssertionError("looked up again")))
    return text


class RaisingAttribute(types.ModuleType):
    def __getattr__(self, name):
        raise Boom(name)


def nothing(monkeypatch):
    pass


UCIS_OF_MIDGAME = [m.uci() for m in midgame().legal_actions()]

READS = [
    ("terminal_value of text", nothing, lambda g: g.terminal_value("True"), Raises(TypeError)),
    ("terminal_value of a float", nothing, lambda g: g.terminal_value(1.0), Raises(TypeError)),
    ("terminal_value of a NumPy-like boolean", nothing, lambda g: g.terminal_value(numpy_like(lambda s: True)),
     Gives(lambda result: result == 0.0 and type(result) is float)),
    ("terminal_value of a NumPy-like bool type", nothing,
     lambda g: g.terminal_value(numpy_like(lambda s: False, name="bool")), Gives(lambda result: result == 0.0)),
    ("terminal_value of a NumPy-like boolean whose truth test raises", nothing,
     lambda g: g.terminal_value(numpy_like(raises(Boom()))), Raises(Boom)),
    ("terminal_value of a NumPy-like boolean whose truth test gives 2", nothing,
     lambda g: g.terminal_value(numpy_like(lambda s: 2)), Raises(TypeError)),
    ("terminal_value of a bool_ from another module", nothing,
     lambda g: g.terminal_value(numpy_like(lambda s: True, module="numpy.core")), Raises(TypeError)),
    ("board lists changed by the caller", nothing, lambda g: [row.clear() for row in g.board],
     Gives(lambda result: True)),
    ("encoded rows changed by the caller", nothing, lambda g: [row.clear() for row in g.encode()],
     Gives(lambda result: True)),
    ("torch as a plain object in sys.modules",
     lambda monkeypatch: monkeypatch.setitem(sys.modules, "torch", types.SimpleNamespace(
         float32=object(), tensor=lambda rows, dtype: len(rows))), lambda g: g.encode(), Gives(lambda n: n == 64)),
    ("torch as an int in sys.modules", lambda monkeypatch: monkeypatch.setitem(sys.modules, "torch", 7),
     lambda g: g.encode(), Raises(AttributeError)),
    ("torch whose attribute lookups raise",
     lambda monkeypatch: monkeypatch.setitem(sys.modules, "torch", RaisingAttribute("torch")),
     lambda g: g.encode(), Raises(Boom)),
    ("tensor emptying the rows it is given", torch_with(tensor=lambda rows, dtype: rows.clear()), lambda g: g.encode(),
     Gives(lambda result: result is None)),
    ("tensor raising a BaseException", torch_with(tensor=raises(Fatal())), lambda g: g.encode(), Raises(Fatal)),
    ("from_uci giving None", from_uci_with(lambda cls, text: None), lambda g: g.legal_actions(),
     Gives(lambda moves: moves == [None] * len(UCIS_OF_MIDGAME))),
    ("from_uci giving the text", from_uci_with(lambda cls, text: text), lambda g: g.legal_actions(),
     Gives(lambda moves: moves == UCIS_OF_MIDGAME)),
    ("from_uci replacing itself", from_uci_with(from_uci_replacing_itself), lambda g: g.legal_actions(),
     Gives(lambda moves: moves == UCIS_OF_MIDGAME)),
    ("from_uci raising a BaseException", from_uci_with(raises(Fatal())), lambda g: g.legal_actions(),
     Raises(Fatal)),
    ("from_uci that is not callable", lambda monkeypatch: monkeypatch.setattr(chess.Move, "from_uci", 7),
     lambda g: g.legal_actions(), Raises(TypeError)),
    ("tensor that is not callable", torch_with(tensor="tensor"), lambda g: g.encode(), Raises(TypeError)),
    ("__init__ called again with another board", nothing, lambda g: g.__init__("8/8/8/8/8/8/8/8 w - - 0 1"),
     Gives(lambda result: result is None)),
    ("object.__new__ of the class", nothing, lambda g: object.__new__(Game), Raises(TypeError)),
    ("the class's __new__ given another class", nothing, lambda g: Game.__new__(int), Raises(TypeError)),
    ("copy.copy", nothing, copy.copy, Raises(TypeError)),
    ("copy.deepcopy", nothing, copy.deepcopy, Raises(TypeError)),
    ("pickling", nothing, pickle.dumps, Raises(TypeError)),
    ("python-chess whose attribute lookups raise",
     lambda monkeypatch: monkeypatch.setitem(sys.modules, "chess", RaisingAttribute("chess")),
     lambda g: g.legal_actions(), Raises(Boom)),
]


@pytest.mark.parametrize("setup, call, expect", [pytest.param(*case[1:], id=case[0]) for case in READS])
def test_read(setup, call, expect, stand_in_torch, monkeypatch):
    game = midgame()
    before = snapshot(game)
    with monkeypatch.context() as patched:
        setup(patched)
        if isinstance(expect, Raises):
            expect.check(lambda: call(game))
        else:
            assert expect.check(call(game))
    assert snapshot(game) == before
    assert [m.uci() for m in game.legal_actions()] == UCIS_OF_MIDGAME


# --- long games of any well-formed moves --------------------------------------------------------------------------
#
# Played against support.models.Model, written from the rules alone.


def assert_same_rows(actual, expected):
    if row_bits(actual) != row_bits(expected):
        assert actual == expected  # shows where they differ
        assert False, "the rows differ in the sign of a zero or the bits of a NaN"


def agrees(game, model):
    assert game.board == model.board()
    assert game.turn is model.turn
    assert game.castle_eligible() == ("K" in model.rights[model.turn], "Q" in model.rights[model.turn])
    assert_same_rows(game.encode(), model.encoded())
    assert game.is_terminal() is not all(model.kings().values())
    assert (game.terminal_value(True), game.terminal_value(False)) == (model.value(True), model.value(False))


def random_move(rng, game, model):
    """Mostly moves of the mover's pieces to any square, often at the other king or a castling square, sometimes
    a legal move, sometimes from any square at all; with promotion letters on any piece."""
    own = [s for s, p in model.pieces.items() if p.color == model.turn]
    kings = [s for s, p in model.pieces.items() if p == chess.Piece(chess.KING, not model.turn)]
    roll = rng.random()
    if roll < 0.3 and own:
        moves = game.legal_actions()
        if moves:
            move = rng.choice(moves)
            return move.from_square, move.to_square, move.promotion, move
    f = rng.choice(own) if own and roll < 0.9 else rng.randrange(64)
    if roll < 0.45 and kings:
        t = kings[0]
    elif roll < 0.55:
        t = rng.choice(sorted(CASTLING_SQUARES))
    else:
        t = rng.randrange(64)
    letter = rng.choice("qrbn") if rng.random() < 0.2 else ""
    text = chess.square_name(f) + chess.square_name(t) + letter
    if rng.random() < 0.05:
        return f, t, None, text + rng.choice(["qq", "xyz", "\u00e9"])  # six bytes or more: no promotion
    if rng.random() < 0.2:
        return f, t, PROMOTIONS.get(letter), chess.Move(f, t, PROMOTIONS.get(letter))
    return f, t, PROMOTIONS.get(letter), text


def assert_refused(game, action, message):
    """apply refuses the action with `message` and leaves the game exactly as it was."""
    before = snapshot(game)
    with pytest.raises(ValueError) as excinfo:
        game.apply(action)
    messages.assert_own_error(excinfo.value, message)
    assert snapshot(game) == before


def check_move(game, model, text):
    """Plays `text` on both, or sees both refuse it, and compares everything."""
    move = chess.Move.from_uci(text) if text[:2] != text[2:4] else chess.Move(
        chess.parse_square(text[:2]), chess.parse_square(text[2:4]))
    assert game.action_index(text) == model.index(move.from_square, move.to_square, move.promotion)
    refusal = model.refusal(move.from_square, move.to_square)
    if refusal:
        assert_refused(game, text, refusal)
    else:
        assert game.apply(text) is None
        model.play(move.from_square, move.to_square, move.promotion)
    agrees(game, model)


ODD_MOVES = [
    ("castling without the right", "4k3/8/8/8/8/8/8/4K2R w - - 0 1", "e1g1 e8d8 g1e1"),
    ("castling through and into attack", "4k3/8/8/8/8/8/5r2/R3K2R w KQ - 0 1", "e1g1"),
    ("castling that captures on the king's square", "4k3/8/8/8/8/8/8/R3K1nR w KQ - 0 1", "e1g1"),
    ("a king walking between castling squares", "4k3/8/8/8/8/8/8/R1K4R w - - 0 1", "c1e1 e8d8 e1g1 d8e8 g1c1"),
    ("castling without the rook", "4k3/8/8/8/8/8/8/4K3 w - - 0 1", "e1g1 e1c1"),
    ("castling onto a taken rook square", "4k3/8/8/8/8/8/8/R2QK2R w KQ - 0 1", "e1c1 e1g1"),
    ("castling of the other side's rook", "r3k3/8/8/8/8/8/8/4K3 w - - 0 1", "e1c1"),
    ("a white king castling on the eighth rank", "2K5/8/8/8/8/8/k7/7R w - - 0 1", "c8g8"),
    ("promotion letters on pieces", "4k3/8/8/8/8/8/8/1N2K2R w K - 0 1", "b1c3q e8d8 e1f1n d8e8 h1h4r"),
    ("promotion on every rank", "4k3/8/8/8/8/3p4/PP6/4K3 w - - 0 1", "a2a3q d3d2n b2b4r"),
    ("a pawn stepping backwards and sideways", "4k3/8/8/8/3p4/8/P7/4K3 w - - 0 1", "a2b1 d4c8 b1h1"),
    ("a pawn on the first rank", "4k3/8/8/8/8/8/8/P3K3 w - - 0 1", "a1a2 e8d8 a2a4"),
    ("a far jump counted as a double step", "4k3/8/8/8/1p6/8/7P/4K3 w - - 0 1", "h2a4 b4a3"),
    ("a capture taken for en passant", "4k3/8/8/8/3p4/8/4P3/4K3 w - - 0 1", "e2e4 d4e3"),
    ("a double step beside no pawn", "4k3/8/8/8/8/3p4/4P3/4K3 w - - 0 1", "e2e4 d3e2"),
    ("both kings captured", "4k3/8/8/8/8/8/8/4K2R w K - 0 1", "h1h8 e8e7 h8e8 e7e1 e8e1"),
    ("the side without a king plays on", "r3k3/8/8/8/8/8/8/Q3K3 w - - 0 1", "a1a8 e8d7 e1e2 d7d1 e2e1"),
    ("a side with no piece left", "4k3/8/8/8/8/8/8/4K2Q w - - 0 1", "h1e4 e8d8 e4d8 d8d7 e1e2 a1a2"),
    ("null and self moves", "4k3/8/8/8/8/8/8/4K3 w - - 0 1", "e1e1 a1a1"),
]


@pytest.mark.parametrize("fen, moves", [pytest.param(*case[1:], id=case[0]) for case in ODD_MOVES])
def test_odd_moves(fen, moves, stand_in_torch):
    game, model = Game(fen), Model(fen)
    agrees(game, model)
    for text in moves.split():
        check_move(game, model, text)


STARTS = [
    pytest.param(START_FEN, id="start position"),
    pytest.param("r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1", id="castling on both sides"),
    pytest.param("r3k2r/pn4np/8/8/8/8/PN4NP/R3K2R w KQkq - 0 1", id="kings, rooks, knights and pawns"),
    pytest.param("rnbqkbnr/pppp1ppp/8/8/8/8/PPPP1PPP/RNBQKBNR w KQkq - 0 1", id="kings open on the e-file"),
    pytest.param("rnbqkbnr/pPpppppp/8/8/8/8/PpPPPPPP/RNBQKBNR w KQkq - 0 1", id="pawns about to promote"),
]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("fen", STARTS)
def test_long_game_of_any_moves(fen, seed, stand_in_torch):
    rng = random.Random(f"{fen} {seed}")
    game, model = Game(fen), Model(fen)
    played_after_the_end = refused = 0
    for step in range(400):
        f, t, promotion, action = random_move(rng, game, model)
        assert game.action_index(action) == model.index(f, t, promotion)
        ended = game.is_terminal()
        refusal = model.refusal(f, t)
        if refusal:
            assert_refused(game, action, refusal)
            refused += 1
        else:
            assert game.apply(action) is None
            model.play(f, t, promotion)
            played_after_the_end += ended
        agrees(game, model)
        if step % 20 == 0:
            # whatever the position, the listed moves are the mover's and are never refused
            for move in game.legal_actions():
                assert move.from_square in model.pieces and model.pieces[move.from_square].color == model.turn
                game.clone().apply(move)
    assert refused > 20
    assert played_after_the_end > 50


def test_imported_frames_slide_out_through_any_moves(stand_in_torch):
    """Caller frames with NaN, infinities and signed zeros stay exact while moves of any kind push them out."""
    odd = [math.nan, math.inf, -math.inf, -0.0, 0.5, 2.0 ** -149, 3.0]
    imported = [[[odd[(k + r + c) % len(odd)] for c in range(13)] for r in range(64)] for k in range(5)]
    fen = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1"
    game, model = Game(fen, imported), Model(fen)
    model.frames = [list(map(list, f)) for f in imported]
    rng = random.Random(3)
    for _ in range(40):
        f, t, promotion, action = random_move(rng, game, model)
        refusal = model.refusal(f, t)
        if refusal:
            assert_refused(game, action, refusal)
        else:
            game.apply(action)
            model.play(f, t, promotion)
        agrees(game, model)
        assert_same_rows(game.clone().encode(), game.encode())
