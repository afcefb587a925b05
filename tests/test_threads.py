"""One game under re-entrant and multi-threaded use.

Calls made back from inside the module (a uci() callback, python-chess's from_uci, torch.tensor): a call that
conflicts with the one in progress fails at once with RuntimeError, leaves the game as it was, and the game stays
usable.

Threads.  One game shared by many threads: readers and a writer meet only the conflict RuntimeError, every value a
reader sees is one the game really went through, in order, and the game ends where a single-threaded replay of the
writer's moves ends, which is where python-chess ends too.  Games kept by one thread each never fail.  A game held
by one thread refuses the others at once, without waiting.  On an interpreter built without the GIL the same run
takes place in parallel and the GIL stays off.

The shared-game run is a plain function, so that a fresh free-threaded interpreter can run it too."""
import json
import os
import random
import subprocess
import sys
import sysconfig
import threading
import time
from collections import defaultdict

import chess
import pytest

import kelvarn
from support.stand_ins import Hooked, SlowMove, StandInTorch
from support.views import codes_of, row_bits, ucis

Game = kelvarn.SelfPlayGame


def opened():
    """A game with three distinct frames, White to move."""
    game = Game()
    game.apply("g1f3")
    game.apply("g8f6")
    return game


# --- calls made back from inside the module --------------------------------------------------------------------

# Every call that takes the game shared, each giving a value that can be compared.
READS = {
    "turn": lambda g: g.turn,
    "current_player": lambda g: g.current_player(),
    "board": lambda g: g.board,
    "castle_eligible": lambda g: g.castle_eligible(),
    "is_terminal": lambda g: g.is_terminal(),
    "terminal_value": lambda g: g.terminal_value(True),
    "encode": lambda g: g.encode(),
    "legal_actions": ucis,
    "clone": lambda g: g.clone().board,
    "action_index": lambda g: g.action_index("e7e5"),
}


# --- calls made back from inside the module --------------------------------------------------------------------

@pytest.mark.parametrize("name", [*READS, "apply"])
def test_any_call_from_inside_apply_fails_and_the_move_is_not_played(name, snapshot):
    game = opened()
    before = snapshot(game)
    call = READS.get(name, lambda g: g.apply("d2d4"))
    with pytest.raises(RuntimeError):
        game.apply(Hooked("e2e4", lambda: call(game)))
    assert snapshot(game) == before
    game.apply("e2e4")
    assert game.turn is False and game.board[4][4] == 1


def test_a_conflict_caught_inside_uci_lets_apply_finish(fake_torch):
    game = Game()
    caught = []

    def hook():
        try:
            game.board
        except RuntimeError as exc:
            caught.append(exc)

    game.apply(Hooked("e2e4", hook))
    assert len(caught) == 1
    assert game.turn is False and game.board[4][4] == 1


@pytest.mark.parametrize("name", list(READS))
def test_reads_work_from_inside_action_index(name, fake_torch):
    game = Game()
    game.apply("e2e4")
    seen = []
    assert game.action_index(Hooked("e7e5", lambda: seen.append(READS[name](game)))) == 796
    assert seen == [READS[name](game)]
    # every shared hold was given back
    game.apply("e7e5")
    assert game.turn is True


@pytest.mark.parametrize("escape", [True, False], ids=["the conflict escapes", "the conflict is caught"])
def test_apply_from_inside_action_index_fails(escape, snapshot):
    game = opened()
    before = snapshot(game)
    caught = []

    def hook():
        try:
            game.apply("e2e4")
        except RuntimeError as exc:
            caught.append(exc)
            if escape:
                raise

    if escape:
        with pytest.raises(RuntimeError):
            game.action_index(Hooked("e2e4", hook))
    else:
        assert game.action_index(Hooked("e2e4", hook)) == 796
    assert len(caught) == 1
    assert snapshot(game) == before
    game.apply("e2e4")
    assert game.turn is False


@pytest.mark.parametrize("escape", [True, False], ids=["the conflict escapes", "the conflict is caught"])
def test_apply_from_inside_python_chess_fails(escape, snapshot):
    game = opened()
    before = snapshot(game)
    real_from_uci = chess.Move.from_uci
    caught, reads = [], []

    def from_uci(cls, text):
        reads.append(game.turn)  # reading is allowed while the listing holds the game
        try:
            game.apply("e2e4")
        except RuntimeError as exc:
            caught.append(exc)
            if escape:
                raise
        return real_from_uci(text)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(chess.Move, "from_uci", classmethod(from_uci))
        if escape:
            with pytest.raises(RuntimeError):
                game.legal_actions()
            assert len(caught) == 1
        else:
            assert ucis(game) == before.legal
            assert len(caught) == len(before.legal)
    assert reads == [True] * len(caught)
    assert snapshot(game) == before
    game.apply("e2e4")
    assert game.turn is False


