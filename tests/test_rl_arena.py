"""The arena: the Elo fit against known answers, games replayed move for move outside the arena, colours, the
same JSON for a seed whatever the number of workers, the agents' faults, and the command end to end."""
import importlib.util
import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("kelvarn_batch")

import kelvarn  # noqa: E402
import kelvarn_batch  # noqa: E402
from kelvarn_rl import agents, arena, elo, opening  # noqa: E402
from kelvarn_rl.play import play_games  # noqa: E402
from support import netns  # noqa: E402
from support.scoring import adjudicate, material  # noqa: E402

# How a game can end, as the report names it: every end the batch names but a game still going on.
END_NAMES = [name for name in kelvarn_batch.OUTCOME_NAMES if name != "ongoing"]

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
    """Plays the lowest (or highest) legal index, counts the moves it makes in each game, and keeps what it is told
    of the ply limit."""

    def __init__(self, highest):
        self.highest, self.moves, self.white, self.told = highest, None, None, None
        MADE.append(self)

    def reset(self, white):
        self.white, self.moves = white, np.zeros(len(white), dtype=np.int64)

    def limit(self, plies, adjudicate):
        self.told = (plies, adjudicate)

    def act(self, games, observations, masks):
        assert games.dtype == np.int64 and np.all(np.diff(games) > 0)
        assert observations.shape == (len(games), 64, 106) and observations.dtype == np.uint8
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


FAULTS = {
    "unlisted": lambda masks: np.zeros(len(masks), dtype=np.int64),  # a1a1, never legal
    "negative": lambda masks: np.argmax(masks, axis=1) - 4352,
    "too large": lambda masks: np.argmax(masks, axis=1) + 4352,
    "one short": lambda masks: np.argmax(masks, axis=1)[1:],
    "floats": lambda masks: np.argmax(masks, axis=1).astype(np.float64),
}


class Outside:
    def __init__(self, fault):
        self.fault = FAULTS[fault]

    def reset(self, white):
        pass

    def act(self, games, observations, masks):
        return self.fault(masks)


def outside(argument, seed, rules):
    """answers with the fault its argument names"""
    return Outside(argument)


@pytest.fixture
def registered(monkeypatch):
    monkeypatch.setattr(agents, "AGENTS", dict(agents.AGENTS))
    for name, factory in (("lowest", lowest), ("highest", highest), ("outside", outside)):
        agents.register(name, factory)
    MADE.clear()
    yield
    MADE.clear()


def replay_kelvarn(white_highest, max_plies):
    """One game of the extreme players, played by SelfPlayGame: (White's score, end, plies, White's material less
    Black's)."""
    game, plies = kelvarn.SelfPlayGame(), 0
    moves = game.legal_actions()
    while moves and plies < max_plies:
        indices = [game.action_index(m) for m in moves]
        target = max(indices) if game.turn == white_highest else min(indices)
        game.apply(moves[indices.index(target)])  # the first legal move with that index, as step_index plays
        plies += 1
        moves = game.legal_actions()
    white, black = material(game.board)
    if moves:
        return adjudicate(game.board), "ply limit", plies, white - black
    if kelvarn_batch.GameBatch.from_games([game]).in_check[0]:
        return (0.0 if game.turn else 1.0), "checkmate", plies, white - black
    return 0.5, "stalemate", plies, white - black


def replay_dark(white_highest, max_plies):
    """The same under the dark rules, one game alone in a batch, scored by the batch."""
    batch = kelvarn_batch.GameBatch(1, rules="dark")
    while batch.outcome[0] == kelvarn_batch.ONGOING and batch.plies[0] < max_plies:
        legal = np.flatnonzero(batch.legal_mask()[0])
        batch.step_index([legal.max() if batch.turn[0] == white_highest else legal.min()])
    white, black = (int(m) for m in batch.material[0])
    return (float(batch.score()[0]), kelvarn_batch.OUTCOME_NAMES[batch.ends(max_plies)[0]], int(batch.plies[0]),
            white - black)


