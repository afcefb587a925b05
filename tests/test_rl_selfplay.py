"""Batched self-play: recorded games replayed through SelfPlayGame, rewards and outcomes, and one training round."""
import json

import numpy as np
import pytest

pytest.importorskip("kelvarn_batch")

import kelvarn  # noqa: E402
import kelvarn_batch  # noqa: E402
from kelvarn_rl.agents import GreedyAgent, RandomAgent  # noqa: E402
from kelvarn_batch import CHECKMATE as MATE, KING_CAPTURED, PLY_LIMIT, STALEMATE  # noqa: E402
from kelvarn_rl.selfplay import Trajectories, play_games  # noqa: E402
from support.scoring import material  # noqa: E402


def test_recorded_games_replay_through_selfplaygame(fake_torch):
    """Every row: the input the mover saw, its legal mask, and the material its move won, checked against a
    SelfPlayGame that plays the same moves; the games end where the recorded outcome says."""
    fens = ["rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
            "r3k2r/pPppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",  # promotions, castling
            "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1"]  # en passant at once
    replay(fens * 4, RandomAgent(1), RandomAgent(2))


def test_games_of_both_colours_at_once_replay(fake_torch):
    """Each ply both policies move, each in the games of its colour: one samples logits, one returns indices."""
    fens = ["rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
            "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
            "1n2k3/P6p/8/8/8/8/p6P/1N2K3 b - - 0 1"]
    rng = np.random.default_rng(4)

    def first_legal(observations, masks):
        return np.argmax(masks * rng.random(masks.shape), axis=1)

    replay(fens * 3, RandomAgent(3), first_legal)


def replay(fens, white, black):
    """Both views: "game" against encode(), "own" (the default) against a one-game batch stepped alongside."""
    for view in ("own", "game"):
        replay_view(fens, white, black, view)


def replay_view(fens, white, black, view):
    batch = kelvarn_batch.GameBatch.from_fens(fens)
    played = play_games(batch, white, black, max_plies=60, view=view)
    assert played.game_count == len(fens)
    for number in range(played.game_count):
        game = kelvarn.SelfPlayGame(fens[number])
        alone = kelvarn_batch.GameBatch.from_fens([fens[number]])
        rows = np.flatnonzero(played.games == number)
        assert len(rows) == played.plies[number]
        for row in rows:
            assert played.white[row] == game.turn
            expected = game.encode() if view == "game" else alone.observe(view="own")[0]
            assert np.array_equal(played.observations[row], np.array(expected, dtype=np.uint8))
            alone.step_index(np.array([played.actions[row]]))
            mask = np.zeros(4352, bool)
            mask[[game.action_index(move) for move in game.legal_actions()]] = True
            assert np.array_equal(played.masks[row], mask)
            before = material(game.board)
            game.apply(next(m for m in game.legal_actions() if game.action_index(m) == played.actions[row]))
            after = material(game.board)
            mine, theirs = (0, 1) if played.white[row] else (1, 0)
            assert played.gains[row] == (after[mine] - before[mine]) - (after[theirs] - before[theirs])
        assert (played.ends[number] == PLY_LIMIT) == (not game.is_terminal() and bool(game.legal_actions()))


def test_the_hook_sees_every_move_the_record_keeps():
    """on_move, called after each answer, is shown what the record keeps of that move (the same input, mask, index,
    log probability and mover, game by game), agent by agent: both players and both colours, a game over before it starts,
    and an agent that answers with indices beside one the batch samples for."""
    from kelvarn_rl import play

    fens = ["rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "7k/8/8/8/8/8/5PPP/r5K1 w - - 0 1",
            "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1"]
    a_white = np.array([True, False, True])
    seen = []
    played = play.play_games(kelvarn_batch.GameBatch.from_fens(fens), RandomAgent(5), GreedyAgent(6),
                             a_white=a_white, max_plies=30, record=True,
                             on_move=lambda turn: seen.append((turn.seat, turn.games.copy(), turn.white.copy(),
                                                               turn.observations.copy(), turn.masks.copy(),
                                                               turn.actions.copy(), turn.log_probs.copy())))
    moves = played.moves
    rows = {}  # (game, its n-th move) -> the row of the record
    for row, game in enumerate(moves.games):
        rows[(game, sum(key[0] == game for key in rows))] = row
    counted = np.zeros(len(fens), int)
    for seat, games, white, observations, masks, actions, log_probs in seen:
        assert (white == (a_white[games] if seat == 0 else ~a_white[games])).all()
        for k, game in enumerate(games):
            row = rows[(game, counted[game])]
            counted[game] += 1
            assert moves.white[row] == white[k] and moves.actions[row] == actions[k]
            assert moves.log_probs[row] == log_probs[k] and (log_probs[k] < 0) == (seat == 0)
            assert np.array_equal(moves.observations[row], observations[k])
            assert np.array_equal(moves.masks[row], masks[k])
    assert counted.tolist() == played.plies.tolist() == [30, 0, 30]  # the second game: over before it starts
    assert played.decisions == (30, 30) and sum(len(entry[1]) for entry in seen) == len(moves) == 60