@pytest.mark.parametrize("escape", [True, False], ids=["the conflict escapes", "the conflict is caught"])
def test_apply_from_inside_torch_fails(escape, fake_torch, snapshot):
    game = opened()
    before = snapshot(game)
    real_tensor = fake_torch.tensor
    caught, reads = [], []

    def tensor(rows, **kwargs):
        reads.append(game.castle_eligible())
        try:
            game.apply("e2e4")
        except RuntimeError as exc:
            caught.append(exc)
            if escape:
                raise
        return real_tensor(rows, **kwargs)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(fake_torch, "tensor", tensor)
        if escape:
            with pytest.raises(RuntimeError):
                game.encode()
        else:
            assert row_bits(game.encode()) == before.rows
    assert len(caught) == 1 and reads == [(True, True)]
    assert snapshot(game) == before
    game.apply("e2e4")
    assert game.turn is False


# --- threads ---------------------------------------------------------------------------------------------------

PLIES = 60
READER_ROUNDS = 600
PRIVATE_PLIES = 60
JOIN_SECONDS = 120


def frozen(rows):
    return tuple(map(tuple, rows))


def listed(moves):
    """legal_actions() as UCI text; every entry is a python-chess Move."""
    if not all(type(move) is chess.Move for move in moves):
        raise AssertionError(f"legal_actions() gave other objects than python-chess moves: {moves!r}")
    return tuple(move.uci() for move in moves)


def well_formed(rows):
    """64 rows of 8 frames of 13 planes and 2 flags; at most one piece or the fog mark per square in each frame."""
    return len(rows) == 64 and all(
        len(row) == 106 and all(sum(row[13 * j: 13 * j + 13]) <= 1.0 for j in range(8)) for row in rows)


def random_game(seed, plies):
    """The moves of a random legal game, as UCI texts."""
    rng, board, moves = random.Random(seed), chess.Board(), []
    while len(moves) < plies and not board.is_game_over():
        move = rng.choice(sorted(board.legal_moves, key=chess.Move.uci))
        board.push(move)
        moves.append(move.uci())
    return moves


class Timeline:
    """What a game shows after each prefix of its moves, played on a game no other thread touches."""

    def __init__(self, moves):
        game, self.states = Game(), []
        for k in range(len(moves) + 1):
            self.states.append((frozen(game.encode()), listed(game.legal_actions()), frozen(game.board),
                                game.castle_eligible()))
            if k < len(moves):
                game.apply(moves[k])
        self.at = [defaultdict(set) for _ in range(4)]
        for k, state in enumerate(self.states):
            for part, value in enumerate(state):
                self.at[part][value].add(k)

    def prefixes(self, part, value):
        return self.at[part].get(value, set())


class Reader:
    """A thread that reads one thing again and again and places every value it sees on the timeline, checking
    that the places never go back."""

    def __init__(self, run, name, read, part=None):
        self.run, self.name, self.read, self.part = run, name, read, part
        self.floor = 0
        self.seen = self.conflicts = 0

    def place(self, value):
        if self.part is None:
            return
        possible = [k for k in self.run.timeline.prefixes(self.part, value) if k >= self.floor]
        if not possible:
            self.run.problem(f"{self.name} saw a state the game never had, or an older one")
            return
        self.floor = min(possible)

    def __call__(self):
        for _ in range(READER_ROUNDS):
            if self.run.writer_done.is_set():
                return
            try:
                value = self.read()
            except RuntimeError as exc:
                self.conflicts += 1
                self.run.check_conflict(exc)
            except BaseException as exc:
                self.run.problem(f"{self.name} raised {exc!r}")
                return
            else:
                self.seen += 1
                self.run.read_since_apply.set()
                self.place(value)
            time.sleep(0)