@pytest.mark.parametrize("rules, replay", [("kelvarn", replay_kelvarn), ("dark", replay_dark)])
def test_games_replay_outside_the_arena_with_colours_alternated(registered, rules, replay):
    games, max_plies, block = 5, 120, 2
    report = arena.tournament(["lowest", "highest"], rules=[rules], games=games, max_plies=max_plies, block=block)
    expected = {colour: replay(colour, max_plies) for colour in (True, False)}
    assert expected[True] != expected[False]
    assert len(report["games"]) == games
    for number, (played, white, black, score, end, plies, balance) in enumerate(report["games"]):
        assert played == rules
        assert (white, black) == (("lowest", "highest") if number % 2 == 0 else ("highest", "lowest"))
        assert (score, end, plies, balance) == expected[white == "highest"]
    # Each agent was told its colour in every game of its block, and was asked to move in a game exactly when that
    # game's side to move was its own.  MADE holds the two agents made to check the names, then a and b per block.
    plies = np.array([row[5] for row in report["games"]])
    for number, agent in enumerate(MADE[2:]):
        first = block * (number // 2)
        rows = np.arange(first, min(first + block, games))
        a_white = rows % 2 == 0
        assert np.array_equal(agent.white, a_white if number % 2 == 0 else ~a_white)
        assert np.array_equal(agent.moves, np.where(agent.white, (plies[rows] + 1) // 2, plies[rows] // 2))
        assert np.array_equal(agent.told[0], np.full(len(rows), max_plies)) and agent.told[1] == "material"
    assert len(MADE) == 2 + 2 * math.ceil(games / block)
    assert report["results"][rules]["pairs"][0]["distinct_games"] == 2  # one game with each colour, repeated


@pytest.mark.parametrize("rules", ["kelvarn", "dark"])
def test_the_ply_limit_scores_by_material_or_as_a_draw_and_the_wins_say_which(registered, rules):
    """The same games either way (the extremes play alike whatever they are told): a game stopped at the limit is
    won by the side with more material, or drawn; the agents are told which, and the report counts the wins and
    losses decided at the limit apart from those by a mate or a king taken."""
    options = {"agents": ["lowest", "highest"], "rules": [rules], "games": 4, "block": 2, "max_plies": 10}
    by_material = arena.tournament(**options)
    assert MADE[-1].told[1] == "material"
    as_draws = arena.tournament(**options, adjudicate="draw")
    assert MADE[-1].told[1] == "draw" and np.array_equal(MADE[-1].told[0], [10, 10])
    assert [row[4:] for row in by_material["games"]] == [row[4:] for row in as_draws["games"]]
    assert by_material["adjudicate"] == "material" and as_draws["adjudicate"] == "draw"
    limited = 0
    for material_row, draw_row in zip(by_material["games"], as_draws["games"]):
        if material_row[4] == "ply limit":
            limited += 1
            assert material_row[3] == (1.0 if material_row[6] > 0 else 0.0 if material_row[6] < 0 else 0.5)
            assert draw_row[3] == 0.5
        else:
            assert material_row[3] == draw_row[3]
    check_report(results(by_material)), check_report(results(as_draws))
    pair, drawn = by_material["results"][rules]["pairs"][0], as_draws["results"][rules]["pairs"][0]
    assert pair["a_wins_adjudicated"] + pair["a_losses_adjudicated"] > 0  # decided by material at the limit
    assert drawn["a_wins_adjudicated"] == drawn["a_losses_adjudicated"] == 0
    assert drawn["draws"] == pair["draws"] + pair["a_wins_adjudicated"] + pair["a_losses_adjudicated"]
    assert limited > 0
@pytest.mark.parametrize("kind", ["lowest", "random"], ids=["an agent that chooses", "an agent giving logits"])
def test_a_random_opening_is_the_same_for_both_games_of_a_pair(registered, kind):
    """Both games of a pair open with the same drawn moves, colours swapped; the wrapped agents are asked at every
    turn all the same (what they keep per game follows it) and choose for themselves once the opening is over; in
    the arena, agents that always choose alike then play games that differ."""
    games, plies = 6, 4
    draws = opening.opening_draws(games, plies, seed=3)
    inner = [agents.entrant(kind).make(5, "kelvarn"), Extreme(True)]
    wrapped = [opening.with_opening(agent, draws) for agent in inner]
    a_white = np.arange(games) % 2 == 0
    played = play_games(kelvarn_batch.GameBatch(games), *wrapped, a_white=a_white, max_plies=12, record=True)
    moves = played.moves
    first = np.array([moves.actions[moves.games == g][:plies] for g in range(games)])
    assert all(np.array_equal(first[2 * k], first[2 * k + 1]) for k in range(games // 2))
    assert len({tuple(row) for row in first}) == games // 2
    highest = moves.white != a_white[moves.games]  # the rows where the highest-index player moved
    ply = np.zeros(len(moves), np.int64)
    for g in range(games):
        ply[moves.games == g] = np.arange(np.sum(moves.games == g))
    own = highest & (ply >= plies)
    assert np.array_equal(moves.actions[own], 4351 - np.argmax(moves.masks[own][:, ::-1], axis=1))
    assert np.array_equal(inner[1].moves, np.where(inner[1].white, (played.plies + 1) // 2, played.plies // 2))
    report = arena.tournament(["lowest", "highest"], rules=["kelvarn"], games=games, max_plies=40, block=2,
                              opening=plies)
    assert report["opening"] == plies
    assert report["results"]["kelvarn"]["pairs"][0]["distinct_games"] == games


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_an_answer_outside_the_mask_names_the_agent(registered, fault):
    with pytest.raises(ValueError, match="agent 'bad' chose a move outside its legal mask"):
        arena.tournament(["random", f"bad=outside:{fault}"], games=2, max_plies=10)


@pytest.mark.parametrize("rules, view", [("kelvarn", "own"), ("kelvarn", "game"), ("dark", "own")])
def test_the_greedy_agent_reads_only_its_own_newest_view(rules, view):
    """Its choices stay the same, move for move, when every older frame of the input (with view="game", those show
    what the opponent saw) and the castling columns are noise: it decides from the mover's own fogged view of the
    position it is to move in, and the mask."""
    batch, rng = kelvarn_batch.GameBatch(32, rules=rules), np.random.default_rng(5)
    plain, noisy = agents.entrant("greedy").make(9, rules), agents.entrant("greedy").make(9, rules)
    games, newest, captures = np.arange(32), slice(13 * 7, 13 * 8), 0
    for _ply in range(40):
        observations, masks = batch.observe(view=view), batch.legal_mask()
        scrambled = rng.integers(0, 2, observations.shape).astype(np.float32)
        scrambled[:, :, newest] = observations[:, :, newest]
        chosen = plain.act(games, observations, masks)
        assert np.array_equal(chosen, noisy.act(games, scrambled, masks))
        targets = np.where(chosen < 4096, chosen % 64, 0)
        captures += int(observations[games, targets, newest.start + 6:newest.start + 11].any(axis=1).sum())
        batch.step_index(chosen)
    assert captures > 50  # it did take what it saw


# ---- the same games for a seed -----------------------------------------------------------------------------------


def results(report):
    """A report without its timing, which is the one part that differs from run to run."""
    return {key: value for key, value in report.items() if key != "timing"}


def test_a_seed_gives_the_same_report_whatever_the_number_of_workers():
    """Three agents, an odd number of games in blocks of two, on one, two and three processes."""
    options = {"agents": ["random", "greedy", "c=random"], "games": 5, "max_plies": 30, "block": 2, "seed": 11}
    reports = [results(arena.tournament(**options, workers=workers)) for workers in (1, 2, 3)]
    check_report(reports[0])
    assert reports[0] == reports[1] == reports[2]
    assert all(pair["distinct_games"] == 5 for part in reports[0]["results"].values() for pair in part["pairs"])
    assert json.dumps(reports[0]) == json.dumps(reports[2])
    other = arena.tournament(**{**options, "seed": 12})
    assert other["games"] != reports[0]["games"]
    # A pair's games depend on the seed and the pair alone: without greedy, random and c play the same games.
    alone = arena.tournament(**{**options, "agents": ["random", "c=random"]})
    assert alone["games"] == [row for row in reports[0]["games"] if "greedy" not in row[1:3]]


@netns.isolated
def test_ray_actors_play_the_games_of_processes(monkeypatch):
    """In a loopback-only namespace of its own: two Ray actors, blocks of one game, the report of one process."""
    if importlib.util.find_spec("ray") is None:
        pytest.skip("needs ray")
    started, init_ray = [], arena.runners.init_ray
    monkeypatch.setattr(arena.runners, "init_ray",
                        lambda *args, **kwargs: started.append(init_ray(*args, **kwargs)) or started[-1])
    options = {"agents": ["random", "greedy"], "games": 4, "max_plies": 20, "block": 1, "seed": 3}
    on_ray = arena.tournament(**options, workers=2, ray=True)
    import ray

    assert started == [True] and not ray.is_initialized()  # the arena started a Ray, and shut it down
    assert results(on_ray) == results(arena.tournament(**options, workers=1))


# ---- the network agent -------------------------------------------------------------------------------------------


def test_a_network_plays_from_its_checkpoint(tmp_path):
    torch = pytest.importorskip("torch")
    from kelvarn_rl.model import FogNet

    torch.manual_seed(3)
    bare, wrapped = tmp_path / "bare.pt", tmp_path / "wrapped.pt"
    net = FogNet(8)
    torch.save(net.state_dict(), bare)
    torch.save({"format": "kelvarn_rl checkpoint", "version": 1, "model": {"width": 8}, "weights": net.state_dict(),
                "round": 4}, wrapped)
    options = {"games": 4, "max_plies": 16, "block": 2}
    first = results(arena.tournament(["random", f"net=net:{bare}"], **options))
    assert first == results(arena.tournament(["random", f"net=net:{bare}"], workers=2, **options))
    assert first["games"] == arena.tournament(["random", f"net=net:{wrapped}"], **options)["games"]
    labels = arena.tournament(["random", f"mine=net-sample:{bare}"], **options)["agents"]
    assert labels[1] == {"label": "mine", "kind": "net-sample", "argument": str(bare)}
    # The agent that plays the network's most likely move plays exactly that, in every game it moves in: each of its
    # answers, as the play loop's hook shows them, against the network's own argmax over the legal moves.
    answers = []

    def check(turn):
        with torch.no_grad():
            logits, _value = net(torch.from_numpy(turn.observations).float())
        best = logits.masked_fill(~torch.from_numpy(turn.masks), float("-inf")).argmax(dim=1).numpy()
        answers.append(turn.seat)
        if turn.seat == 1:
            assert np.array_equal(turn.actions, best)

    play_games(kelvarn_batch.GameBatch(3), agents.entrant("random").make(1, "kelvarn"),
               agents.entrant(f"net:{bare}").make(0, "kelvarn"), a_white=np.array([True, False, True]), max_plies=6,
               on_move=check)
    assert answers == [0, 1] * 6  # each ply, one answer of each: both play White in some game


@pytest.mark.parametrize("content, message", [
    (None, "cannot read the checkpoint"),
    (b"not a checkpoint", "is not a kelvarn_rl checkpoint"),
    ({"other.weight": 1}, "not a FogNet's or a BoardNet's weights"),
], ids=["missing", "not a torch file", "not a FogNet"])
def test_a_bad_checkpoint_is_refused_before_any_game(tmp_path, content, message):
    torch = pytest.importorskip("torch")
    path = tmp_path / "checkpoint.pt"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        torch.save({"other.weight": torch.zeros(2)}, path)
    with pytest.raises(ValueError, match=message):
        arena.tournament(["random", f"net:{path}"], games=2, max_plies=4)


# ---- the command ---------------------------------------------------------------------------------------------------

NUMBER = {"type": "number"}
COUNT = {"type": "integer", "minimum": 0}
SCHEMA = {
    "type": "object",
    "required": ["format", "version", "seed", "games_per_pair", "max_plies", "adjudicate", "block", "rules", "view",
                 "opening",
                 "agents", "results", "game_columns", "games"],
    "additionalProperties": False,
    "properties": {
        "format": {"const": "kelvarn_rl arena"}, "version": {"const": 2}, "seed": {"type": "integer"},
        "games_per_pair": COUNT, "max_plies": COUNT, "adjudicate": {"enum": ["material", "draw"]}, "block": COUNT,
        "rules": {"type": "array", "items": {"enum": ["kelvarn", "dark"]}, "minItems": 1},
        "view": {"enum": ["own", "game"]}, "opening": COUNT,
        "agents": {"type": "array", "minItems": 2, "items": {
            "type": "object", "additionalProperties": False, "required": ["label", "kind", "argument"],
            "properties": {"label": {"type": "string"}, "kind": {"type": "string"},
                           "argument": {"type": ["string", "null"]}}}},
        "results": {"type": "object", "additionalProperties": {
            "type": "object", "additionalProperties": False, "required": ["pairs", "ratings", "ply_limit_share"],
            "properties": {
                "ply_limit_share": NUMBER,
                "pairs": {"type": "array", "items": {
                    "type": "object", "additionalProperties": False,
                    "required": ["a", "b", "games", "a_wins", "draws", "a_losses", "a_wins_adjudicated",
                                 "a_losses_adjudicated", "a_score", "a_score_interval", "a_score_as_white",
                                 "a_score_as_black", "ply_limit_share", "mean_plies", "distinct_games", "ends"],
                    "properties": {
                        "a": {"type": "string"}, "b": {"type": "string"}, "games": COUNT, "a_wins": COUNT,
                        "draws": COUNT, "a_losses": COUNT, "a_wins_adjudicated": COUNT,
                        "a_losses_adjudicated": COUNT, "a_score": NUMBER,
                        "a_score_interval": {"type": "array", "items": NUMBER, "minItems": 2, "maxItems": 2},
                        "a_score_as_white": {"type": ["number", "null"]},
                        "a_score_as_black": {"type": ["number", "null"]},
                        "ply_limit_share": NUMBER, "mean_plies": NUMBER, "distinct_games": COUNT,
                        "ends": {"type": "object", "additionalProperties": False, "required": list(END_NAMES),
                                 "properties": {name: COUNT for name in END_NAMES}}}}},
                "ratings": {
                    "type": "object", "additionalProperties": False, "required": ["anchor", "virtual_draws", "agents"],
                    "properties": {
                        "anchor": {"type": "string"}, "virtual_draws": {"enum": [0, 1]},
                        "agents": {"type": "array", "items": {
                            "type": "object", "additionalProperties": False,
                            "required": ["agent", "elo", "low", "high", "stderr", "games", "wins", "draws", "losses",
                                         "score"],
                            "properties": {"agent": {"type": "string"}, "elo": NUMBER, "low": NUMBER, "high": NUMBER,
                                           "stderr": NUMBER, "games": COUNT, "wins": COUNT, "draws": COUNT,
                                           "losses": COUNT, "score": NUMBER}}}}}}}},
        "game_columns": {"const": ["rules", "white", "black", "white_score", "end", "plies", "balance"]},
        "games": {"type": "array", "items": {
            "type": "array", "prefixItems": [{"enum": ["kelvarn", "dark"]}, {"type": "string"}, {"type": "string"},
                                             {"enum": [0, 0.5, 1]},
                                             {"enum": list(END_NAMES)}, COUNT, {"type": "integer"}],
            "items": False, "minItems": 7}},
    },
}


def check_report(report):
    """The schema (where jsonschema, which Ray installs, is at hand), and every total against the games it counts."""
    if importlib.util.find_spec("jsonschema") is not None:
        import jsonschema

        jsonschema.validate(report, SCHEMA)
    labels = [agent["label"] for agent in report["agents"]]
    for rules, part in report["results"].items():
        rows = [row for row in report["games"] if row[0] == rules]
        assert len(rows) == len(part["pairs"]) * report["games_per_pair"]
        assert part["ply_limit_share"] == pytest.approx(np.mean([row[4] == "ply limit" for row in rows]))
        for pair in part["pairs"]:
            played = [row for row in rows if {row[1], row[2]} == {pair["a"], pair["b"]}]
            mine = [row[3] if row[1] == pair["a"] else 1 - row[3] for row in played]
            assert len(mine) == pair["games"] == pair["a_wins"] + pair["draws"] + pair["a_losses"]
            assert pair["a_score"] == pytest.approx(np.mean(mine))
            low, high = pair["a_score_interval"]
            assert 0 <= low <= pair["a_score"] <= high <= 1
            at_limit = [score for score, row in zip(mine, played) if row[4] == "ply limit"]
            assert (pair["a_wins_adjudicated"], pair["a_losses_adjudicated"]) == (at_limit.count(1), at_limit.count(0))
            assert pair["a_wins_adjudicated"] <= pair["a_wins"] and pair["a_losses_adjudicated"] <= pair["a_losses"]
            assert sum(pair["ends"].values()) == pair["games"] and 1 <= pair["distinct_games"] <= pair["games"]
        ratings = {r["agent"]: r for r in part["ratings"]["agents"]}
        assert list(ratings) == labels and ratings[part["ratings"]["anchor"]]["elo"] == 0
        for r in ratings.values():
            assert r["low"] <= r["elo"] <= r["high"] and r["wins"] + r["draws"] + r["losses"] == r["games"]


def run_arena(*arguments):
    return subprocess.run([sys.executable, "-m", "kelvarn_rl.arena", *arguments], capture_output=True, text=True,
                          timeout=120)


def test_the_command_end_to_end(tmp_path):
    """Two workers, blocks of one game: the table, the JSON (the same as one process gives), the plot, the bar."""
    pytest.importorskip("tqdm")  # the bar and the plot come with the rl extra
    pytest.importorskip("matplotlib")
    out = tmp_path / "out"
    arguments = ["random", "b=random", "--games", "3", "--max-plies", "12", "--block", "1", "--seed", "5"]
    done = run_arena(*arguments, "--workers", "2", "--out", str(out))
    assert done.returncode == 0, done.stderr
    report = json.loads((out / "arena.json").read_text())
    check_report(report)
    assert report["rules"] == ["kelvarn", "dark"] and report["view"] == "own"  # the defaults
    assert report == json.loads(json.dumps(results(arena.tournament(["random", "b=random"], rules=report["rules"],
                                                                    games=3, max_plies=12, block=1, seed=5))))
    timed = json.loads((out / "timing.json").read_text())
    assert [pair["a"] for pair in timed["kelvarn"]] == ["random"] and timed["dark"][0]["b_ms_per_move"] >= 0
    lines = done.stdout.splitlines()
    assert lines[0] == f"kelvarn rules: 3 games per pair, 12-ply limit scored by material, seed 5, view " \
                       f"{report['view']!r}"
    pair = report["results"]["kelvarn"]["pairs"][0]
    ends = ", ".join(f"{name} {count}" for name, count in pair["ends"].items() if count)
    low, high = pair["a_score_interval"]
    assert lines[2].split() == ["random", "-", "b", "3", str(pair["a_wins"]), f"({pair['a_wins_adjudicated']})",
                                str(pair["draws"]), str(pair["a_losses"]), f"({pair['a_losses_adjudicated']})",
                                f"{pair['a_score']:.3f}", f"{(high - low) / 2:.3f}", f"{pair['ply_limit_share']:.1%}",
                                str(pair["distinct_games"]), lines[2].split()[-1 - len(ends.split())],
                                *ends.split()]
    total = len(report["games"])
    assert total == 3 * len(report["rules"]) and lines[-1].startswith(f"{total} games in ")
    assert f"{total}/{total}" in done.stderr  # the progress bar
    assert (out / "arena.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    quiet = run_arena(*arguments, "--workers", "1", "--out", str(tmp_path / "quiet"), "--quiet", "--no-plot")
    assert quiet.returncode == 0 and quiet.stderr == ""
    assert (tmp_path / "quiet" / "arena.json").read_text() == (out / "arena.json").read_text()
    assert not (tmp_path / "quiet" / "arena.png").exists()


def test_an_agent_of_ones_own_plugs_in_from_the_command_line(tmp_path):
    """A class in a module of the user's (here support/outside_agents.py, found from the working directory as
    `python -m` finds it), with and without an argument, played on two worker processes, which import it
    themselves: the report of the same tournament in this process, and the games of the registered extremes."""
    out = tmp_path / "out"
    agents_named = ["low=support.outside_agents:Extreme", "high=support.outside_agents:Extreme:highest"]
    done = subprocess.run([sys.executable, "-m", "kelvarn_rl.arena", *agents_named, "--games", "3", "--max-plies",
                           "40", "--block", "1", "--workers", "2", "--quiet", "--no-plot", "--out", str(out)],
                          capture_output=True, text=True, timeout=120, cwd=Path(__file__).parent.parent)
    assert done.returncode == 0, done.stderr
    report = json.loads((out / "arena.json").read_text())
    check_report(report)
    assert report["agents"][1] == {"label": "high", "kind": "support.outside_agents:Extreme", "argument": "highest"}
    assert report == json.loads(json.dumps(results(arena.tournament(agents_named, games=3, max_plies=40, block=1))))
    for rules in ("kelvarn", "dark"):
        score, end, plies, balance = (replay_kelvarn if rules == "kelvarn" else replay_dark)(False, 40)
        assert [row[3:] for row in report["games"] if row[0] == rules][0] == [score, end, plies, balance]


@pytest.mark.parametrize("arguments, message", [
    (["random"], "at least two agents"),
    (["random", "random"], "a label of its own"),
    (["random", "queen"], "unknown agent 'queen'"),
    (["random", "net"], "needs a checkpoint"),
    (["random", "random:x"], "takes no argument"),
    (["random", "b=random", "--games", "0"], "--games must be at least 1"),
    (["random", "b=random", "--seed", "-1"], "the seed must be at least 0"),
    (["random", "b=random", "--opening", "-1"], "--opening must be at least 0"),
    (["random", "b=random", "--rules", "dark", "dark"], "each once"),
    (["random", "b=random", "--rules", "chess"], "invalid choice: 'chess'"),
    (["random", "b=random", "--adjudicate", "coin"], "invalid choice: 'coin'"),
    (["random", "no_such_module:make"], "agent 'no_such_module:make': cannot import module 'no_such_module': "
                                        "ModuleNotFoundError"),
    (["random", "support.outside_agents:missing"], "module 'support.outside_agents' has no 'missing'"),
    (["random", "support.outside_agents:NOT_CALLABLE"], "has a non-callable 'NOT_CALLABLE'"),
    (["random", "mine=support.outside_agents:broken"], "agent 'mine' (support.outside_agents:broken) failed to "
                                                       "build: RuntimeError: no weights here"),
    (["random", "support.outside_agents:Extreme:lowest"], "failed to build: ValueError: Extreme takes no argument"),
    (["random", "support.outside_agents:not_an_agent"], "support.outside_agents:not_an_agent built a 'int', which "
                                                        "is no agent"),
], ids=["one agent", "same label twice", "unknown kind", "net without a path", "random with one", "no games",
        "a negative seed", "a negative opening", "a rule set twice", "unknown rules", "unknown adjudication",
        "an outside module that does not import",
        "an outside factory that is not there", "an outside factory that is no function",
        "an outside factory that fails", "an outside factory refusing its argument", "an outside factory's non-agent"])
def test_the_command_refuses_bad_requests(capsys, tmp_path, arguments, message):
    with pytest.raises(SystemExit) as stopped:
        arena.main([*arguments, "--quiet", "--out", str(tmp_path)])
    assert stopped.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "arena.json").exists()
