"""Reference and memory leaks.  A training run makes hundreds of millions of calls, so every public method and
property is called many thousands of times, on its success path and on each of its error paths, and must leave
behind no reference to the objects it touched, no object the collector tracks and no memory the interpreter traced;
a long self-play loop must not grow the process.

A check warms up first, then runs several rounds of calls, collecting garbage before each count, and fails only
when every round grew: a one-off cache fill or a free list that happens to expand never fails it, a leak of one
reference per call always does."""
import ctypes
import gc
import os
import random
import sys
import tracemalloc
import types
from dataclasses import dataclass

import chess
import pytest

import kelvarn
from support import messages
from support.stand_ins import Hooked, StandInTorch
from support.views import START_FEN, played

Game = kelvarn.SelfPlayGame

ROUNDS = 4
CHEAP = 2000       # calls per round for calls that take microseconds
COSTLY = 200       # for encode(), legal_actions() and history import, which build hundreds of objects a call
RARE = 50          # for calls that make thousands of distinct floats


# --- measuring ----------------------------------------------------------------------------------------------------

# A round counts as grown when a measure rose by more than this.  Reference counts and tracked objects are exact;
# traced memory also moves by the few integers the probe itself keeps between two samples.
SLACK_BYTES = 4096


def sample(watched):
    gc.collect()
    objects = len(gc.get_objects())
    traced = tracemalloc.get_traced_memory()[0] if tracemalloc.is_tracing() else 0
    return (objects, traced, *map(sys.getrefcount, watched))


def measure_names(watched):
    return ["tracked objects", "traced bytes", *(f"references to {type(o).__name__} {o!r:.60}" for o in watched)]


def growth(call, watched, calls, rounds=ROUNDS):
    """The rise of every measure in each of `rounds` rounds of `calls` calls, after a round of warming up."""

    def run():
        for _ in range(calls):
            try:
                call()
            except Exception:
                pass

    run()
    deltas = []
    for _ in range(rounds):
        before = sample(watched)
        run()
        after = sample(watched)
        deltas.append(tuple(a - b for a, b in zip(after, before)))
    return deltas


def leaks(deltas, watched):
    """The measures that grew in every round, with their rises."""
    found = {}
    for i, name in enumerate(measure_names(watched)):
        rises = [d[i] for d in deltas]
        if all(rise > (SLACK_BYTES if i == 1 else 0) for rise in rises):
            found[name] = rises
    return found


@pytest.fixture
def probe():
    """Counts only what the calls under test create: everything alive before is frozen out of the collector's
    view, and allocations are traced."""
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start(1)
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()
        if started:
            tracemalloc.stop()


def test_the_probe_sees_leaks_and_nothing_else(probe):
    kept, target = [], object()
    assert leaks(growth(lambda: None, (target,), CHEAP), (target,)) == {}
    leaked = leaks(growth(lambda: kept.append([0.0]), (), COSTLY), ())
    assert set(leaked) == {"tracked objects", "traced bytes"}
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]
    leaked = leaks(growth(lambda: incref(target), (target,), CHEAP), (target,))
    assert list(leaked) == [measure_names((target,))[2]]
    assert leaked[measure_names((target,))[2]] == [CHEAP] * ROUNDS


# --- objects the cases hand to the module -------------------------------------------------------------------------


class Boom(Exception):
    """Raised by callbacks; it passes through the module."""


def boom(*args, **kwargs):
    raise Boom("raised by the caller's code")


class FenMethod:
    def __init__(self, result):
        self.result = result

    def fen(self):
        return self.result


class FenValue:
    def __init__(self, value):
        self.fen = value


class FenProperty:
    @property
    def fen(self):
        raise Boom("the lookup fails")


class UciMethod:
    def __init__(self, result):
        self.result = result

    def uci(self):
        return self.result


class UciValue:
    def __init__(self, value):
        self.uci = value


class UciProperty:
    @property
    def uci(self):
        raise Boom("the lookup fails")


