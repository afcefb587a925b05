"""One game under re-entrant and multi-threaded use: a conflicting call fails at once with RuntimeError,
leaves the game as it was, and the game stays usable."""
import random
import sys
import threading
import time

import chess
import pytest

import kelvarn

Game = kelvarn.SelfPlayGame


def grid(cb):
    """The board view of a python-chess board: rank 8 first, White positive, kind + 1 as magnitude."""
    return [[0 if (p := cb.piece_at(chess.square(f, r))) is None else p.piece_type * (1 if p.color else -1)
             for f in range(8)] for r in range(7, -1, -1)]


def ucis(game):
    return [move.uci() for move in game.legal_actions()]


def opened():
    """A game with three distinct frames, White to move."""
    game = Game()
    game.apply("g1f3")
    game.apply("g8f6")
    return game


@pytest.fixture
def snapshot(fake_torch):
    return lambda game: (game.board, game.turn, game.castle_eligible(), game.encode(), ucis(game))


class HookedMove:
    """An action whose uci() first runs `hook`, then answers `text`."""

    def __init__(self, text, hook):
        self.text = text
        self.hook = hook

    def uci(self):
        self.hook()
        return self.text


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
        game.apply(HookedMove("e2e4", lambda: call(game)))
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

    game.apply(HookedMove("e2e4", hook))
    assert len(caught) == 1
    assert game.turn is False and game.board[4][4] == 1


@pytest.mark.parametrize("name", list(READS))
def test_reads_work_from_inside_action_index(name, fake_torch):
    game = Game()
    game.apply("e2e4")
    seen = []
    assert game.action_index(HookedMove("e7e5", lambda: seen.append(READS[name](game)))) == 796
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
            game.action_index(HookedMove("e2e4", hook))
    else:
        assert game.action_index(HookedMove("e2e4", hook)) == 796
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
            assert ucis(game) == before[4]
            assert len(caught) == len(before[4])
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
            assert game.encode() == before[3]
    assert len(caught) == 1 and reads == [(True, True)]
    assert snapshot(game) == before
    game.apply("e2e4")
    assert game.turn is False


# --- threads ---------------------------------------------------------------------------------------------------

class SlowMove:
    """A move whose uci() lets other threads run while the game is held."""

    def __init__(self, text):
        self.text = text

    def uci(self):
        time.sleep(0)
        for _ in range(20):
            pass
        return self.text


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


PLIES = 40
WRITER_ATTEMPTS = 5000
READER_ROUNDS = 20000


def test_threads_sharing_one_game_meet_only_runtime_errors(fake_torch, fast_switching):
    game = Game()
    applied, unexpected = [], []
    done = threading.Event()

    def attempt(call):
        try:
            return True, call()
        except RuntimeError:
            return False, None
        except BaseException as exc:  # anything but a conflict is a fault
            unexpected.append(exc)
            return False, None

    def reader(call, sane):
        for _ in range(READER_ROUNDS):
            if done.is_set():
                return
            ok, value = attempt(call)
            if ok and not sane(value):
                unexpected.append(value)
            time.sleep(0)  # a gap in which the game is free

    def writer():
        rng = random.Random(11)
        try:
            for _ in range(WRITER_ATTEMPTS):
                if len(applied) == PLIES:
                    return
                ok, moves = attempt(game.legal_actions)
                if not ok:
                    continue
                if not moves:
                    return
                text = rng.choice(moves).uci()
                ok, _ = attempt(lambda: game.apply(SlowMove(text)))
                if ok:
                    applied.append(text)
        finally:
            done.set()

    threads = [
        threading.Thread(target=reader, args=(
            game.legal_actions, lambda moves: all(isinstance(m, chess.Move) for m in moves))),
        threading.Thread(target=reader, args=(
            game.encode, lambda rows: len(rows) == 64 and all(len(row) == 106 for row in rows))),
        threading.Thread(target=reader, args=(
            lambda: game.action_index(SlowMove("e2e4")), lambda index: index in (796, 3364))),
        threading.Thread(target=writer),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert unexpected == []
    assert applied, "the writer never got the game"

    cb = chess.Board()
    for text in applied:
        cb.push_uci(text)
    assert game.board == grid(cb)
    assert game.turn == (len(applied) % 2 == 0)
    assert game.castle_eligible() == (cb.has_kingside_castling_rights(cb.turn),
                                      cb.has_queenside_castling_rights(cb.turn))
    assert sorted(ucis(game)) == sorted(m.uci() for m in cb.legal_moves)


def test_distinct_games_on_their_own_threads_never_conflict(fake_torch, fast_switching):
    results = {}

    def play(seed):
        rng = random.Random(seed)
        game, cb = Game(), chess.Board()
        try:
            for _ in range(PLIES):
                moves = game.legal_actions()
                if not moves:
                    break
                game.encode()
                text = rng.choice(moves).uci()
                game.action_index(SlowMove(text))
                game.apply(SlowMove(text))
                cb.push_uci(text)
            results[seed] = (game.board == grid(cb), game.turn == cb.turn)
        except BaseException as exc:
            results[seed] = exc

    threads = [threading.Thread(target=play, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert results == {seed: (True, True) for seed in range(4)}
