"""Interrupts, exits and out-of-memory get through.  Wherever the module runs the caller's Python code (a lookup,
a call, an iteration, a number conversion, an import), an exception that is not an Exception (KeyboardInterrupt,
SystemExit, GeneratorExit, any other direct BaseException subclass) and MemoryError come out unchanged, the very
object raised, and the module stops there: the code that raised is not run again for another reading.  Ordinary
exceptions keep their documented fate at each place: replaced by the module's fixed message, or passed on as they
are.  After every failure the game is exactly as it was."""
import builtins
import sys

import chess
import pytest

import kelvarn
from support import messages
from support.stand_ins import StandInTorch
from support.views import START_FEN, played

Game = kelvarn.SelfPlayGame


class Direct(BaseException):
    """A direct BaseException subclass of the caller's own."""


class OwnMemoryError(MemoryError):
    pass


PASSING = [
    pytest.param(KeyboardInterrupt, id="KeyboardInterrupt"),
    pytest.param(SystemExit, id="SystemExit"),
    pytest.param(GeneratorExit, id="GeneratorExit"),
    pytest.param(Direct, id="a direct BaseException subclass"),
    pytest.param(MemoryError, id="MemoryError"),
    pytest.param(OwnMemoryError, id="a MemoryError subclass"),
]
ORDINARY = [
    pytest.param(RuntimeError, id="RuntimeError"),
    pytest.param(ValueError, id="the caller's own ValueError"),
]


class Failure:
    """The caller's code that fails: raises one exception object, counting how often it ran."""

    def __init__(self, kind):
        self.exc = kind("raised by the caller's code")
        self.runs = 0

    def __call__(self, *args, **kwargs):
        self.runs += 1
        raise self.exc


# --- the places ---------------------------------------------------------------------------------------------------
#
# make(fail, monkeypatch) prepares what reaches `fail` and gives call(game); `ordinary` is the (type, message) that an
# ordinary exception there becomes, or None when it passes on as it is.

PLACES = []


def place(name, ordinary=None):
    def register(make):
        PLACES.append(pytest.param(make, ordinary, id=name))
        return make

    return register


def with_attribute(name, value, slots=False):
    """An instance of a fresh class that has `name` in its dictionary.  With slots its instances have no dictionary,
    as a python-chess Move has none: the module then calls a uci function of the class directly."""
    namespace = {name: value}
    if slots:
        namespace["__slots__"] = ()
    return type("Caller", (), namespace)()


def number(method, fail):
    return type("Number", (), {method: lambda self: fail()})()


def frame_with(value, row=37, column=6):
    frame = [[0.0] * 13 for _ in range(64)]
    frame[row][column] = value
    return frame


class FailingIteration(list):
    """A list whose iteration fails after its first `good` items."""

    def __init__(self, items, good, fail):
        super().__init__(items)
        self.good, self.fail = good, fail

    def __iter__(self):
        yield from self[:self.good]
        self.fail()


def construct(board=None, history=None):
    return lambda game: Game(board, history)


@place("fen lookup", (ValueError, messages.BOARD))
def _(fail, monkeypatch):
    return construct(with_attribute("fen", property(fail)))


@place("fen call")
def _(fail, monkeypatch):
    return construct(with_attribute("fen", fail))


@place("tolist lookup", (ValueError, messages.SHAPE))
def _(fail, monkeypatch):
    return construct(history=[with_attribute("tolist", property(fail))])


@place("tolist call")
def _(fail, monkeypatch):
    return construct(history=[with_attribute("tolist", fail)])


@place("__float__ of a value in a row", (ValueError, messages.SHAPE))
def _(fail, monkeypatch):
    return construct(history=[frame_with(number("__float__", fail))])


@place("__float__ of a value in a flat entry", (ValueError, messages.SHAPE))
def _(fail, monkeypatch):
    return construct(history=[[number("__float__", fail)] + [0.0] * 831])


@place("__index__ of a value", (ValueError, messages.SHAPE))
def _(fail, monkeypatch):
    return construct(history=[frame_with(number("__index__", fail))])


@place("iterating an entry", (ValueError, messages.SHAPE))
def _(fail, monkeypatch):
    return construct(history=[FailingIteration([0.0] * 832, 0, fail)])


@place("iterating an entry half-way", (ValueError, messages.SHAPE))
def _(fail, monkeypatch):
    return construct(history=[FailingIteration([0.0] * 832, 400, fail)])


@place("iterating a row", (ValueError, messages.SHAPE))
def _(fail, monkeypatch):
    rows = [[0.0] * 13 for _ in range(64)]
    rows[20] = FailingIteration([0.0] * 13, 5, fail)
    return construct(history=[rows])