class Text(str):
    pass


class Tolist:
    def __init__(self, result):
        self.result = result

    def tolist(self):
        return self.result


class FramesThenBoom:
    """An iterable of frames whose iterator fails after `good` of them."""

    def __init__(self, entry, good):
        self.entry, self.good = entry, good

    def __iter__(self):
        for _ in range(self.good):
            yield self.entry
        raise Boom("the iterator fails")


class NumpyBoolRaising:
    """Taken for a NumPy boolean by its type's name and module; its truth test fails."""

    def __bool__(self):
        raise Boom("truth test")


NumpyBoolRaising.__name__ = "bool_"
NumpyBoolRaising.__module__ = "numpy"

NESTED = [[float((r * 13 + c) % 3 == 0) * 0.5 for c in range(13)] for r in range(64)]
FLAT = [v for row in NESTED for v in row]


def rows_of(count, width=13):
    return [[0.0] * width for _ in range(count)]


# --- the cases ----------------------------------------------------------------------------------------------------


@dataclass
class Case:
    call: object
    watch: tuple = ()
    raises: type = None
    message: str = None
    calls: int = CHEAP


@dataclass
class Env:
    game: Game            # Black to move after 1. e4 c5 2. Nf3, four frames
    torch: StandInTorch      # installed as the module torch
    monkeypatch: pytest.MonkeyPatch

    def fresh_torch(self, drop=None, **kwargs):
        stand_in = StandInTorch(**kwargs)
        if drop:
            delattr(stand_in, drop)
        self.monkeypatch.setitem(sys.modules, "torch", stand_in)
        return stand_in

    def patch_from_uci(self, replacement):
        self.monkeypatch.setattr(chess.Move, "from_uci", classmethod(replacement))


REAL_FROM_UCI = chess.Move.from_uci


def _legal_actions_with_from_uci(env, replacement, raises):
    env.patch_from_uci(replacement)
    return Case(env.game.legal_actions, (chess.Move, env.game), raises, calls=COSTLY)


def _from_uci_applying(env):
    game = env.game

    def from_uci(cls, text):
        game.apply("e7e5")  # the listing holds the game: RuntimeError escapes
        return REAL_FROM_UCI(text)

    return _legal_actions_with_from_uci(env, from_uci, RuntimeError)


def _from_uci_failing_midway(env):
    def from_uci(cls, text):
        if text == "d7d6":
            raise Boom(text)
        return REAL_FROM_UCI(text)

    return _legal_actions_with_from_uci(env, from_uci, Boom)


def _chess_module(env, **attributes):
    stand_in = types.ModuleType("chess")
    stand_in.__dict__.update(attributes)
    env.monkeypatch.setitem(sys.modules, "chess", stand_in)
    return Case(env.game.legal_actions, (stand_in,), AttributeError)


def _tensor_applying(env):
    game = env.game
    torch = env.fresh_torch(tensor=lambda rows, dtype: game.apply("e7e5"))
    return Case(game.encode, (torch, torch.float32, game), RuntimeError, calls=COSTLY)


def _torch_case(env, raises, message=None, **kwargs):
    torch = env.fresh_torch(**kwargs)
    watched = (torch, torch.float32) if hasattr(torch, "float32") else (torch,)
    return Case(env.game.encode, watched, raises, message, calls=COSTLY)


def _missing_module(env, name, call, message):
    env.monkeypatch.setitem(sys.modules, name, None)
    return Case(call(env.game), (env.game,), ValueError, message, calls=COSTLY)


def _numpy_true(env):
    numpy = pytest.importorskip("numpy")
    return Case(lambda: env.game.terminal_value(numpy.True_), (numpy.True_,))


def _numpy_history(env):
    numpy = pytest.importorskip("numpy")
    entry = numpy.zeros((64, 13), dtype=numpy.float32)
    return Case(lambda: Game(None, [entry]), (entry,), calls=RARE)


