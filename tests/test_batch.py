"""GameBatch: its surface, construction, buffers, hostile input, pickling, reset and threads.

Agreement with SelfPlayGame move by move is tests/test_batch_differential.py's; here every failed call is also
checked to change nothing, by comparing the full state of every game (the pickled bytes hold every field of every
record) before and after.
"""
import array
import copy
import os
import pickle
import random
import subprocess
import sys
import sysconfig
import threading

import numpy as np
import pytest

import kelvarn
import kelvarn_batch as kb

N = 3
KINGS_APART = "4k2r/p7/3K4/8/8/8/8/8 w k - 0 1"
PROMOTION = "3rkr2/4P3/8/8/8/8/8/4K3 w - - 0 1"


def state(batch):
    """Every field of every game, its start record and plies, as bytes."""
    return batch.__reduce__()[1][0]


def code(uci):
    return kb.code_from_uci(uci)


@pytest.fixture
def batch():
    """Three games a few moves in, one of them started from a FEN with castling rights and one after illegal play
    that no FEN can hold (the kings side by side)."""
    games = [kelvarn.SelfPlayGame(), kelvarn.SelfPlayGame(KINGS_APART), kelvarn.SelfPlayGame(PROMOTION)]
    games[0].apply("e2e4")
    batch = kb.GameBatch.from_games(games)
    assert batch.step([code("e7e5"), code("d6d7"), code("e1e2")]).tolist() == [kb.PLAYED] * 3
    return batch


# ---- Surface ------------------------------------------------------------------------------------------------

def test_constants():
    assert kb.ACTIONS == 4352 and kb.MAX_LEGAL_MOVES == 1686
    names = ["PLAYED", "EMPTY_FROM_SQUARE", "NOT_MOVERS_PIECE", "SAME_SQUARE", "CAPTURES_OWN_PIECE",
             "CASTLING_WITHOUT_ROOK", "CASTLING_ROOK_BLOCKED", "NO_MOVE_WITH_INDEX"]
    assert [getattr(kb, name) for name in names] == list(range(len(names)))
    assert len(kb.STATUS_MESSAGES) == len(names)
    assert kb.STATUS_MESSAGES[kb.PLAYED] == "" and kb.STATUS_MESSAGES[-1] == "no legal move has this index"
    assert set(names) <= set(kb.__all__)


@pytest.mark.parametrize("uci, status", [
    ("e3e4", kb.EMPTY_FROM_SQUARE),
    ("e7e6", kb.NOT_MOVERS_PIECE),
    ("e2e2", kb.SAME_SQUARE),
    ("e1d1", kb.CAPTURES_OWN_PIECE),
], ids=["empty from-square", "other side's piece", "same square", "own piece captured"])
def test_status_messages_are_applys(uci, status):
    game = kelvarn.SelfPlayGame()
    with pytest.raises(ValueError) as raised:
        game.apply(uci)
    assert str(raised.value) == kb.STATUS_MESSAGES[status]
    assert kb.GameBatch(1).step([code(uci)]).tolist() == [status]


def test_class_is_closed(batch):
    with pytest.raises(TypeError):
        type("Derived", (kb.GameBatch,), {})
    with pytest.raises(AttributeError):
        batch.extra = 1
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(batch)
    with pytest.raises(AttributeError):
        batch.turn = None


def test_imports_without_chess_or_torch():
    script = (
        "import sys; sys.modules['chess'] = None; sys.modules['torch'] = None\n"
        "import kelvarn_batch as kb\n"
        "b = kb.GameBatch(2); b.step_index([796, 796]); b.observe(); b.legal_mask(); b.legal_moves()\n"
        "assert kb.code_to_uci(kb.code_from_uci('e7e8q')) == 'e7e8q'\n"
        "try:\n    kb.code_to_move(0)\nexcept ImportError:\n    print('refused')\n"
    )
    result = subprocess.run([sys.executable, "-c", script], env=child_environment(), capture_output=True, text=True,
                            check=True)
    assert result.stdout == "refused\n"