@place("iterating the history")
def _(fail, monkeypatch):
    def history():
        yield frame_with(1.0)
        fail()

    return construct(history=history())


@place("uci lookup in apply", (ValueError, messages.ACTION))
def _(fail, monkeypatch):
    return lambda game: game.apply(with_attribute("uci", property(fail)))


@place("uci lookup in action_index", (ValueError, messages.ACTION))
def _(fail, monkeypatch):
    return lambda game: game.action_index(with_attribute("uci", property(fail)))


@place("uci function of a class without instance dictionaries")
def _(fail, monkeypatch):
    return lambda game: game.apply(with_attribute("uci", lambda self: fail(), slots=True))


@place("uci callable found on the instance")
def _(fail, monkeypatch):
    return lambda game: game.action_index(with_attribute("uci", fail))


def import_failing(name, fail, monkeypatch):
    """Every import of `name` runs `fail`: the module imports through builtins.__import__, as a statement does."""
    real = builtins.__import__

    def hook(module, *args, **kwargs):
        if module == name:
            fail()
        return real(module, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", hook)


@place("importing python-chess", (ValueError, messages.CHESS))
def _(fail, monkeypatch):
    import_failing("chess", fail, monkeypatch)
    return lambda game: game.legal_actions()


@place("python-chess's Move.from_uci")
def _(fail, monkeypatch):
    monkeypatch.setattr(chess.Move, "from_uci", classmethod(lambda cls, text: fail()))
    return lambda game: game.legal_actions()


@place("importing torch", (ValueError, messages.TORCH))
def _(fail, monkeypatch):
    import_failing("torch", fail, monkeypatch)
    return lambda game: game.encode()


@place("torch.tensor")
def _(fail, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", StandInTorch(tensor=fail))
    return lambda game: game.encode()


def numpy_bool_whose_type_fails(attribute, fail):
    """A value whose type's __module__ and __name__ would make it a NumPy boolean, but whose type raises when
    asked for `attribute`."""

    class Meta(type):
        def __getattribute__(cls, name):
            if name == attribute:
                fail()
            return super().__getattribute__(name)

    kind = Meta("bool_", (), {})
    type.__setattr__(kind, "__module__", "numpy")
    return kind()


NOT_BOOL = (TypeError, "terminal_value() argument 'player_is_white' must be bool, not bool_")


@place("the __module__ of a value's type in terminal_value", NOT_BOOL)
def _(fail, monkeypatch):
    return lambda game: game.terminal_value(numpy_bool_whose_type_fails("__module__", fail))


@place("the __name__ of a value's type in terminal_value", NOT_BOOL)
def _(fail, monkeypatch):
    return lambda game: game.terminal_value(numpy_bool_whose_type_fails("__name__", fail))


@place("a NumPy boolean's truth test")
def _(fail, monkeypatch):
    kind = type("bool_", (), {"__bool__": lambda self: fail()})
    kind.__module__ = "numpy"
    return lambda game: game.terminal_value(kind())


# --- the checks ---------------------------------------------------------------------------------------------------


def failed_call(make, kind, monkeypatch):
    """Runs the place's call on a game with history and castling rights; (the exception, the failure, the game)."""
    game = played(START_FEN, "e2e4", "c7c5", "g1f3")
    fail = Failure(kind)
    with monkeypatch.context() as patch:
        call = make(fail, patch)
        with pytest.raises(BaseException) as excinfo:
            call(game)
    return excinfo.value, fail, game


@pytest.mark.parametrize("kind", PASSING)
@pytest.mark.parametrize("make, ordinary", PLACES)
def test_passes_through_unchanged(make, ordinary, kind, snapshot, monkeypatch):
    before = snapshot(played(START_FEN, "e2e4", "c7c5", "g1f3"))
    exc, fail, game = failed_call(make, kind, monkeypatch)
    assert exc is fail.exc, f"{fail.exc!r} came out as {exc!r}"
    assert exc.__context__ is None and exc.__cause__ is None
    assert fail.runs == 1, "the module ran the failing code again"
    assert snapshot(game) == before


@pytest.mark.parametrize("kind", ORDINARY)
@pytest.mark.parametrize("make, ordinary", PLACES)
def test_ordinary_exceptions_keep_their_fate(make, ordinary, kind, snapshot, monkeypatch):
    before = snapshot(played(START_FEN, "e2e4", "c7c5", "g1f3"))
    exc, fail, game = failed_call(make, kind, monkeypatch)
    if ordinary is None:
        assert exc is fail.exc
    elif ordinary[0] is ValueError:
        messages.assert_own_error(exc, ordinary[1])
    else:
        assert type(exc) is ordinary[0] and str(exc) == ordinary[1]
    assert snapshot(game) == before