class SharedRun:
    """One game, one writer playing a fixed random game with slow moves, readers of every kind, and threads that
    each play a game of their own."""

    def __init__(self, seed=5):
        self.moves = random_game(seed, PLIES)
        self.timeline = Timeline(self.moves)
        self.game = Game()
        self.applied = []
        self.problems = []
        self.writer_done = threading.Event()
        self.read_since_apply = threading.Event()
        self.lock = threading.Lock()

    def problem(self, text):
        with self.lock:
            self.problems.append(text)

    def check_conflict(self, exc):
        if type(exc) is not RuntimeError:
            self.problem(f"a subclass of RuntimeError: {exc!r}")

    # --- the threads -------------------------------------------------------------------------------------------

    def writer(self):
        game = self.game
        try:
            for text in self.moves:
                for _ in range(1_000_000):
                    try:
                        game.apply(SlowMove(text))
                        break
                    except RuntimeError as exc:
                        self.check_conflict(exc)
                        time.sleep(0)
                else:
                    self.problem(f"the writer never got the game for {text}")
                    return
                self.applied.append(text)
                # only this thread changes the game, so its own reads never conflict
                if game.turn is not (len(self.applied) % 2 == 0):
                    self.problem(f"turn does not alternate after {self.applied}")
                # give the readers a look at this state before the next move
                self.read_since_apply.clear()
                self.read_since_apply.wait(0.05)
        except BaseException as exc:
            self.problem(f"the writer raised {exc!r}")
        finally:
            self.writer_done.set()

    def encoded(self):
        rows = self.game.encode()
        if not well_formed(rows):
            self.problem("encode gave a malformed input")
        return frozen(rows)

    def indexed(self):
        index = self.game.action_index(SlowMove("e2e4"))
        if index not in (796, 3364):
            self.problem(f"action_index gave {index}")

    def cloned(self):
        copy = self.game.clone()
        rows = copy.encode()
        # the copy is this thread's own: nothing it does may fail or reach the shared game
        copy.apply(copy.legal_actions()[0])
        return frozen(rows)

    def read_board(self):
        return frozen(self.game.board)

    def private_game(self, seed):
        rng, board = random.Random(seed), chess.Board()
        try:
            game = Game()
            for _ in range(PRIVATE_PLIES):
                moves = game.legal_actions()
                if not moves:
                    break
                if sorted(listed(moves)) != sorted(m.uci() for m in board.legal_moves):
                    self.problem(f"private game {seed}: legal_actions differ from python-chess")
                if not well_formed(game.encode()):
                    self.problem(f"private game {seed}: malformed input")
                move = rng.choice(moves)
                game.action_index(SlowMove(move.uci()))
                game = game.clone()
                game.apply(SlowMove(move.uci()))
                board.push(move)
            if frozen(game.board) != frozen(codes_of(board)) or game.turn != board.turn:
                self.problem(f"private game {seed} differs from python-chess")
        except BaseException as exc:
            self.problem(f"private game {seed} raised {exc!r}")

    # --- the run -----------------------------------------------------------------------------------------------

    def __call__(self):
        readers = [
            Reader(self, "encode", self.encoded, part=0),
            Reader(self, "encode", self.encoded, part=0),
            Reader(self, "legal_actions", lambda: listed(self.game.legal_actions()), part=1),
            Reader(self, "legal_actions", lambda: listed(self.game.legal_actions()), part=1),
            Reader(self, "board", self.read_board, part=2),
            Reader(self, "castle_eligible", self.game.castle_eligible),
            Reader(self, "action_index", self.indexed),
            Reader(self, "clone", self.cloned, part=0),
        ]
        threads = [threading.Thread(target=self.writer)]
        threads += [threading.Thread(target=reader) for reader in readers]
        threads += [threading.Thread(target=self.private_game, args=(seed,)) for seed in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(JOIN_SECONDS)
        if any(thread.is_alive() for thread in threads):
            self.problem("a thread did not finish")
            return self
        self.reads = sum(reader.seen for reader in readers)
        self.conflicts = sum(reader.conflicts for reader in readers)
        self.check_end()
        return self

    def check_end(self):
        if self.applied != self.moves:
            self.problem(f"the writer applied {len(self.applied)} of {len(self.moves)} moves")
            return
        game, board = self.game, chess.Board()
        for text in self.applied:
            board.push_uci(text)
        end = (frozen(game.encode()), listed(game.legal_actions()), frozen(game.board), game.castle_eligible())
        if end != self.timeline.states[-1]:
            self.problem("the shared game does not end where a replay of its moves ends")
        if frozen(game.board) != frozen(codes_of(board)) or game.turn != board.turn:
            self.problem("the shared game differs from python-chess")
        if game.castle_eligible() != (board.has_kingside_castling_rights(board.turn),
                                      board.has_queenside_castling_rights(board.turn)):
            self.problem("the shared game's castling rights differ from python-chess")
        if sorted(listed(game.legal_actions())) != sorted(m.uci() for m in board.legal_moves):
            self.problem("the shared game's legal moves differ from python-chess")


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def test_one_game_shared_by_many_threads(stand_in_torch, fast_switching):
    run = SharedRun()()
    assert run.problems == []
    assert run.reads > 0 and run.conflicts > 0, (run.reads, run.conflicts)


# --- a game held by one thread ------------------------------------------------------------------------------------

HOLD_SECONDS = 30


class Gate:
    """A callback that holds the game until the other threads have tried it."""

    def __init__(self):
        self.entered, self.release = threading.Event(), threading.Event()

    def wait(self):
        self.entered.set()
        if not self.release.wait(HOLD_SECONDS):
            raise AssertionError("the other threads never finished")

    def wait_once(self):
        """Holds only the first call: the holder's own."""
        if not self.entered.is_set():
            self.wait()


def hold_by_apply(game, gate, monkeypatch):
    class GatedMove:
        def uci(self):
            gate.wait()
            return "e2e4"

    game.apply(GatedMove())


def hold_by_action_index(game, gate, monkeypatch):
    class GatedMove:
        def uci(self):
            gate.wait()
            return "e2e4"

    assert game.action_index(GatedMove()) == 796


def hold_by_legal_actions(game, gate, monkeypatch):
    real = chess.Move.from_uci

    def from_uci(cls, text):
        gate.wait_once()
        return real(text)

    monkeypatch.setattr(chess.Move, "from_uci", classmethod(from_uci))
    assert len(game.legal_actions()) == 20


def hold_by_encode(game, gate, monkeypatch):
    def tensor(rows, dtype):
        gate.wait_once()
        return rows

    monkeypatch.setitem(sys.modules, "torch", StandInTorch(tensor=tensor))
    assert len(game.encode()) == 64


CALLS = {
    "turn": lambda g: g.turn,
    "board": lambda g: g.board,
    "castle_eligible": lambda g: g.castle_eligible(),
    "clone": lambda g: g.clone(),
    "current_player": lambda g: g.current_player(),
    "is_terminal": lambda g: g.is_terminal(),
    "terminal_value": lambda g: g.terminal_value(True),
    "action_index": lambda g: g.action_index("d2d4"),
    "legal_actions": lambda g: g.legal_actions(),
    "encode": lambda g: g.encode(),
    "apply": lambda g: g.apply("d2d4"),
}


@pytest.mark.parametrize("hold, exclusive", [
    pytest.param(hold_by_apply, True, id="apply holds it"),
    pytest.param(hold_by_action_index, False, id="action_index holds it"),
    pytest.param(hold_by_legal_actions, False, id="legal_actions holds it"),
    pytest.param(hold_by_encode, False, id="encode holds it"),
])
def test_a_held_game_refuses_other_threads_at_once(hold, exclusive, stand_in_torch, monkeypatch):
    game, gate = Game(), Gate()
    outcomes, failures = {}, []

    def holder():
        try:
            hold(game, gate, monkeypatch)
        except BaseException as exc:
            failures.append(exc)

    def other(name):
        try:
            CALLS[name](game)
            outcomes[name] = "done"
        except RuntimeError:
            outcomes[name] = "refused"
        except BaseException as exc:
            outcomes[name] = repr(exc)

    holding = threading.Thread(target=holder)
    holding.start()
    assert gate.entered.wait(HOLD_SECONDS)
    others = [threading.Thread(target=other, args=(name,)) for name in CALLS]
    for thread in others:
        thread.start()
    for thread in others:
        thread.join(HOLD_SECONDS)  # a call that waited for the game would still be running here
    alive = [thread for thread in others if thread.is_alive()]
    gate.release.set()
    holding.join(HOLD_SECONDS)
    assert not alive and not holding.is_alive()
    assert failures == []
    expected = {name: "refused" if exclusive or name == "apply" else "done" for name in CALLS}
    assert outcomes == expected
    # the holder's own call went through, and the game is free again
    assert game.turn is not exclusive
    game.apply("d7d5" if exclusive else "d2d4")
    assert game.board[3 if exclusive else 4][3] == (-1 if exclusive else 1)


# --- without the GIL ----------------------------------------------------------------------------------------------

FREE_THREADED_RUN = """
import json, sys
before = sys._is_gil_enabled()
import kelvarn
after_import = sys._is_gil_enabled()
sys.setswitchinterval(1e-6)
import test_threads
from support.stand_ins import StandInTorch
sys.modules["torch"] = StandInTorch()
run = test_threads.SharedRun()()
print(json.dumps({"before": before, "after_import": after_import, "after_run": sys._is_gil_enabled(),
                  "problems": run.problems, "reads": getattr(run, "reads", 0),
                  "conflicts": getattr(run, "conflicts", 0)}))
"""


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a build without the GIL")
def test_one_game_shared_by_many_threads_without_the_gil():
    # A fresh interpreter, so that no extension imported by the test run has turned the GIL on.
    env = {key: value for key, value in os.environ.items() if key != "PYTHON_GIL"}
    result = subprocess.run([sys.executable, "-c", FREE_THREADED_RUN], cwd=os.path.dirname(__file__), env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["before"] is False
    assert report["after_import"] is False
    assert report["after_run"] is False
    assert report["problems"] == []
    assert report["reads"] > 0 and report["conflicts"] > 0, report