# kelvarn's namespace holds SelfPlayGame alone: the batch finds kelvarn's C API from the class, whatever the order
# the two modules were imported in, and after kelvarn was reloaded or imported afresh.
REACHES_SELFPLAY = '''
import kelvarn_batch as kb
{before}
import importlib, kelvarn
{after}
game = kelvarn.SelfPlayGame()
game.apply("e2e4")
batch = kb.GameBatch.from_games([game])
assert type(batch.game(0)) is kelvarn.SelfPlayGame and batch.game(0).board == game.board
print([n for n in dir(kelvarn) if not n.startswith("__")])
'''


@pytest.mark.parametrize("before, after", [
    ("", ""),
    ("kb.GameBatch(1)", "importlib.reload(kelvarn)"),
    ("", "import sys; del sys.modules['kelvarn']; kelvarn = importlib.import_module('kelvarn')"),
    ("import kelvarn; kb.GameBatch(1).game(0)", "importlib.reload(kelvarn)"),
], ids=["kelvarn imported second", "reloaded", "imported afresh", "reloaded after use"])
def test_the_batch_reaches_selfplaygame_without_a_module_attribute(before, after):
    script = REACHES_SELFPLAY.format(before=before, after=after)
    result = subprocess.run([sys.executable, "-c", script], env=child_environment(), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['SelfPlayGame']\n"


def test_a_stand_in_for_kelvarn_is_refused():
    script = (
        "import sys, types\n"
        "fake = types.ModuleType('kelvarn'); fake.SelfPlayGame = type('SelfPlayGame', (), {})\n"
        "sys.modules['kelvarn'] = fake\n"
        "import kelvarn_batch as kb\n"
        "try:\n    kb.GameBatch.from_games([])\nexcept ImportError as error:\n    print(error)\n"
        "try:\n    kb.GameBatch(1).game(0)\nexcept ImportError as error:\n    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], env=child_environment(), capture_output=True, text=True,
                            check=True)
    assert result.stdout == "kelvarn.SelfPlayGame does not come from kelvarn's extension module\n" * 2


def child_environment():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("PYTHON_GIL", None)
    # Under the sanitizer run a child interpreter leaves blocks of its own at exit, which LeakSanitizer would
    # report; this process checks the module's leaks before it shuts down.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a build without the GIL")
def test_import_keeps_the_gil_disabled():
    # A fresh interpreter, so that no other extension imported by the test run has turned the GIL on.
    code = "import sys; import kelvarn_batch; kelvarn_batch.GameBatch(2).observe(); print(sys._is_gil_enabled())"
    result = subprocess.run([sys.executable, "-c", code], env=child_environment(), capture_output=True, text=True,
                            check=True)
    assert result.stdout.split() == ["False"]


# ---- Construction -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, error", [
    (0, ValueError), (-1, ValueError), (-2**70, ValueError),
    (2**40, MemoryError), (2**70, MemoryError),
    (1.0, TypeError), ("2", TypeError), (True, TypeError), (None, TypeError),
], ids=["zero", "negative", "hugely negative", "too many", "beyond 64 bits", "float", "str", "bool", "None"])
def test_refused_sizes(n, error):
    with pytest.raises(error):
        kb.GameBatch(n)


def test_size_by_index_and_keyword():
    assert len(kb.GameBatch(np.int64(5))) == 5 and len(kb.GameBatch(n=2)) == 2


@pytest.mark.parametrize("fen", [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "4k3/8/8/8/8/8/8/4K3 w - -",
    "4k3/8/8/8/8/8/8/4K3 w",
    "4k3/8/8/8/8/8/8/3KK3 w - - 0 1",
    "3k4/3K4/8/8/8/8/8/8 w - - 0 1",
    "4k3/8/8/8/8/8/8/4K2R w KQ - 0 1",
    "4k3/4Q3/8/8/8/8/8/4K3 w - - 0 1",
    "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
    "4k3/8/8/4P3/8/8/8/4K3 w - d6 0 1",
    "\ud800",
], ids=["start", "four fields", "three fields", "two white kings", "kings side by side", "rights without rook",
        "side not to move in check", "en passant", "en passant without its pawn", "lone surrogate"])
