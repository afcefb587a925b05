"""kelvarn_rl's Gymnasium environments: the vector environment against Gymnasium's SyncVectorEnv over one-game
environments (its auto-reset modes are Gymnasium's own), every game against the AEC environment replaying the same
moves, Gymnasium's env checker, seeds, bad input and the PettingZoo parallel form."""
import pickle

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

import kelvarn_batch  # noqa: E402
import kelvarn_rl  # noqa: E402
from gymnasium.utils.env_checker import check_env, data_equivalence  # noqa: E402
from gymnasium.vector import AutoresetMode, SyncVectorEnv  # noqa: E402
from kelvarn_rl import vector  # noqa: E402
from kelvarn_rl.gym_env import FogChessGymEnv  # noqa: E402
from kelvarn_rl.vector import FogChessVectorEnv  # noqa: E402


class FirstLegal:
    """A deterministic opponent that logs its moves: the lowest legal index of each game it is to move in."""

    def __init__(self):
        self.moves, self.restarts = [], []

    def reset(self, white):
        self.moves.append(("reset", np.asarray(white).copy()))

    def restart(self, games, white):
        self.restarts.append((np.asarray(games).copy(), np.asarray(white).copy()))

    def act(self, games, observations, masks):
        assert observations.dtype == np.uint8 and masks.dtype == bool and len(games) == len(masks)
        chosen = self.choose(observations, masks)
        self.moves.extend(zip(games.tolist(), chosen.tolist()))
        return chosen

    def choose(self, observations, masks):
        return np.argmax(masks, axis=1)


class Capturer(FirstLegal):
    """FirstLegal taking the most material it sees (kelvarn_batch.move_gains), the lowest index among equals: it
    wins games too (a king it sees, under the dark rules)."""

    def choose(self, observations, masks):
        return np.argmax(np.where(masks, kelvarn_batch.move_gains(observations), -1), axis=1)


def learner_actions(rng, masks, illegal=0.02):
    """A random legal action per game, and now and then an index outside the mask."""
    actions = np.zeros(len(masks), np.int64)
    for game, mask in enumerate(masks):
        legal = np.flatnonzero(mask)
        actions[game] = rng.choice(legal) if len(legal) and rng.random() > illegal else rng.integers(0, 4352)
    return actions


SETTINGS = [
    pytest.param({"learner": "white"}, id="kelvarn white own"),
    pytest.param({"learner": "black", "rules": "dark"}, id="dark black own"),
    pytest.param({"learner": "white", "view": "game", "dtype": "uint8"}, id="kelvarn game uint8"),
]


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP], ids=["next step", "same step"])
@pytest.mark.parametrize("settings", SETTINGS)
def test_vector_env_matches_sync_vector_env_over_one_game_envs(settings, mode):
    n, kwargs = 6, {"max_plies": 24, **settings}
    ours = FogChessVectorEnv(n, opponent=FirstLegal(), autoreset_mode=mode, **kwargs)
    theirs = SyncVectorEnv([lambda: FogChessGymEnv(opponent=FirstLegal(), **kwargs) for _ in range(n)],
                           autoreset_mode=mode)
    assert ours.metadata["autoreset_mode"] == mode
    first = ours.reset(seed=3), theirs.reset(seed=3)
    assert data_equivalence(*first, exact=True)
    rng, ends = np.random.default_rng(0), 0
    masks = first[0][1]["action_mask"]
    for _ in range(60):
        actions = learner_actions(rng, masks)
        a, b = ours.step(actions), theirs.step(actions)
        assert data_equivalence(a, b, exact=True)
        assert ours.observation_space.contains(a[0])
        masks, ends = a[4]["action_mask"], ends + int((a[2] | a[3]).sum())
    assert ends >= n  # games ended and restarted on the way, by forfeits and the ply limit at least


