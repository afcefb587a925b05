"""kelvarn_rl's OpenSpiel games: OpenSpiel's own random-simulation checks, its algorithms run on them, the private
view as the observation, and resampling from a player's information state."""
import random

import numpy as np
import pytest

pyspiel = pytest.importorskip("pyspiel")

import kelvarn_batch  # noqa: E402
import kelvarn_rl.openspiel_game  # noqa: E402, F401  (registers the games)

NAMES = ["python_kelvarn", "python_kelvarn_dark"]


@pytest.mark.parametrize("name", NAMES)
def test_openspiel_random_simulations(name):
    game = pyspiel.load_game(name, {"max_plies": 80})
    assert game.num_distinct_actions() == kelvarn_batch.ACTIONS and game.observation_tensor_shape() == [64, 106]
    pyspiel.random_sim_test(game, num_sims=6, serialize=False, verbose=False)


@pytest.mark.parametrize("name", NAMES)
def test_states_follow_the_batch_and_show_only_the_private_view(name):
    game = pyspiel.load_game(name, {"max_plies": 120})
    state, twin = game.new_initial_state(), kelvarn_batch.GameBatch(1, rules=kelvarn_rl.openspiel_game.GAMES[name])
    rng = random.Random(3)
    while not state.is_terminal():
        player = state.current_player()
        assert state.legal_actions() == np.flatnonzero(twin.legal_mask()[0]).tolist()
        assert np.array_equal(np.reshape(state.observation_tensor(player), (64, 106)), twin.observe(view="own")[0])
        mine = state.observation_tensor(player)
        clone = state.clone()
        action = rng.choice(state.legal_actions())
        state.apply_action(action)
        twin.step_index([action])
        assert clone.history() == state.history()[:-1] and clone.current_player() == player  # clones are apart
        if not state.is_terminal():  # the side that moved is shown nothing of the reply it waits for
            assert state.observation_tensor(player) == mine
    white = 2.0 * float(twin.score(adjudicate="draw")[0]) - 1.0
    assert state.returns() == [white, -white] and not any(r == 0 and np.signbit(r) for r in state.returns())


@pytest.mark.parametrize("name", NAMES)
def test_resampled_states_keep_the_players_information(name):
    game = pyspiel.load_game(name, {"max_plies": 60, "belief_capacity": 2000})
    state = game.new_initial_state()
    rng = random.Random(5)
    for _ in range(9):
        state.apply_action(rng.choice(state.legal_actions()))
    player = state.current_player()
    seen = set()
    for draw in range(6):
        resampled = state.resample_from_infostate(player, lambda: rng.random())
        assert resampled.current_player() == player
        assert resampled.information_state_string(player) == state.information_state_string(player)
        assert resampled.observation_tensor(player) == state.observation_tensor(player)
        assert resampled.legal_actions() == state.legal_actions()
        seen.add(str(resampled))
        resampled.apply_action(resampled.legal_actions()[0])  # it plays on
    assert len(seen) > 1  # the fog hides where the opponent's pieces stand
    with pytest.raises(ValueError, match="resampled"):
        resampled.resample_from_infostate(player, rng.random)


def test_openspiel_algorithms_run_on_the_game():
    from open_spiel.python import policy as policy_lib
    from open_spiel.python.algorithms import evaluate_bots, outcome_sampling_mccfr

    game = pyspiel.load_game("python_kelvarn_dark", {"max_plies": 40})
    bots = [pyspiel.make_uniform_random_bot(player, seed) for player, seed in ((0, 1), (1, 2))]
    returns = evaluate_bots.evaluate_bots(game.new_initial_state(), bots, np.random.RandomState(0))
    assert returns[0] == -returns[1]
    solver = outcome_sampling_mccfr.OutcomeSamplingSolver(game)
    for _ in range(3):
        solver.iteration()
    average = solver.average_policy()
    assert isinstance(average, policy_lib.Policy)
    state = game.new_initial_state()
    probabilities = average.action_probabilities(state)
    assert set(probabilities) == set(state.legal_actions()) and abs(sum(probabilities.values()) - 1) < 1e-6