def test_fens_are_accepted_as_selfplaygame_accepts_them(fen):
    try:
        game = kelvarn.SelfPlayGame(fen)
    except ValueError as error:
        with pytest.raises(ValueError, match=f"^{error}$"):
            kb.GameBatch.from_fens([fen])
        return
    batch = kb.GameBatch.from_fens(iter([fen, fen]))
    assert batch.game(1).board == game.board and batch.game(1).castle_eligible() == game.castle_eligible()


@pytest.mark.parametrize("method, argument, error", [
    ("from_fens", [], ValueError),
    ("from_fens", [b"4k3/8/8/8/8/8/8/4K3 w - - 0 1"], TypeError),
    ("from_fens", 5, TypeError),
    ("from_games", [], ValueError),
    ("from_games", ["4k3/8/8/8/8/8/8/4K3 w - - 0 1"], TypeError),
    ("from_games", [kb.GameBatch(1)], TypeError),
], ids=["no texts", "bytes", "not iterable", "no games", "text for a game", "a batch for a game"])
def test_refused_sources(method, argument, error):
    with pytest.raises(error):
        getattr(kb.GameBatch, method)(argument)


@pytest.mark.parametrize("hint", [0, 1, 2**62, 2**31], ids=["none", "too few", "beyond memory", "beyond the limit"])
def test_a_length_hint_is_only_a_hint(hint):
    class Texts:
        def __iter__(self):
            return iter([KINGS_APART] * 3)

        def __length_hint__(self):
            return hint

    assert len(kb.GameBatch.from_fens(Texts())) == 3


def test_from_games_copies_records_as_they_stand(batch, rows):
    # After d6d7 the kings stand side by side, which FEN reading refuses; and Black is not recorded as in check.
    game = batch.game(1)
    assert game.board[1][3] == 6 and game.board[0][4] == -6
    again = kb.GameBatch.from_games([game])
    assert np.array_equal(again.observe()[0], batch.observe()[1])
    assert again.in_check.tolist() == [True]
    assert again.legal_moves()[0][0].tolist() == batch.legal_moves()[0][1].tolist()
    assert np.array(rows(game), dtype=np.float32).tobytes() == batch.observe()[1].tobytes()


# ---- Buffers ------------------------------------------------------------------------------------------------

def test_observe_into_caller_buffers(batch):
    fresh = batch.observe()
    out = np.full((N, 64, 106), 7.0, dtype=np.float32)
    assert batch.observe(out) is out and out.tobytes() == fresh.tobytes()
    flat = array.array("f", bytes(4 * N * 64 * 106))
    view = memoryview(flat).cast("B").cast("f", [N, 64, 106])
    assert batch.observe(out=view) is view and flat.tobytes() == fresh.tobytes()
    mask = np.ones((N, kb.ACTIONS), dtype=bool)
    assert batch.legal_mask(mask) is mask and np.array_equal(mask, batch.legal_mask())


def test_observe_into_a_tensor():
    torch = pytest.importorskip("torch")
    batch = kb.GameBatch(2)
    tensor = torch.empty((2, 64, 106), dtype=torch.float32)
    batch.observe(tensor.numpy())
    assert tensor.numpy().tobytes() == batch.observe().tobytes()


def test_legal_moves_layout(batch):
    codes, counts = batch.legal_moves()
    assert codes.shape == (N, kb.MAX_LEGAL_MOVES) and codes.dtype == np.uint16
    assert counts.shape == (N,) and counts.dtype == np.int32
    for i in range(N):
        listed = [kb.code_from_move(m) for m in batch.game(i).legal_actions()]
        assert codes[i, :counts[i]].tolist() == listed and not codes[i, counts[i]:].any()