@pytest.mark.parametrize("opponent", [FirstLegal, Capturer], ids=["lowest index", "capturer"])
@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_every_game_matches_the_aec_environment_replaying_its_moves(rules, opponent):
    """The learner's reward, termination, truncation, outcome, observation and mask in each game are what the AEC
    environment gives the learner's agent for the same moves, the opponent's replies included, the last
    observation of a game that ended too."""
    n, plies = 8, 160
    opponent = opponent()
    env = FogChessVectorEnv(n, opponent=opponent, learner="both", rules=rules, max_plies=plies)
    observations, infos = env.reset(seed=5)
    rng = np.random.default_rng(1)
    names = vector.OUTCOME_NAMES
    aecs = [kelvarn_rl.raw_env(max_plies=plies, rules=rules) for _ in range(n)]
    agents = ["player_0" if white else "player_1" for white in env._white]

    def replay(game):
        """Plays the opponent's logged moves of `game` in its AEC twin."""
        for logged, index in pending.pop(game, []):
            assert aecs[game].agent_selection != agents[game]
            aecs[game].step(index)

    def sort_moves():
        for entry in opponent.moves:
            if entry[0] != "reset":
                pending.setdefault(entry[0], []).append(entry)
        opponent.moves.clear()

    pending = {}
    for aec in aecs:
        aec.reset()
    sort_moves()
    for game in range(n):
        replay(game)
    seen = {name: 0 for name in names}
    for _ in range(120):
        actions = learner_actions(rng, infos["action_mask"], illegal=0.01)
        restarting = env._ended.copy()
        observations, rewards, terminated, truncated, infos = env.step(actions)
        sort_moves()
        for game in range(n):
            aec, agent = aecs[game], agents[game]
            if restarting[game]:
                aec.reset()
                agent = agents[game] = "player_0" if env._white[game] else "player_1"
            else:
                aec.step(int(actions[game]))
            replay(game)
            assert rewards[game] == aec.rewards[agent] and not (rewards[game] == 0 and np.signbit(rewards[game]))
            assert terminated[game] == aec.terminations[agent] and truncated[game] == aec.truncations[agent]
            assert infos["outcome"][game] == aec.infos[agent]["outcome"]
            seen[names[infos["outcome"][game]]] += 1
            assert np.array_equal(observations[game], aec.observe(agent)["observation"])
            assert np.array_equal(infos["action_mask"][game], aec.observe(agent)["action_mask"])
    assert seen["illegal action"] and seen["ply limit"] + seen["checkmate"] + seen["king captured"]


def test_gymnasium_make_and_env_checker():
    for kwargs in ({}, {"rules": "dark", "dtype": "uint8", "learner": "black", "opponent": "greedy"}):
        env = gymnasium.make(kelvarn_rl.ENV_ID, **kwargs)
        check_env(env.unwrapped)
        observation, info = env.reset(seed=0)
        assert info["action_mask"].dtype == np.int8 and env.unwrapped.action_masks().any()
        env.step(env.action_space.sample(mask=info["action_mask"]))
    vec = gymnasium.make_vec(kelvarn_rl.ENV_ID, num_envs=5, learner="both", dtype="uint8")
    assert isinstance(vec, FogChessVectorEnv) and vec.num_envs == 5
    observations, infos = vec.reset(seed=1)
    assert observations.shape == (5, 64, 106) and observations.dtype == np.uint8
    assert vec.action_masks().shape == (5, 4352) and vec.action_masks().dtype == bool


@pytest.mark.parametrize("opponent", ["random", "greedy"])
def test_the_same_seed_gives_the_same_games(opponent):
    def run(seed):
        env = FogChessVectorEnv(4, opponent=opponent, learner="both", max_plies=40)
        trace = [env.reset(seed=seed)]
        rng = np.random.default_rng(0)
        for _ in range(50):
            trace.append(env.step(learner_actions(rng, trace[-1][-1]["action_mask"], illegal=0)))
        return trace

    assert data_equivalence(run(7), run(7), exact=True)
    assert not data_equivalence(run(7), run(8), exact=True)


class Recorded:
    """A sampling opponent whose logits are its own rows (not one row for every game), preferring low indices, and
    -inf outside each row's mask, as a network's masked logits are."""

    temperature, greedy = 1.0, True

    def reset(self, white):
        pass

    def logits(self, games, observations, masks):
        return np.where(masks, -np.arange(4352, dtype=np.float32), -np.inf).astype(np.float32)

    def next_seed(self):
        return 0


class StatelessRecorded(Recorded):
    stateless = True


@pytest.mark.parametrize("sampler", [Recorded, StatelessRecorded], ids=["gathered rows", "every row"])
def test_a_sampling_opponent_gets_the_rows_of_the_games_it_is_to_move_in(sampler):
    greedy = FogChessVectorEnv(6, opponent=sampler(), learner="both", max_plies=30)
    first = FogChessVectorEnv(6, opponent=FirstLegal(), learner="both", max_plies=30)
    a, b = greedy.reset(seed=2), first.reset(seed=2)
    rng = np.random.default_rng(3)
    for _ in range(40):
        actions = learner_actions(rng, a[-1]["action_mask"])
        a, b = greedy.step(actions), first.step(actions)
        assert data_equivalence(a, b, exact=True)


class EveryRow(FirstLegal):
    """FirstLegal saying it keeps nothing between moves, so that the environment asks it about every game."""

    stateless = True


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP, AutoresetMode.DISABLED],
                         ids=["next step", "same step", "disabled"])
