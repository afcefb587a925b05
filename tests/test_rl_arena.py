"""The arena: the Elo fit against known answers, games replayed move for move outside the arena, colours, the
same JSON for a seed whatever the number of workers, the agents' faults, and the command end to end."""
import json
import math
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("kelvarn_batch")

import kelvarn  # noqa: E402
import kelvarn_batch  # noqa: E402
from kelvarn_rl import agents, arena, elo  # noqa: E402
from kelvarn_rl.scoring import adjudicate  # noqa: E402

# ---- the Elo fit ------------------------------------------------------------------------------------------------


def two_agents(won, drawn, lost):
    games = won + drawn + lost
    return np.array([[0, games], [games, 0]]), np.array([[0, won + drawn / 2], [lost + drawn / 2, 0]])


@pytest.mark.parametrize("won, drawn, lost", [(300, 0, 100), (200, 200, 0), (250, 100, 50)],
                         ids=["wins and losses", "wins and draws", "all three"])
def test_two_agents_at_three_quarters_are_400_log10_3_apart(won, drawn, lost):
    """A score of 0.75 over 400 games, however it is made of draws: 190.8 Elo, and the standard error of the log
    odds of a proportion, 1 / sqrt(n p (1 - p)), in Elo."""
    ratings = elo.fit(*two_agents(won, drawn, lost), anchor=1)
    assert ratings.elo[1] == 0 and ratings.stderr[1] == 0 and ratings.low[1] == ratings.high[1] == 0
    assert ratings.elo[0] == pytest.approx(400 * math.log10(3), abs=1e-9)
    stderr = 400 / math.log(10) / math.sqrt(400 * 0.75 * 0.25)
    assert ratings.stderr[0] == pytest.approx(stderr, rel=1e-9)
    assert (ratings.low[0], ratings.high[0]) == pytest.approx((ratings.elo[0] - 1.959964 * stderr,
                                                               ratings.elo[0] + 1.959964 * stderr))
    assert ratings.virtual_draws == 0


def test_a_table_of_expected_scores_gives_back_the_ratings_it_came_from():
    true = np.array([0.0, 150.0, 400.0, -80.0])
    games = np.array([[0, 100, 40, 7], [100, 0, 60, 0], [40, 60, 0, 30], [7, 0, 30, 0]], dtype=float)
    points = games * elo.expected_score(true[:, None] - true[None, :])
    for anchor in range(4):
        assert elo.fit(games, points, anchor).elo == pytest.approx(true - true[anchor], abs=1e-7)


def test_the_intervals_cover_the_true_ratings_95_times_in_100():
    rng = np.random.default_rng(7)
    true = np.array([0.0, 120.0, 300.0])
    games = np.full((3, 3), 200) - np.diag([200] * 3)
    p = elo.expected_score(true[:, None] - true[None, :])
    covered = np.zeros(3)
    runs = 1000
    for _run in range(runs):
        won = np.triu(rng.binomial(games, p), 1)
        points = won + np.tril(games - won.T, -1)
        ratings = elo.fit(games, points, anchor=0)
        covered += (ratings.low <= true) & (true <= ratings.high)
    assert covered[0] == runs
    assert 0.935 <= covered[1] / runs <= 0.965 and 0.935 <= covered[2] / runs <= 0.965


@pytest.mark.parametrize("upper, exists", [
    ((5, 5, 5), False),
    ((5, 4.5, 5), True),
    ((5, 4, 5), True),
    ((2.5, 5, 5), False),
    ((2.5, 2.5, 2.5), True),
], ids=["a beats all, b beats c", "c's draw with a closes the cycle", "c's win against a closes it",
        "c lost every game", "all drawn"])
def test_the_maximum_exists_only_when_every_agent_took_points_from_the_rest(upper, exists):
    """upper: a's points against b and c, b's against c, of 5 games each."""
    games = np.full((3, 3), 5.0) - np.diag([5.0] * 3)
    points = np.zeros((3, 3))
    points[0, 1], points[0, 2], points[1, 2] = upper
    points += np.tril(games - points.T, -1)
    assert elo.has_maximum(games, points) is exists
    assert elo.fit(games, points).virtual_draws == (0 if exists else 1)


def test_a_clean_sweep_gets_one_virtual_draw():
    ratings = elo.fit(*two_agents(10, 0, 0), anchor=1)
    assert ratings.virtual_draws == 1
    assert ratings.elo[0] == pytest.approx(400 * math.log10(10.5 / 0.5))  # 11 games, 10.5 points
    assert np.isfinite(ratings.high).all()