def test_state_arrays():
    # In check; stalemate; mate; an ordinary position.
    batch = kb.GameBatch.from_fens(["4k3/8/8/8/8/8/8/4K2q w - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",
                                    "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "4k3/8/8/8/8/8/8/n3K3 b - - 0 1"])
    assert batch.in_check.tolist() == [True, False, True, False]
    assert batch.no_legal_move.tolist() == [False, True, True, False]
    assert batch.turn.tolist() == [True, False, False, False]
    assert batch.terminal.tolist() == [False] * 4 and batch.value.tolist() == [0.0] * 4
    # Kings stepping next to the other king give check; the knight jumping (illegally) onto e1 takes the king.
    batch.step([code("e1d2"), code("h8h7"), code("h8g7"), code("a1e1")])
    assert batch.in_check.tolist() == [False, True, True, False]
    assert batch.terminal.tolist() == [False, False, False, True]
    assert batch.value.tolist() == [0.0, 0.0, 0.0, -1.0] and batch.value.dtype == np.float32
    assert batch.turn.tolist() == [False, True, True, True]
    assert batch.plies.tolist() == [1, 1, 1, 1]


def test_shared_promotion_index_plays_the_first_listed():
    batch = kb.GameBatch.from_fens([PROMOTION])
    game = batch.game(0)
    first = next(m for m in game.legal_actions() if m.promotion)
    shared = [m.uci() for m in game.legal_actions() if game.action_index(m) == game.action_index(first)]
    assert len(shared) > 1
    assert batch.step_index([game.action_index(first)]).tolist() == [kb.PLAYED]
    game.apply(first)
    assert batch.game(0).board == game.board


# ---- Move codes ---------------------------------------------------------------------------------------------

def test_codes_round_trip():
    game = kelvarn.SelfPlayGame("r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1")
    for move in game.legal_actions():
        value = kb.code_from_move(move)
        assert kb.code_from_uci(move.uci()) == value and kb.code_to_uci(value) == move.uci()
        assert kb.code_to_move(value) == move
    assert kb.code_from_uci("e7e8q") == 52 | 60 << 6 | 4 << 12 and kb.code_to_uci(20479) == "h8h8q"


@pytest.mark.parametrize("function, argument, error", [
    (kb.code_from_uci, "e7e8k", ValueError), (kb.code_from_uci, "0000", ValueError), (kb.code_from_uci, 5, TypeError),
    (kb.code_to_uci, 5 << 12, ValueError), (kb.code_to_uci, -1, ValueError), (kb.code_to_uci, True, TypeError),
    (kb.code_to_uci, 1.0, TypeError), (kb.code_from_move, "e2e4", TypeError), (kb.code_to_move, 2**64, ValueError),
], ids=["king promotion", "null move text", "int for text", "code too large", "negative code", "bool code",
        "float code", "text for a Move", "code beyond 64 bits"])
def test_refused_codes(function, argument, error):
    with pytest.raises(error):
        function(argument)


def test_null_move_has_no_code():
    import chess
    with pytest.raises(ValueError, match="^Invalid UCI move$"):
        kb.code_from_move(chess.Move.null())


# ---- Hostile input: every failed call changes nothing -------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


BAD_MOVES = [
    ([1.0, 2.0, 3.0], TypeError), (np.array([1.0, 2.0, 3.0]), TypeError), (np.array([1, 2, 3], dtype=np.float16), TypeError),
    (np.array([True, False, True]), TypeError), (np.array([1, 2, 3], dtype=object), TypeError),
    ([True, 1, 2], TypeError), ("abc", TypeError), (None, TypeError), ({0: 1}, TypeError), (iter([1, 2, 3]), TypeError),
    ([[1], [2], [3]], TypeError), ([1, 2], ValueError), (np.zeros(4, dtype=np.int64), ValueError),
    (np.zeros((3, 1), dtype=np.int64), ValueError), (np.int64(3), ValueError), ([796, 796, -1], ValueError),
    ([796, 796, 2**64], ValueError), (np.array([1, 1, -1], dtype=np.int8), ValueError),
    (np.array([1, 1, 2**63], dtype=np.uint64), ValueError), ([796, 796, Index(RuntimeError())], TypeError),
    ([796, 796, Index(2**70)], ValueError),
]
BAD_MOVE_IDS = ["float list", "float64 array", "float16 array", "bool array", "object array", "bool item", "str",
                "None", "dict", "iterator", "nested lists", "too short", "too long", "two-dimensional", "scalar",
                "negative at the end", "beyond 64 bits", "negative int8", "huge uint64", "failing __index__",
                "huge __index__"]


@pytest.mark.parametrize("method", ["step", "step_index"])
@pytest.mark.parametrize("values, error", BAD_MOVES, ids=BAD_MOVE_IDS)
def test_refused_moves_change_nothing(batch, method, values, error):
    before = state(batch)
    with pytest.raises(error):
        getattr(batch, method)(values)
    assert state(batch) == before


@pytest.mark.parametrize("method, limit", [("step", 5 << 12), ("step_index", kb.ACTIONS)])
def test_range_limits(batch, method, limit):
    before = state(batch)
    with pytest.raises(ValueError):
        getattr(batch, method)([0, 0, limit])
    assert state(batch) == before
    getattr(batch, method)(np.array([0, 0, limit - 1], dtype=">u2"))  # byte-swapped is read as its value


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3), MemoryError(), GeneratorExit()],
                         ids=["KeyboardInterrupt", "SystemExit", "MemoryError", "GeneratorExit"])