@pytest.mark.parametrize("fen, end, score", [
    ("7k/8/8/8/8/8/5PPP/r5K1 w - - 0 1", MATE, 0.0),
    ("k7/2Q5/8/8/8/8/8/7K b - - 0 1", STALEMATE, 0.5),
    ("k7/8/8/8/8/8/8/1N5K w - - 0 1", PLY_LIMIT, 1.0),
    ("kq6/8/8/8/8/8/8/1N5K w - - 0 1", PLY_LIMIT, 0.0),
    ("kr6/8/8/8/8/8/8/1R5K w - - 0 1", PLY_LIMIT, 0.5),
], ids=["white mated", "black stalemated", "white up material", "black up material", "material equal"])
def test_outcomes_and_adjudication(fen, end, score):
    played = play_games(kelvarn_batch.GameBatch.from_fens([fen]), RandomAgent(0), RandomAgent(0),
                        max_plies=0, record=False)
    assert (played.ends[0], played.scores[0]) == (end, score)


def test_a_king_capture_decides_the_game():
    game = kelvarn.SelfPlayGame("4k3/8/8/8/8/8/8/R3K3 w - - 0 1")
    game.apply("a1a8")
    game.apply("e8d8")  # stays on the checked rank: White may take the king
    capture = game.action_index("a8d8")
    played = play_games(kelvarn_batch.GameBatch.from_games([game]), lambda x, m: np.array([capture]),
                        RandomAgent(0), max_plies=10)
    assert (played.ends[0], played.scores[0], len(played)) == (KING_CAPTURED, 1.0, 1)


def trajectories(games, gains, scores, final_turn, balance, ends=None):
    n, g = len(games), len(scores)
    return Trajectories(observations=np.zeros((n, 64, 106), np.uint8), masks=np.zeros((n, 4352), bool),
                        actions=np.zeros(n, np.int64), log_probs=np.zeros(n, np.float32),
                        games=np.array(games), white=np.zeros(n, bool), gains=np.array(gains),
                        scores=np.array(scores, np.float32), ends=np.array(ends or [MATE] * g, np.int8),
                        plies=np.zeros(g, np.int64), final_turn=np.array(final_turn), balance=np.array(balance))


# Black wins a pawn, White replies with a quiet move that ends the game (discount 0.5, material 0.1, win 1):
# the final reward, for Black (to move), is its result less the 0.1 its pawn was worth.
@pytest.mark.parametrize("score, end, black_return, white_return", [
    (1.0, MATE, 0.1 - 0.5 * 0.55, 0.5 * 1.1),
    (0.5, STALEMATE, 0.1 - 0.5 * 0.05, 0.5 * 0.1),
    (0.0, PLY_LIMIT, 0.1 + 0.5 * 0.45, -0.5 * 0.9),
], ids=["white mates anyway", "a stalemate gives the pawn back", "black wins on material"])
def test_returns_add_up_to_the_result(score, end, black_return, white_return):
    data = trajectories([0, 0], [1, 0], [score], [False], [-1], ends=[end])
    assert data.returns(discount=0.5, material_scale=0.1, win=1.0) == pytest.approx([black_return, white_return])
    # Undiscounted, Black's rewards add up to its result.
    assert data.returns(discount=1.0)[0] == pytest.approx(1 - 2 * score)


def test_concatenate_renumbers_games():
    parts = [trajectories([0, 1], [0, 0], [1, 1], [True, True], [0, 0]),
             trajectories([0, 0, 1], [0, 0, 0], [0, 0.5], [True, False], [0, 3], ends=[MATE, STALEMATE])]
    joined = Trajectories.concatenate(parts)
    assert joined.games.tolist() == [0, 1, 2, 2, 3] and joined.ends.tolist() == [MATE, MATE, MATE, STALEMATE]
    assert joined.balance.tolist() == [0, 0, 0, 3]


def test_one_training_round(tmp_path):
    pytest.importorskip("torch")
    pytest.importorskip("matplotlib")
    pytest.importorskip("tqdm")
    import importlib.util
    from pathlib import Path

    path = Path(__file__).parent.parent / "examples" / "train.py"
    if not path.exists():
        pytest.skip("examples/ is not beside this copy of the tests")
    located = importlib.util.spec_from_file_location("train_example", path)
    train = importlib.util.module_from_spec(located)
    located.loader.exec_module(train)
    summary = train.main(["--rounds", "1", "--games", "4", "--max-plies", "12", "--eval-games", "6", "--width",
                          "16", "--out", str(tmp_path), "--quiet"])
    assert [point["round"] for point in summary["curve"]] == [0, 1]
    assert all(point["wins"] + point["draws"] + point["losses"] == 6 for point in summary["curve"])
    assert json.loads((tmp_path / "summary.json").read_text())["self_play_games"] == 4
    assert (tmp_path / "curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
