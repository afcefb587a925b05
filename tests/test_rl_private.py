"""kelvarn_rl on private information: the environment's views and rules, self-play and the baselines under the dark
rules, the new draws in the scores, and train.py's --rules and --view."""

import numpy as np
import pytest

import kelvarn
import kelvarn_batch

from kelvarn_rl import agents, evaluate, selfplay
from kelvarn_rl.agents import GreedyAgent, RandomAgent
from support.greedy import Greedy
from support.greedy import gains as greedy_gains

OPENING = ["e2e4", "e7e5", "g1f3", "b8c6"]


@pytest.fixture
def fog_env():
    """The environment's class, where PettingZoo is installed (other Pythons run the rest of this file without it)."""
    pytest.importorskip("pettingzoo")
    from kelvarn_rl.environment import FogChessEnv
    return FogChessEnv


def indices(moves):
    game, found = kelvarn.SelfPlayGame(), []
    for move in moves:
        found.append(game.action_index(move))
        game.apply(move)
    return found


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
@pytest.mark.parametrize("view", [None, "own", "game"])
def test_the_env_observes_its_view_the_private_one_by_default(fog_env, rules, view):
    env = fog_env(rules=rules, **({} if view is None else {"view": view}))
    env.reset()
    batch = kelvarn_batch.GameBatch(1, rules=rules)
    for index in indices(OPENING):
        env.step(index)
        batch.step_index(np.array([index]))
    own, seen = batch.observe(view="own")[0], batch.observe(view="game")[0]
    assert not np.array_equal(own, seen)  # after these moves the views differ, so the check tells them apart
    assert np.array_equal(env.observe("player_0")["observation"], seen if view == "game" else own)
    assert np.array_equal(env.observe("player_0")["action_mask"], batch.legal_mask()[0])


@pytest.mark.parametrize("options, message", [({"rules": "chess"}, "rules"), ({"view": "all"}, "view")])
def test_the_env_refuses_unknown_rules_and_views(fog_env, options, message):
    with pytest.raises(ValueError, match=message):
        fog_env(**options)


def test_a_dark_env_plays_to_a_king_capture(fog_env):
    # Scholar's mate: under the dark rules Black may leave its king en prise, and White's queen takes it.
    env = fog_env(rules="dark")
    env.reset()
    for index in indices(["e2e4", "e7e5", "d1h5", "a7a6", "f1c4", "a6a5", "h5f7", "a5a4"]):
        env.step(index)
    assert not any(env.terminations.values())
    takes_king = 53 * 64 + 60  # f7e8 for White: from * 64 + to
    assert env.observe("player_0")["action_mask"][takes_king]
    env.step(takes_king)
    assert all(env.terminations.values())
    assert env.rewards == {"player_0": 1.0, "player_1": -1.0}
    assert env.infos["player_0"]["outcome"] == kelvarn_batch.KING_CAPTURED


def test_random_dark_self_play_ends_by_the_dark_rules_ends():
    batch = kelvarn_batch.GameBatch(64, rules="dark")
    played = selfplay.play_games(batch, RandomAgent(0), RandomAgent(1), max_plies=400)
    names = {kelvarn_batch.OUTCOME_NAMES[end] for end in played.ends}
    assert "king captured" in names and not names & {"checkmate", "stalemate"}
    decided = played.ends == kelvarn_batch.KING_CAPTURED
    assert set(played.scores[decided].tolist()) <= {0.0, 1.0}
    drawn = np.isin(played.ends, [kelvarn_batch.REPETITION, kelvarn_batch.NO_MOVE, kelvarn_batch.FIFTY_MOVES])
    assert (played.scores[drawn] == 0.5).all()