def test_interrupts_pass_through(batch, raised):
    before = state(batch)

    def texts():
        yield "4k3/8/8/8/8/8/8/4K3 w - - 0 1"
        raise raised

    class Failing:
        def __len__(self):
            return N

        def __getitem__(self, i):
            raise raised

    for call in (lambda: batch.step([796, 796, Index(raised)]), lambda: batch.step_index(Failing()),
                 lambda: kb.GameBatch.from_fens(texts()), lambda: kb.GameBatch(Index(raised))):
        with pytest.raises(type(raised)) as caught:
            call()
        assert caught.value is raised
    assert state(batch) == before


def test_calls_without_numpy_fail_before_any_change(batch, monkeypatch):
    before = state(batch)
    monkeypatch.setitem(sys.modules, "numpy", None)
    for call in (lambda: batch.step([0, 0, 0]), lambda: batch.step_index([796] * N), batch.observe, batch.legal_mask,
                 batch.legal_moves, lambda: batch.terminal):
        with pytest.raises(ImportError):
            call()
    assert state(batch) == before


BAD_OUTS = [
    (lambda: np.zeros((N, 64, 106), dtype=np.float64), TypeError),
    (lambda: np.zeros((N, 64, 106), dtype=">f4"), TypeError),
    (lambda: np.zeros((N, 64, 106), dtype=np.int32), TypeError),
    (lambda: np.zeros((N + 1, 64, 106), dtype=np.float32), ValueError),
    (lambda: np.zeros((N, 64 * 106), dtype=np.float32), ValueError),
    (lambda: np.zeros((N, 64, 212), dtype=np.float32)[:, :, ::2], ValueError),
    (lambda: np.zeros((N, 64, 106), dtype=np.float32, order="F"), ValueError),
    (lambda: np.broadcast_to(np.zeros((1, 64, 106), dtype=np.float32), (N, 64, 106)), ValueError),
    (lambda: read_only(np.zeros((N, 64, 106), dtype=np.float32)), ValueError),
    (lambda: bytes(4 * N * 64 * 106), ValueError),
    (lambda: [[[0.0] * 106] * 64] * N, TypeError),
]
BAD_OUT_IDS = ["float64", "big-endian", "int32", "wrong length", "two-dimensional", "strided", "Fortran order",
               "broadcast", "read-only", "bytes", "nested lists"]