def _on_clone(base, action):
    return Case(lambda: base.clone().apply(action), (base, *touched(action)))


def touched(arg, depth=2):
    """The argument and what the module reaches through it: the attributes of a helper object, the first entries
    of a history, and theirs."""
    found = {id(arg): arg}
    if depth:
        if isinstance(arg, (list, tuple)):
            inner = arg[:2]
        elif hasattr(arg, "__dict__") and not isinstance(arg, (type, types.ModuleType)):
            inner = list(vars(arg).values())
        else:
            inner = []
        for item in inner:
            found.update((id(o), o) for o in touched(item, depth - 1))
    return tuple(found.values())


def _watched_call(make, arg, raises=None, message=None, calls=CHEAP):
    return Case(lambda: make(arg), touched(arg), raises, message, calls)


CASES = [
    # construction
    ("construct the start position", lambda e: Case(Game)),
    ("construct from FEN text", lambda e: _watched_call(Game, "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1")),
    ("construct from a python-chess Board", lambda e: _watched_call(Game, chess.Board(), calls=COSTLY)),
    ("construct from an object whose fen is text", lambda e: _watched_call(Game, FenValue(START_FEN))),
    ("construct from a str subclass", lambda e: _watched_call(Game, Text(START_FEN))),
    ("construct by keyword", lambda e: Case(lambda: Game(board=None, history_tensors=None))),
    ("history of nested lists",
     lambda e: _watched_call(lambda h: Game(None, h), [NESTED, NESTED, NESTED], calls=COSTLY)),
    ("history of flat lists", lambda e: _watched_call(lambda h: Game(None, h), [FLAT], calls=COSTLY)),
    ("history of tuples",
     lambda e: _watched_call(lambda h: Game(None, h), [tuple(map(tuple, NESTED))], calls=COSTLY)),
    ("history of tolist objects", lambda e: _watched_call(lambda h: Game(None, h), [Tolist(NESTED)], calls=COSTLY)),
    ("history from a generator",
     lambda e: Case(lambda: Game(None, (NESTED for _ in range(2))), (NESTED,), calls=COSTLY)),
    ("ten frames of which eight are kept",
     lambda e: _watched_call(lambda h: Game(None, h), [FLAT] * 10, calls=COSTLY)),
    ("history of numpy arrays", _numpy_history),
    ("empty history", lambda e: _watched_call(lambda h: Game(None, h), [])),
    # reads
    ("turn", lambda e: Case(lambda: e.game.turn, (e.game,))),
    ("current_player", lambda e: Case(e.game.current_player, (e.game,))),
    ("board", lambda e: Case(lambda: e.game.board, (e.game,))),
    ("castle_eligible", lambda e: Case(e.game.castle_eligible, (e.game,))),
    ("clone", lambda e: Case(e.game.clone, (e.game,))),
    ("clone of a game with imported frames", lambda e: Case(Game(None, [FLAT] * 3).clone)),
    ("is_terminal", lambda e: Case(e.game.is_terminal, (e.game,))),
    ("terminal_value", lambda e: Case(lambda: e.game.terminal_value(player_is_white=True), (e.game,))),
    ("terminal_value of a finished game",
     lambda e: _watched_call(played("r2k4/8/8/8/8/8/8/3QK3 b - - 0 1", "d8d7", "d1d7").terminal_value, False)),
    ("terminal_value of a numpy bool", _numpy_true),
    ("legal_actions", lambda e: Case(e.game.legal_actions, (e.game, chess.Move, sys.modules["chess"]),
                                     calls=COSTLY)),
    ("encode", lambda e: Case(e.game.encode, (e.game, e.torch, e.torch.float32, e.torch.tensor), calls=COSTLY)),
    ("encode of imported frames",
     lambda e: Case(Game(None, [FLAT, NESTED]).encode, (e.torch, e.torch.float32), calls=RARE)),
    # moves
    ("action_index of text", lambda e: _watched_call(e.game.action_index, "d7d5")),
    ("action_index of a python-chess Move", lambda e: _watched_call(e.game.action_index, chess.Move.from_uci("b8c6"))),
    ("action_index of a promotion", lambda e: _watched_call(e.game.action_index, chess.Move.from_uci("b2b1n"))),
    ("action_index of an object with a uci method", lambda e: _watched_call(e.game.action_index, UciMethod("e7e5"))),
    ("action_index of an object whose uci is text", lambda e: _watched_call(e.game.action_index, UciValue("e7e5"))),
    ("action_index by keyword", lambda e: Case(lambda: e.game.action_index(action="e7e6"), (e.game,))),
    ("apply text", lambda e: _on_clone(e.game, "d7d5")),
    ("apply a python-chess Move", lambda e: _on_clone(e.game, chess.Move.from_uci("b8c6"))),
    ("apply an object with a uci method", lambda e: _on_clone(e.game, UciMethod("g8f6"))),
    ("apply a str subclass", lambda e: _on_clone(e.game, Text("d8a5"))),
    ("apply castling", lambda e: _on_clone(Game("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"), "e1c1")),
    ("apply a promotion", lambda e: _on_clone(Game("4k3/P7/8/8/8/8/8/4K3 w - - 0 1"), "a7a8q")),
    ("apply en passant", lambda e: _on_clone(played(START_FEN, "e2e4", "a7a6", "e4e5", "d7d5"), "e5d6")),
    ("apply a king capture", lambda e: _on_clone(played("r2k4/8/8/8/8/8/8/3QK3 b - - 0 1", "d8d7"), "d1d7")),
    # the module's own ValueErrors
    ("board of the wrong type", lambda e: _watched_call(Game, 42, ValueError, messages.BOARD)),
    ("board whose fen lookup raises", lambda e: _watched_call(Game, FenProperty(), ValueError, messages.BOARD)),
    ("board whose fen is neither text nor callable",
     lambda e: _watched_call(Game, FenValue(42), ValueError, messages.BOARD)),
    ("invalid FEN text", lambda e: _watched_call(Game, "rnbqkbnr w", ValueError, messages.FEN)),
    ("invalid FEN from a fen method", lambda e: _watched_call(Game, FenMethod("8/8/8/8/8/8/8/8 w - - 0 1"),
                                                               ValueError, messages.FEN)),
    ("FEN text with a lone surrogate", lambda e: _watched_call(Game, START_FEN + "\ud800", ValueError, messages.FEN)),
    ("entry in neither form", lambda e: _watched_call(lambda h: Game(None, h), [object()], ValueError,
                                                       messages.SHAPE)),
    ("entry whose tolist gives neither form",
     lambda e: _watched_call(lambda h: Game(None, h), [Tolist("x" * 832)], ValueError, messages.SHAPE)),
    ("entry with a string value", lambda e: _watched_call(lambda h: Game(None, h), [FLAT[:-1] + ["0"]], ValueError,
                                                           messages.SHAPE, calls=COSTLY)),
    ("entry of the wrong length",
     lambda e: _watched_call(lambda h: Game(None, h), [FLAT[:800]], ValueError, messages.LENGTH, calls=COSTLY)),
    ("entry of the wrong row count",
     lambda e: _watched_call(lambda h: Game(None, h), [rows_of(63)], ValueError, messages.ROWS, calls=COSTLY)),
    ("entry with a short row", lambda e: _watched_call(lambda h: Game(None, h), [rows_of(63) + [[0.0] * 12]],
                                                        ValueError, messages.COLUMNS, calls=COSTLY)),
    ("bad entry after two good ones",
     lambda e: _watched_call(lambda h: Game(None, h), [FLAT, NESTED, []], ValueError, messages.ROWS, calls=COSTLY)),
    ("action of the wrong type", lambda e: _watched_call(e.game.apply, 5, ValueError, messages.ACTION)),
    ("action whose uci lookup raises",
     lambda e: _watched_call(e.game.action_index, UciProperty(), ValueError, messages.ACTION)),
    ("action whose uci is neither text nor callable",
     lambda e: _watched_call(e.game.apply, UciValue(b"e7e5"), ValueError, messages.ACTION)),
    ("action text with a lone surrogate",
     lambda e: _watched_call(e.game.apply, "e7\udc80e5", ValueError, messages.ACTION)),
    ("unparsable move text", lambda e: _watched_call(e.game.apply, "e9e5", ValueError, messages.UCI)),
    ("python-chess null move", lambda e: _watched_call(e.game.action_index, chess.Move.null(), ValueError,
                                                        messages.UCI)),
    ("uci method giving unparsable text",
     lambda e: _watched_call(e.game.apply, UciMethod("e7e8k"), ValueError, messages.UCI)),
    ("python-chess missing", lambda e: _missing_module(e, "chess", lambda g: g.legal_actions, messages.CHESS)),
    ("torch missing", lambda e: _missing_module(e, "torch", lambda g: g.encode, messages.TORCH)),
    # moves that have no result on the board
    ("apply from an empty square", lambda e: _watched_call(e.game.apply, "e6e5", ValueError, messages.EMPTY_FROM)),
    ("apply a piece of the side not to move",
     lambda e: _watched_call(e.game.apply, "e4e5", ValueError, messages.NOT_MOVERS)),
    ("apply onto a piece of one's own", lambda e: _watched_call(e.game.apply, "d8d7", ValueError, messages.OWN_PIECE)),
    ("apply castling without a rook",
     lambda e: _watched_call(Game("4k3/8/8/8/8/8/8/4K3 w - - 0 1").apply, "e1g1", ValueError, messages.NO_ROOK)),
    # TypeErrors of binding and conversion
    ("apply without an argument", lambda e: Case(e.game.apply, (e.game,), TypeError)),
    ("apply with two arguments", lambda e: Case(lambda: e.game.apply("e7e5", "e7e6"), (e.game,), TypeError)),
    ("apply with an unknown keyword", lambda e: Case(lambda: e.game.apply(move="e7e5"), (e.game,), TypeError)),
    ("a method without parameters given one", lambda e: _watched_call(e.game.clone, "x", TypeError)),
    ("constructor with three arguments", lambda e: Case(lambda: Game(None, None, None), (), TypeError)),
    ("constructor with an unknown keyword", lambda e: Case(lambda: Game(fen=START_FEN), (), TypeError)),
    ("method through the class on another object", lambda e: _watched_call(Game.castle_eligible, object(),
                                                                            TypeError)),
    ("history that is not iterable", lambda e: Case(lambda: Game(None, 5), (), TypeError)),
    ("fen method giving a non-str", lambda e: _watched_call(Game, FenMethod(42), TypeError)),
    ("uci method giving a non-str", lambda e: _watched_call(e.game.apply, UciMethod(42), TypeError)),
    ("uci method giving None", lambda e: _watched_call(e.game.action_index, UciMethod(None), TypeError)),
    ("terminal_value(1)", lambda e: _watched_call(e.game.terminal_value, 1, TypeError)),
    ("terminal_value(None)", lambda e: _watched_call(e.game.terminal_value, None, TypeError)),
    # conflicting use of one game
    ("uci callback reading the game inside apply",
     lambda e: _watched_call(e.game.apply, Hooked("e7e5", lambda: e.game.turn), RuntimeError)),
    ("uci callback applying inside action_index",
     lambda e: _watched_call(e.game.action_index, Hooked("e7e5", lambda: e.game.apply("e7e5")), RuntimeError)),
    ("from_uci applying inside legal_actions", _from_uci_applying),
    ("tensor applying inside encode", _tensor_applying),
    # exceptions of the caller's code passing through
    ("fen method raising", lambda e: _watched_call(Game, type("FenRaises", (), {"fen": boom})(), Boom)),
    ("uci method raising", lambda e: _watched_call(e.game.apply, type("UciRaises", (), {"uci": boom})(), Boom)),
    ("uci method giving a lone surrogate",
     lambda e: _watched_call(e.game.action_index, UciMethod("e7e5\udc80"), UnicodeEncodeError)),
    ("tolist raising", lambda e: _watched_call(lambda h: Game(None, h), [FLAT, type("T", (), {"tolist": boom})()],
                                                Boom, calls=COSTLY)),
    ("history iterator raising", lambda e: _watched_call(lambda h: Game(None, h), FramesThenBoom(FLAT, 2), Boom,
                                                          calls=COSTLY)),
    ("from_uci raising part way through the list", _from_uci_failing_midway),
    ("python-chess without Move", lambda e: _chess_module(e)),
    ("python-chess Move without from_uci", lambda e: _chess_module(e, Move=type("Move", (), {}))),
    ("torch.tensor raising", lambda e: _torch_case(e, Boom, tensor=boom)),
    ("torch without tensor", lambda e: _torch_case(e, AttributeError, drop="tensor")),
    ("torch without float32", lambda e: _torch_case(e, AttributeError, drop="float32")),
    ("numpy bool whose truth test raises", lambda e: _watched_call(e.game.terminal_value, NumpyBoolRaising(), Boom)),
]