@pytest.mark.parametrize("games, points", [
    ([[0, 4], [5, 0]], [[0, 2], [2, 0]]),
    ([[0, 4], [4, 0]], [[0, 3], [2, 0]]),
    ([[0, 4], [4, 0]], [[0, 5], [-1, 0]]),
    ([[0, 4, 0], [4, 0, 0], [0, 0, 0]], [[0, 2, 0], [2, 0, 0], [0, 0, 0]]),
], ids=["games not symmetric", "points do not add up", "negative points", "an agent that never played"])
def test_bad_tables_are_refused(games, points):
    with pytest.raises(ValueError):
        elo.fit(np.array(games, dtype=float), np.array(points, dtype=float))


# ---- agents the tests register ----------------------------------------------------------------------------------

MADE = []  # the agents of in-process tournaments, kept for the tests to read


class Extreme:
    """Plays the lowest (or highest) legal index, and counts the moves it makes in each game."""

    def __init__(self, highest):
        self.highest, self.moves, self.white = highest, None, None
        MADE.append(self)

    def reset(self, white):
        self.white, self.moves = white, np.zeros(len(white), dtype=np.int64)

    def act(self, games, observations, masks):
        assert games.dtype == np.int64 and np.all(np.diff(games) > 0)
        assert observations.shape == (len(games), 64, 106) and observations.dtype == np.float32
        assert masks.shape == (len(games), 4352) and masks.dtype == np.bool_
        self.moves[games] += 1
        if self.highest:
            return 4351 - np.argmax(masks[:, ::-1], axis=1)
        return np.argmax(masks, axis=1)


def lowest(argument, seed, rules):
    """plays its lowest legal index"""
    return Extreme(False)


def highest(argument, seed, rules):
    """plays its highest legal index"""
    return Extreme(True)


class Outside:
    def reset(self, white):
        pass

    def act(self, games, observations, masks):
        return np.zeros(len(games), dtype=np.int64)  # a1a1, never legal


def outside(argument, seed, rules):
    """plays an index outside its mask"""
    return Outside()


@pytest.fixture
def registered(monkeypatch):
    monkeypatch.setattr(agents, "AGENTS", dict(agents.AGENTS))
    for name, factory in (("lowest", lowest), ("highest", highest), ("outside", outside)):
        agents.register(name, factory)
    MADE.clear()
    yield
    MADE.clear()


def replay(white_highest, max_plies):
    """One game of the extreme players, played by SelfPlayGame: (White's score, end, plies)."""
    game, plies = kelvarn.SelfPlayGame(), 0
    moves = game.legal_actions()
    while moves and plies < max_plies:
        indices = [game.action_index(m) for m in moves]
        target = max(indices) if game.turn == white_highest else min(indices)
        game.apply(moves[indices.index(target)])  # the first legal move with that index, as step_index plays
        plies += 1
        moves = game.legal_actions()
    if moves:
        return adjudicate(game.board), "ply limit", plies
    if kelvarn_batch.GameBatch.from_games([game]).in_check[0]:
        return (0.0 if game.turn else 1.0), "mate", plies
    return 0.5, "stalemate", plies


def test_games_replay_outside_the_arena_with_colours_alternated(registered):
    games, max_plies, block = 5, 120, 2
    report = arena.tournament(["lowest", "highest"], games=games, max_plies=max_plies, block=block)
    expected = {colour: replay(colour, max_plies) for colour in (True, False)}
    assert expected[True] != expected[False]
    assert len(report["games"]) == games
    for number, (rules, white, black, score, end, plies) in enumerate(report["games"]):
        assert rules == "kelvarn"
        assert (white, black) == (("lowest", "highest") if number % 2 == 0 else ("highest", "lowest"))
        assert (score, end, plies) == expected[white == "highest"]
    # Each agent was told its colour in every game of its block, and was asked to move in a game exactly when that
    # game's side to move was its own.  MADE holds the two agents made to check the names, then a and b per block.
    plies = np.array([row[5] for row in report["games"]])
    for number, agent in enumerate(MADE[2:]):
        first = block * (number // 2)
        rows = np.arange(first, min(first + block, games))
        a_white = rows % 2 == 0
        assert np.array_equal(agent.white, a_white if number % 2 == 0 else ~a_white)
        assert np.array_equal(agent.moves, np.where(agent.white, (plies[rows] + 1) // 2, plies[rows] // 2))
    assert len(MADE) == 2 + 2 * math.ceil(games / block)