def read_only(array_):
    array_.flags.writeable = False
    return array_


@pytest.mark.parametrize("make, error", BAD_OUTS, ids=BAD_OUT_IDS)
def test_refused_observation_buffers(batch, make, error):
    out = make()
    contents = np.asarray(out).tobytes() if isinstance(out, np.ndarray) else None
    before = state(batch)
    with pytest.raises(error):
        batch.observe(out)
    assert state(batch) == before
    if contents is not None:
        assert np.asarray(out).tobytes() == contents


@pytest.mark.parametrize("out, error", [
    (np.zeros((N, kb.ACTIONS), dtype=np.uint8), TypeError), (np.zeros((N, kb.ACTIONS), dtype=np.float32), TypeError),
    (np.zeros((N, kb.ACTIONS - 1), dtype=bool), ValueError), (read_only(np.zeros((N, kb.ACTIONS), dtype=bool)), ValueError),
    (np.zeros((kb.ACTIONS, N), dtype=bool).T, ValueError),
], ids=["uint8", "float32", "too narrow", "read-only", "transposed"])
def test_refused_mask_buffers(batch, out, error):
    contents = out.tobytes()
    with pytest.raises(error):
        batch.legal_mask(out)
    assert out.tobytes() == contents


@pytest.mark.parametrize("mask, error", [
    (np.ones(N, dtype=np.int64), TypeError), ([1, 0, 1], TypeError), ([True, False], ValueError),
    (np.ones((N, 1), dtype=bool), ValueError), ("yes", TypeError), (1, TypeError),
], ids=["int array", "int list", "too short", "two-dimensional", "str", "int"])
def test_refused_reset_masks(batch, mask, error):
    before = state(batch)
    with pytest.raises(error):
        batch.reset(mask)
    assert state(batch) == before


@pytest.mark.parametrize("i, error", [(-1, IndexError), (N, IndexError), ("0", TypeError), (1.0, TypeError)],
                         ids=["negative", "past the end", "str", "float"])
def test_refused_game_indices(batch, i, error):
    with pytest.raises(error):
        batch.game(i)


# ---- Reset --------------------------------------------------------------------------------------------------

def test_reset_restarts_from_each_start_record(batch):
    start = kb.GameBatch.from_games([batch.game(i) for i in range(N)])
    initial = start.observe()
    start.step([code("g1f3"), code("e8f8"), code("e2d2")])
    start.reset(np.array([True, False, True]))
    assert start.plies.tolist() == [0, 1, 0]
    observed = start.observe()
    assert np.array_equal(observed[[0, 2]], initial[[0, 2]]) and not np.array_equal(observed[1], initial[1])
    start.reset()
    assert np.array_equal(start.observe(), initial) and start.plies.tolist() == [0, 0, 0]


def test_reset_keeps_imported_frames():
    frame = np.arange(832, dtype=np.float32).reshape(64, 13)
    frame[0, 0], frame[0, 1] = np.float32("nan"), np.float32("-0.0")
    batch = kb.GameBatch.from_games([kelvarn.SelfPlayGame(None, [frame] * 3), kelvarn.SelfPlayGame()])
    before = state(batch)
    for _ in range(9):
        batch.step_index([796, 796]), batch.step_index([kb.ACTIONS - 1, 0])
    batch.reset()
    assert state(batch) == before


# ---- Pickling -----------------------------------------------------------------------------------------------

def test_pickling_round_trips(batch, rows):
    frame = np.full((64, 13), -0.0, dtype=np.float32)
    frame[5, 5] = np.frombuffer(b"\x01\x00\xc0\x7f", dtype=np.float32)[0]  # a NaN with a payload
    with_frames = kb.GameBatch.from_games([batch.game(1), kelvarn.SelfPlayGame(None, [frame])])
    with_frames.step([code("e8f8"), code("e2e4")])
    for original in (batch, with_frames):
        for restored in (pickle.loads(pickle.dumps(original)), copy.copy(original), copy.deepcopy(original)):
            assert type(restored) is kb.GameBatch and state(restored) == state(original)
            assert restored.observe().tobytes() == original.observe().tobytes()
            assert restored.plies.tolist() == original.plies.tolist()
            for a, b in zip(restored.legal_moves(), original.legal_moves()):
                assert np.array_equal(a, b)
            restored.reset(), original_copy_unchanged(original, restored)