@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_a_stateless_opponent_is_shown_every_row_and_plays_the_same_games(rules, mode):
    """Asked about every game, a stateless opponent gets in the rows of its games what a gathering one gets, and in
    the others only White's view of the start position (never the learner's view of a game going on); the games
    are the same."""
    n, kwargs = 8, {"learner": "both", "rules": rules, "max_plies": 30, "autoreset_mode": mode}
    rows, gathered = EveryRow(), Capturer()
    rows.choose = gathered.choose  # the same policy
    shown, told = [], []
    for agent, log in ((rows, shown), (gathered, told)):
        act = agent.act
        agent.act = lambda games, observations, masks, act=act, log=log: (
            log.append((games.copy(), observations.copy(), masks.copy())) or act(games, observations, masks))
    a, b = FogChessVectorEnv(n, opponent=rows, **kwargs), FogChessVectorEnv(n, opponent=gathered, **kwargs)
    first = a.reset(seed=4), b.reset(seed=4)
    start = kelvarn_batch.GameBatch(1, rules=rules)
    start_view = start.observe(np.empty((1, 64, 106), np.uint8), view="own")[0], start.legal_mask()[0]
    rng, masks, others = np.random.default_rng(6), first[0][1]["action_mask"], 0
    for _ in range(80):
        actions = learner_actions(rng, masks, illegal=0.03)
        ours, theirs = a.step(actions), b.step(actions)
        assert data_equivalence(ours, theirs, exact=True)
        masks = ours[4]["action_mask"]
        if mode == AutoresetMode.DISABLED and (ours[2] | ours[3]).any():
            restart = {"reset_mask": ours[2] | ours[3]}
            masks = a.reset(options=restart)[1]["action_mask"]
            b.reset(options=restart)
    assert len(shown) == len(told)
    for (games, observations, masks), (mine, seen, legal) in zip(shown, told):
        if not np.array_equal(games, mine):  # (a reset's first moves are asked of the games they are in)
            assert np.array_equal(games, np.arange(n))
            assert np.array_equal(observations[mine], seen) and np.array_equal(masks[mine], legal)
            for game in np.setdiff1d(games, mine):
                assert np.array_equal(observations[game], start_view[0])
                assert np.array_equal(masks[game], start_view[1])
                others += 1
        else:
            assert np.array_equal(observations, seen) and np.array_equal(masks, legal)
    assert others  # games it was not to move in were among those asked about


def state(env):
    return pickle.dumps(env.batch), env._white.copy(), env._ended.copy(), env.action_masks()


BAD_ACTIONS = [
    pytest.param(np.zeros(3, np.int64), r"shape \(4,\)", id="too few"),
    pytest.param(np.zeros((4, 1), np.int64), r"shape \(4,\)", id="a column"),
    pytest.param(np.full(4, 796.0), "integers", id="floats"),
    pytest.param(np.ones(4, bool), "integers", id="bools"),
    pytest.param(np.array([796, 796, 4352, 796]), "game 2: action 4352", id="past the last index"),
    pytest.param([796, -1, 796, 796], "game 1: action -1", id="negative"),
]


@pytest.mark.parametrize("actions, message", BAD_ACTIONS)
def test_bad_actions_are_refused_and_change_nothing(actions, message):
    env = FogChessVectorEnv(4, learner="both")
    env.reset(seed=0)
    before = state(env)
    with pytest.raises(ValueError, match=message):
        env.step(actions)
    assert data_equivalence(state(env), before, exact=True)


def test_an_action_outside_the_mask_forfeits_that_game_only():
    env = FogChessVectorEnv(3, opponent=FirstLegal())
    _, infos = env.reset(seed=0)
    e2e4 = kelvarn_batch.GameBatch(1).action_indices([kelvarn_batch.code_from_uci("e2e4")])[0]
    observations, rewards, terminated, truncated, infos = env.step(np.array([e2e4, 0, e2e4]))
    assert rewards.tolist() == [0.0, -1.0, 0.0] and terminated.tolist() == [False, True, False]
    assert infos["outcome"][1] == vector.ILLEGAL_ACTION and not infos["action_mask"][1].any()
    assert env.batch.plies.tolist() == [2, 0, 2]


def test_disabled_autoreset_restarts_only_the_masked_games():
    env = FogChessVectorEnv(3, opponent=FirstLegal(), autoreset_mode="Disabled")
    env.reset(seed=0)
    observations, *_ = env.step(np.zeros(3, np.int64))  # every game forfeited
    with pytest.raises(ValueError, match="game 0 is over"):
        env.step(np.zeros(3, np.int64))
    restarted, infos = env.reset(options={"reset_mask": np.array([False, True, False])})
    assert np.array_equal(restarted[[0, 2]], observations[[0, 2]])
    assert infos["action_mask"][1].any() and not infos["action_mask"][[0, 2]].any()
    with pytest.raises(ValueError, match="reset_mask"):
        env.reset(options={"reset_mask": [1, 0, 1]})


def test_a_closed_environment_refuses_steps():
    env = gymnasium.make_vec(kelvarn_rl.ENV_ID, num_envs=2)
    env.reset(seed=0)
    env.close()
    with pytest.raises(RuntimeError, match="closed"):
        env.step(np.zeros(2, np.int64))
    with pytest.raises(RuntimeError, match="closed"):
        env.reset()