# Under the dark rules, with White a queen up: two knights shuffled back to the start twice, and a quiet move on
# the 100th ply without a pawn move or capture.
@pytest.mark.parametrize("fen, moves, end", [
    ("1n2k3/8/8/8/8/8/8/3QK1N1 w - - 0 1", ["g1f3", "b8c6", "f3g1", "c6b8"] * 2, kelvarn_batch.REPETITION),
    ("4k3/8/8/8/8/8/8/3QK3 w - - 99 1", ["e1e2"], kelvarn_batch.FIFTY_MOVES),
], ids=["repetition", "fifty moves"])
def test_the_dark_draws_score_half_whatever_the_material(fen, moves, end):
    batch = kelvarn_batch.GameBatch.from_fens([fen], rules="dark")
    for move in moves:
        assert batch.step([kelvarn_batch.code_from_uci(move)])[0] == kelvarn_batch.PLAYED
    played = selfplay.play_games(batch, RandomAgent(0), RandomAgent(1), max_plies=400)
    assert len(played) == 0 and played.ends.tolist() == [end] and played.scores.tolist() == [0.5]
    assert played.balance.tolist() == [9]


def test_the_greedy_capturer_takes_a_king_before_everything_else():
    # Dark rules, after scholar's mate with Black's king left en prise: the queen on f7 takes the king, not the
    # bishop on f8, the knight on g8 or the pawn on g7.
    batch = kelvarn_batch.GameBatch(8, rules="dark")
    for index in indices(["e2e4", "e7e5", "d1h5", "a7a6", "f1c4", "a6a5", "h5f7", "a5a4"]):
        batch.step_index(np.full(8, index))
    chosen = GreedyAgent(0).act(np.arange(8), batch.observe(view="own"), batch.legal_mask())
    assert chosen.tolist() == [53 * 64 + 60] * 8  # f7e8


@pytest.mark.parametrize("rules, view", [("kelvarn", "own"), ("kelvarn", "game"), ("dark", "own"), ("dark", "game")])
def test_the_greedy_capturer_chooses_as_its_numpy_rule(rules, view):
    """GreedyAgent asks the batch what each move wins (move_gains); the rule it had in NumPy (support.greedy), given
    the same inputs and seed, chooses the same index in every game at every ply of random play, and with lowest=True
    (whatever its seed) the lowest index of those that win the most."""
    batch, games = kelvarn_batch.GameBatch(64, rules=rules), np.arange(64)
    agent, oracle, mover = GreedyAgent(7), Greedy(7), RandomAgent(3)
    lowest = agents.entrant("greedy-det").make(8, rules)
    taken = 0
    for _ply in range(80):
        observations = batch.observe(np.empty((64, *kelvarn_batch.INPUT_SHAPE), np.uint8), view=view)
        masks = batch.legal_mask()
        chosen = agent.act(games, observations, masks)
        assert np.array_equal(chosen, oracle.act(games, observations, masks))
        best = np.argmax(np.where(masks, greedy_gains(observations), -1), axis=1)
        assert np.array_equal(lowest.act(games, observations, masks), best)
        taken += int((greedy_gains(observations)[games, chosen] > 0).sum())
        indices, _log_probs = batch.sample(np.zeros(masks.shape, np.float32), seed=mover.next_seed())
        batch.step_index(indices)
    assert taken > 200  # it had something to win often enough to tell the two rules apart


def test_the_greedy_capturer_reads_only_the_movers_own_newest_frame():
    # Everything but the newest frame zeroed out: the same choices.
    batch = kelvarn_batch.GameBatch(32, rules="dark")
    player = RandomAgent(3)
    for _ in range(12):
        indices_, _log = batch.sample(np.zeros((32, kelvarn_batch.ACTIONS), np.float32), seed=player.next_seed())
        batch.step_index(indices_)
    seen, masks = batch.observe(view="own"), batch.legal_mask()
    only_newest = np.zeros_like(seen)
    columns = slice(7 * 13, 8 * 13)
    only_newest[:, :, columns] = seen[:, :, columns]
    games = np.arange(32)
    assert np.array_equal(GreedyAgent(5).act(games, seen, masks), GreedyAgent(5).act(games, only_newest, masks))


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_a_match_reports_its_ply_limit_share(rules):
    result = evaluate.match(RandomAgent, RandomAgent, games=8, max_plies=4, seed=0, rules=rules)
    assert result["ply_limit_share"] == 1.0  # no game ends in 4 plies of random play from the start
    assert "100.0%" in "\n".join(evaluate.table("opponent", [("random", result)]))


def test_play_games_refuses_an_unknown_view():
    with pytest.raises(ValueError, match="view"):
        selfplay.play_games(kelvarn_batch.GameBatch(1), RandomAgent(0), RandomAgent(1), 4,
                            view="theirs")