def original_copy_unchanged(original, restored):
    # The copy is independent: resetting it leaves the original where it was.
    assert original.plies.any() and not restored.plies.any()


def test_garbled_bytes_are_refused_or_consistent(batch):
    data = state(batch)
    rng = random.Random(9)
    variants = [data[:cut] for cut in range(0, len(data), 7)] + [data + b"\x00"]
    for _ in range(300):
        garbled = bytearray(data)
        garbled[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        variants.append(bytes(garbled))
    for variant in variants:
        try:
            restored = kb._restore(variant)
        except ValueError:
            continue
        # Whatever is accepted is a batch of real games: everything works and it writes what it read.
        restored.observe(), restored.legal_moves(), restored.legal_mask(), restored.in_check
        assert state(restored) == variant
        restored.step_index([796] * N), restored.reset()
    with pytest.raises(TypeError):
        kb._restore(bytearray(data))


# ---- Threads ------------------------------------------------------------------------------------------------

class Holding:
    """A move index whose __index__ blocks until released: a call reading it holds the batch (exclusively in
    step_index, shared in action_indices) for as long as another thread wants."""

    def __init__(self):
        self.entered, self.released, self.timed_out = threading.Event(), threading.Event(), False

    def __index__(self):
        self.entered.set()
        self.timed_out = not self.released.wait(10)
        return 796


READERS = {
    "observe": lambda b: b.observe(), "legal_mask": lambda b: b.legal_mask(), "legal_moves": lambda b: b.legal_moves(),
    "turn": lambda b: b.turn, "len": len, "game": lambda b: b.game(0), "pickle": pickle.dumps,
    "sample": lambda b: b.sample(np.zeros((2, kb.ACTIONS), dtype=np.float32), seed=1),
}
WRITERS = {
    "step": lambda b: b.step([code("e2e4")] * 2), "step_index": lambda b: b.step_index([796, 796]),
    "reset": lambda b: b.reset(), "send": lambda b: b.send([796, 796]),
    "step_sample": lambda b: b.step_sample(np.zeros((2, kb.ACTIONS), dtype=np.float32), seed=1),
}
BEING_CHANGED = "GameBatch is being changed by step(), step_index() or reset() in another call"
IN_USE = "GameBatch is in use by another call"


@pytest.mark.parametrize("holder", ["step_index", "action_indices", "send"],
                         ids=["a step in progress", "a reader in progress", "a sent step not received"])
def test_a_conflicting_call_fails_at_once(holder):
    """While another thread holds the batch, every call that conflicts with it raises at once (before the holder
    lets go) and changes nothing, every other call works, and the holder then finishes as if alone."""
    batch, alone = kb.GameBatch(2), kb.GameBatch(2)
    holding = Holding()
    results = []
    if holder == "send":
        batch.send([796, 796])
        holding.entered.set()
    else:
        thread = threading.Thread(target=lambda: results.append(getattr(batch, holder)([holding, 796])))
        thread.start()
    assert holding.entered.wait(10)
    exclusive = holder != "action_indices"
    for name, call in {**READERS, **WRITERS}.items():
        if name in WRITERS or exclusive:
            with pytest.raises(RuntimeError) as raised:
                call(batch)
            assert str(raised.value) == (IN_USE if name in WRITERS else BEING_CHANGED), name
        else:
            call(batch)
    assert not holding.released.is_set()  # none of them waited for the holder
    holding.released.set()
    if holder == "send":
        results.append(batch.recv())
    else:
        thread.join()
    assert not holding.timed_out
    expected = alone.action_indices([796, 796]) if holder == "action_indices" else alone.step_index([796, 796])
    assert results[0].tolist() == expected.tolist() and state(batch) == state(alone)


@pytest.mark.parametrize("reader", ["observe", "turn", "pickle"])
def test_racing_calls_hold_whoever_wins(reader):
    """Two threads race a writer against a reader: each call either works or raises its own RuntimeError at once,
    never anything else, and the games are those of the writer's calls that worked, in their order."""
    batch = kb.GameBatch(500)
    done = threading.Event()
    outcomes = {"reader": [], "writer": []}

    def read():
        while not done.is_set():
            try:
                READERS[reader](batch)
                outcomes["reader"].append("ok")
            except RuntimeError as error:
                outcomes["reader"].append(str(error))

    writers = {"step": lambda b: b.step(np.full(500, code("e2e4"))), "step_index": lambda b: b.step_index(
        np.full(500, 796)), "reset": lambda b: b.reset()}
    worked = []
    thread = threading.Thread(target=read)
    thread.start()
    try:
        for turn in range(300):
            name = ("step_index", "reset", "step")[turn % 3]
            try:
                writers[name](batch)
                worked.append(name)
                outcomes["writer"].append("ok")
            except RuntimeError as error:
                outcomes["writer"].append(str(error))
    finally:
        done.set()
        thread.join()
    assert set(outcomes["reader"]) <= {"ok", BEING_CHANGED}
    assert set(outcomes["writer"]) <= {"ok", IN_USE}
    alone = kb.GameBatch(500)
    for name in worked:
        writers[name](alone)
    assert state(batch) == state(alone)


def test_calls_conflict_with_a_step_in_progress():
    # A move-code object's __index__ runs while step holds the batch exclusively, as another thread's call would.
    batch = kb.GameBatch(2)
    seen = []

    class Reentrant:
        def __index__(self):
            for call in (batch.observe, batch.legal_moves, lambda: batch.turn, lambda: batch.game(0), len,
                         lambda: batch.step([0, 0])):
                try:
                    call(batch) if call is len else call()
                except RuntimeError as error:
                    seen.append(str(error))
            return 796

    batch.step_index([Reentrant(), 796])
    assert seen[:-1] == ["GameBatch is being changed by step(), step_index() or reset() in another call"] * 5
    assert seen[-1] == "GameBatch is in use by another call"


def test_from_games_takes_each_game_shared():
    game = kelvarn.SelfPlayGame()
    seen = []

    class Move:
        def uci(self):
            with pytest.raises(RuntimeError, match="^SelfPlayGame is being changed by apply"):
                kb.GameBatch.from_games([game])
            seen.append(True)
            return "e2e4"

    game.apply(Move())
    assert seen == [True]


def test_native_work_runs_without_the_gil():
    batch = kb.GameBatch(3000)
    out = np.empty((3000, 64, 106), dtype=np.float32)
    counted = []
    finished = threading.Event()

    def observe():
        for _ in range(5):
            start = len(counted)
            batch.observe(out)
            counted.append(-1)
            counted.append(len(counted) - start)
        finished.set()

    worker = threading.Thread(target=observe)
    worker.start()
    while not finished.is_set():
        counted.append(0)
    worker.join()
    # The main thread kept running Python while the worker was inside observe().
    assert max(c for c in counted if c > 0) > 100


def test_distinct_batches_step_in_parallel():
    batches = [kb.GameBatch(64) for _ in range(4)]
    failures = []

    def play(batch, seed):
        rng = np.random.default_rng(seed)
        try:
            for _ in range(50):
                choice = np.argmax(batch.legal_mask() * rng.random((64, kb.ACTIONS)), axis=1)
                batch.step_index(choice), batch.observe()
                batch.reset(batch.terminal | batch.no_legal_move)
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    threads = [threading.Thread(target=play, args=(b, s)) for s, b in enumerate(batches)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures and all(b.plies.any() for b in batches)