@pytest.mark.parametrize("kwargs, message", [
    ({"learner": "red"}, "learner"), ({"view": "mine"}, "view"), ({"dtype": "float64"}, "dtype"),
    ({"rules": "chess"}, "rules"), ({"opponent": "nobody"}, "unknown agent"), ({"opponent": 3}, "opponent"),
    ({"max_plies": 0}, "max_plies"),
], ids=lambda value: str(value) if isinstance(value, dict) else "")
def test_bad_settings_are_refused(kwargs, message):
    with pytest.raises((ValueError, TypeError), match=message):
        FogChessVectorEnv(2, **kwargs)


def test_parallel_env_passes_pettingzoo_parallel_api_test():
    from pettingzoo.test import parallel_api_test

    for kwargs in ({"max_plies": 60}, {"max_plies": 60, "rules": "dark", "view": "game"}):
        parallel_api_test(kelvarn_rl.parallel_env(**kwargs), num_cycles=200)


def test_parallel_env_plays_the_aec_game():
    parallel, aec = kelvarn_rl.parallel_env(max_plies=40), kelvarn_rl.raw_env(max_plies=40)
    observations, _ = parallel.reset(seed=0)
    aec.reset(seed=0)
    rng = np.random.default_rng(4)
    while parallel.agents:
        mover = parallel.agent_to_move
        legal = np.flatnonzero(observations[mover]["action_mask"])
        action = int(rng.choice(legal))
        observations, rewards, terminations, truncations, infos = parallel.step(
            {mover: action, "player_0" if mover == "player_1" else "player_1": 0})
        aec.step(action)
        for agent in aec.possible_agents:
            assert rewards[agent] == aec.rewards[agent] and infos[agent] == aec.infos[agent]
            expected = aec.observe(agent)
            assert np.array_equal(observations[agent]["observation"], expected["observation"])
            if not expected["action_mask"].any():  # an agent with no move passes with the null action
                expected["action_mask"][kelvarn_batch.NULL_ACTION] = 1
            assert np.array_equal(observations[agent]["action_mask"], expected["action_mask"])
    with pytest.raises(RuntimeError, match="reset"):
        parallel.step({"player_0": 0})


@pytest.mark.parametrize("make", [kelvarn_rl.env, kelvarn_rl.raw_env, kelvarn_rl.parallel_env],
                         ids=["env", "raw_env", "parallel_env"])
def test_max_cycles_is_refused_with_what_to_pass(make):
    with pytest.raises(ValueError, match="max_plies=50"):
        make(max_cycles=25)


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP], ids=["next step", "same step"])
def test_arrays_given_out_are_never_written_again_while_held(mode):
    """Under copy=True the environment writes again only arrays nobody holds any longer (the last ones too): some
    steps' observations, masks or both are kept (the masks through a view), the rest dropped, and the kept ones stay
    as they were given."""
    env = FogChessVectorEnv(3, opponent=FirstLegal(), max_plies=8, autoreset_mode=mode)
    observations, infos = env.reset(seed=0)
    kept, rng = [], np.random.default_rng(2)
    for step in range(60):
        if step % 4 in (0, 1):
            kept.append((observations, observations.copy()))
        if step % 4 in (0, 2):
            kept.append((infos["action_mask"].view(bool), infos["action_mask"].astype(bool)))
        actions = learner_actions(rng, infos["action_mask"], illegal=0.1)
        observations, _, _, _, infos = env.step(actions)
    for given, seen in kept:
        assert np.array_equal(given, seen)


@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP], ids=["next step", "same step"])
def test_dropping_the_arrays_given_out_changes_nothing_shown(mode):
    """A caller that copies what a step returns and drops it, so that the environment writes into the same arrays
    again, is shown what a caller holding them is: the games that end on the learner's move included, whose last
    observation is read back from the arrays shown before."""
    kwargs = {"opponent": FirstLegal(), "learner": "both", "max_plies": 12, "autoreset_mode": mode}
    holding, dropping = FogChessVectorEnv(4, **kwargs), FogChessVectorEnv(4, **{**kwargs, "opponent": FirstLegal()})
    held = holding.reset(seed=1)
    copied = tuple(pickle.loads(pickle.dumps(part)) for part in dropping.reset(seed=1))
    rng, ends = np.random.default_rng(3), 0
    for _ in range(80):
        actions = learner_actions(rng, held[-1]["action_mask"], illegal=0.05)
        held = holding.step(actions)
        copied = pickle.loads(pickle.dumps(dropping.step(actions)))  # nothing of the step's own kept
        assert data_equivalence(held, copied, exact=True)
        ends += int((held[2] | held[3]).sum())
    assert ends