@pytest.fixture
def env(monkeypatch):
    torch = StandInTorch()
    monkeypatch.setitem(sys.modules, "torch", torch)
    return Env(played(START_FEN, "e2e4", "c7c5", "g1f3"), torch, monkeypatch)


def check_outcome(case):
    """The case really takes the path its name says."""
    if case.raises is None:
        case.call()
        return
    with pytest.raises(case.raises) as excinfo:
        case.call()
    assert type(excinfo.value) is case.raises
    if case.message is not None:
        messages.assert_own_error(excinfo.value, case.message)


@pytest.mark.parametrize("make", [pytest.param(make, id=name) for name, make in CASES])
def test_no_leak(make, env, probe):
    case = make(env)
    check_outcome(case)
    watched = (Game, None, True, False, *case.watch)
    assert leaks(growth(case.call, watched, case.calls), watched) == {}


# --- resident memory ------------------------------------------------------------------------------------------------


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def self_play(rng, torch, cycles):
    """The cycle of a training loop: branch a copy for search, list and index the moves, encode, play."""
    game = Game()
    for _ in range(cycles):
        search = game.clone()
        moves = search.legal_actions()
        if not moves or game.is_terminal():
            game.terminal_value(True)
            game = Game()
            continue
        policy = [search.action_index(move) for move in moves]
        assert len(torch.tensor(search.encode(), dtype=torch.float32)) == 64 and len(policy) == len(moves)
        search.apply(rng.choice(moves))
        game.apply(rng.choice(moves))


def imported_play(rng, torch, cycles):
    """Games started from caller frames, whose values are kept in storage of the module's own."""
    history = [[rng.random() for _ in range(832)] for _ in range(8)]
    for _ in range(cycles):
        game = Game(None, history)
        copy = game.clone()
        copy.apply("e2e4")
        copy.encode()
        with pytest.raises(ValueError):
            Game(None, history[:3] + [[]])


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.parametrize("loop, cycles", [pytest.param(self_play, 1500, id="self-play cycle"),
                                          pytest.param(imported_play, 300, id="games from imported frames")])
def test_resident_memory_stays_flat(loop, cycles, env):
    rng = random.Random(7)
    loop(rng, env.torch, cycles)
    grown = []
    for _ in range(5):
        gc.collect()
        before = resident_bytes()
        loop(rng, env.torch, cycles)
        gc.collect()
        grown.append(resident_bytes() - before)
    # malloc keeps and reuses what it freed; a leak shows as growth in every round
    assert not all(g > 64 * 1024 for g in grown), grown
