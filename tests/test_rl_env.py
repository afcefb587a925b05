"""kelvarn_rl's PettingZoo environment: PettingZoo's own checks, the outcome table, and the observations against
SelfPlayGame move by move."""
import random
from decimal import Decimal

import numpy as np
import pytest

pytest.importorskip("pettingzoo")
pytest.importorskip("kelvarn_batch")

import kelvarn  # noqa: E402
import kelvarn_rl  # noqa: E402
from kelvarn_rl import render as fog_render  # noqa: E402
from kelvarn_rl.outcomes import ILLEGAL_ACTION, ONGOING, OUTCOME_NAMES  # noqa: E402
from pettingzoo.test import api_test, render_test, seed_test  # noqa: E402

WHITE, BLACK = "player_0", "player_1"
E2E4 = 796  # the action index of e2e4


def index_of(game, uci):
    return game.action_index(uci)


def test_pettingzoo_api_and_seed_tests():
    api_test(kelvarn_rl.env(max_plies=80), num_cycles=300)
    seed_test(lambda: kelvarn_rl.env(max_plies=80), num_cycles=300)
    api_test(kelvarn_rl.raw_env(max_plies=80), num_cycles=300)


def king_en_prise():
    """White to move with the black king capturable: Black answered a check by staying on the checked rank."""
    game = kelvarn.SelfPlayGame("4k3/8/8/8/8/8/8/R3K3 w - - 0 1")
    game.apply("a1a8")
    game.apply("e8d8")
    return {"game": game}


# options for reset, the UCI moves then played, and what each agent gets
OUTCOMES = [
    pytest.param(king_en_prise, ["a8d8"], "king captured", {WHITE: 1, BLACK: -1}, False, id="king capture"),
    pytest.param(lambda: {"fen": "rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - 0 2"}, ["d8h4"],
                 "checkmate", {WHITE: -1, BLACK: 1}, False, id="black mates"),
    pytest.param(lambda: {"fen": "k7/8/1Q6/8/8/8/8/7K w - - 0 1"}, ["b6c7"], "stalemate", {WHITE: 0, BLACK: 0},
                 False, id="black stalemated"),
    pytest.param(lambda: {"fen": "7k/8/8/8/8/8/5PPP/r5K1 w - - 0 1"}, [], "checkmate", {WHITE: -1, BLACK: 1}, False,
                 id="mated at reset"),
    pytest.param(lambda: {"fen": "k7/2Q5/8/8/8/8/8/7K b - - 0 1"}, [], "stalemate", {WHITE: 0, BLACK: 0}, False,
                 id="stalemated at reset"),
    pytest.param(lambda: {}, ["e2e4", "e7e5", "g1f3"], "ply limit", {WHITE: 0, BLACK: 0}, True,
                 id="ply limit truncates"),
]


@pytest.mark.parametrize("options, moves, outcome, rewards, truncated", OUTCOMES)
def test_outcomes(options, moves, outcome, rewards, truncated):
    env = kelvarn_rl.raw_env(max_plies=3)
    env.reset(options=options())
    for uci in moves:
        assert not any(env.terminations.values()) and not any(env.truncations.values())
        env.step(index_of(env.game(), uci))
    assert env.infos[WHITE]["outcome"] == env.infos[BLACK]["outcome"] == OUTCOME_NAMES.index(outcome)
    assert env._cumulative_rewards == rewards
    assert not any(reward == 0 and np.signbit(reward) for reward in env.rewards.values())  # no -0.0 for a draw
    assert env.truncations == {WHITE: truncated, BLACK: truncated}
    assert env.terminations == {WHITE: not truncated, BLACK: not truncated}
    last_seen = {}
    for agent in (WHITE, BLACK):
        last_seen[agent] = env.observe(agent)
        assert not last_seen[agent]["action_mask"].any()
        env.step(None)  # the dead steps PettingZoo expects, one per agent
    assert env.agents == []
    for agent, seen in last_seen.items():  # wrappers observe an agent after it has left
        assert all(np.array_equal(env.observe(agent)[key], seen[key]) for key in seen)
    for action in (None, E2E4):
        with pytest.raises(RuntimeError, match=r"the game is over .* call reset\(\)"):
            env.step(action)


@pytest.mark.parametrize("wrap", [kelvarn_rl.raw_env, kelvarn_rl.env], ids=["raw", "wrapped"])
def test_an_index_outside_the_mask_loses(wrap):
    env = wrap()
    env.reset()
    env.step(index_of(env.unwrapped.game(), "e2e4"))
    env.step(index_of(env.unwrapped.game(), "e7e6"))
    env.step(0)  # a1a1 is never legal
    assert env.unwrapped.infos[WHITE] == {"outcome": ILLEGAL_ACTION}
    assert env._cumulative_rewards == {WHITE: -1, BLACK: 0}
    assert all(env.terminations.values())


@pytest.mark.parametrize("action", [
    -1, 4352, np.int64(-1), 2.5, float(E2E4), np.float64(E2E4), np.float32(E2E4), Decimal(E2E4), True, np.bool_(True),
    None, str(E2E4), np.array([E2E4]), np.array(float(E2E4)),
], ids=["negative", "past the last index", "negative numpy", "not whole", "whole float", "numpy float64",
        "numpy float32", "Decimal", "bool", "numpy bool", "None for a live agent", "str", "1-d array",
        "0-d float array"])
def test_an_action_that_is_no_index_is_refused_and_changes_nothing(action):
    env = kelvarn_rl.raw_env()
    env.reset()
    before = env.observe(WHITE)
    with pytest.raises(ValueError, match="action must be an int from 0 to 4351"):
        env.step(action)
    after = env.observe(WHITE)
    assert env.agent_selection == WHITE and env.game().board == kelvarn.SelfPlayGame().board
    assert all(np.array_equal(before[key], after[key]) for key in before)
    assert not any(env.terminations.values())


@pytest.mark.parametrize("action", [E2E4, np.int16(E2E4), np.int64(E2E4), np.uint16(E2E4), np.array(E2E4)],
                         ids=["int", "numpy int16", "numpy int64", "numpy uint16", "0-d int array"])
def test_python_and_numpy_integers_are_actions(action):
    env = kelvarn_rl.raw_env()
    env.reset()
    env.step(action)
    game = kelvarn.SelfPlayGame()
    game.apply("e2e4")
    assert env.game().board == game.board and env.agent_selection == BLACK


@pytest.mark.parametrize("options, error, message", [
    ({"fen": "8/8/8/8/8/8/8/8 w - - 0 1"}, ValueError, "Invalid FEN string"),
    ({"game": "e2e4"}, TypeError, "must be a kelvarn.SelfPlayGame"),
    ({"fen": "7k/8/8/8/8/8/8/K7 w - - 0 1", "game": kelvarn.SelfPlayGame()}, ValueError, "not both"),
], ids=["bad FEN", "game of another type", "both starts"])
def test_a_refused_reset_keeps_the_game(options, error, message):
    env = kelvarn_rl.raw_env()
    env.reset()
    env.step(index_of(env.game(), "e2e4"))
    board = env.game().board
    with pytest.raises(error, match=message):
        env.reset(options=options)
    assert env.game().board == board and env.agent_selection == BLACK


def test_observations_follow_selfplaygame_move_by_move(fake_torch):
    """With view="game" the mover sees exactly encode(), and the indices of legal_actions(); the other agent keeps
    what it saw when it was last to move (nothing before its first turn) and no legal action."""
    rng = random.Random(7)
    env = kelvarn_rl.raw_env(max_plies=120, view="game")
    env.reset()
    game = kelvarn.SelfPlayGame()
    seen = {WHITE: np.zeros((64, 106), np.float32), BLACK: np.zeros((64, 106), np.float32)}
    while env.agents and not any(env.terminations.values()) and not any(env.truncations.values()):
        mover, other = env.agent_selection, (BLACK if env.agent_selection == WHITE else WHITE)
        assert mover == (WHITE if game.turn else BLACK)
        expected = np.array(game.encode(), dtype=np.float32)
        moves = game.legal_actions()
        mask = np.zeros(4352, np.int8)
        mask[[game.action_index(move) for move in moves]] = 1
        observation = env.observe(mover)
        assert observation["observation"].dtype == np.float32 and observation["action_mask"].dtype == np.int8
        assert np.array_equal(observation["observation"], expected)
        assert np.array_equal(observation["action_mask"], mask)
        assert np.array_equal(env.observe(other)["observation"], seen[other])
        assert not env.observe(other)["action_mask"].any()
        assert env.infos == {WHITE: {"outcome": ONGOING}, BLACK: {"outcome": ONGOING}}
        seen[mover] = expected
        move = rng.choice(moves)
        index = game.action_index(move)
        # step plays the first legal move with the index, as step_index does
        game.apply(next(m for m in moves if game.action_index(m) == index))
        env.step(index)
    assert env.game().board == game.board


def test_ansi_render_shows_the_fog():
    env = kelvarn_rl.raw_env(render_mode="ansi")
    env.reset()
    lines = env.render().splitlines()
    assert lines[1:] == [
        "8 # # # # # # # #    8 r n b q k b n r",
        "7 # # # # # # # #    7 p p p p p p p p",
        "6 # # # # # # # #    6 . . . . . . . .",
        "5 # # # # # # # #    5 . . . . . . . .",
        "4 . . . . . . . .    4 . . . . . . . .",
        "3 . . . . . . . .    3 . . . . . . . .",
        "2 P P P P P P P P    2 P P P P P P P P",
        "1 R N B Q K B N R    1 R N B Q K B N R",
        "  a b c d e f g h      a b c d e f g h",
    ]


def test_rgb_render_shades_the_unseen_squares():
    pytest.importorskip("matplotlib")
    env = kelvarn_rl.raw_env(render_mode="rgb_array")
    env.reset()
    pixels = env.render()
    assert pixels.dtype == np.uint8 and pixels.ndim == 3 and pixels.shape[2] == 3
    left, top = fog_render.board_origin(0)
    square = 40
    unseen = pixels[top + square // 8: top + square // 3, left: left + 8 * square]  # rank 8, left view
    seen_empty = pixels[top + 4 * square + 2: top + 4 * square + square // 3, left: left + 8 * square]  # rank 4
    assert unseen.mean() < 0.6 * seen_empty.mean()


def label_crops(pixels, column, square=40):
    """The eight file letters below board `column`, left to right, and its eight rank digits, top to bottom."""
    left, top = fog_render.board_origin(column, square)
    band = int(fog_render.LABEL_BAND * square)
    files = [pixels[top + 8 * square: top + 8 * square + band, left + i * square: left + (i + 1) * square]
             for i in range(8)]
    ranks = [pixels[top + i * square: top + (i + 1) * square, left - band: left] for i in range(8)]
    return files, ranks


def test_rgb_render_labels_ranks_and_files_from_the_movers_side():
    """Black's labels run h..a and 1..8 where White's run a..h and 8..1: each of Black's is drawn most like White's
    mirror label, on both boards."""
    pytest.importorskip("matplotlib")
    env = kelvarn_rl.raw_env(render_mode="rgb_array")
    env.reset()
    white = env.render()
    env.step(E2E4)
    black = env.render()
    for column in (0, 1):
        for white_labels, black_labels in zip(label_crops(white, column), label_crops(black, column)):
            for i, label in enumerate(black_labels):
                assert label.min() < 128  # there is ink
                distances = [np.abs(label.astype(int) - other.astype(int)).sum() for other in white_labels]
                assert int(np.argmin(distances)) == 7 - i


def test_pettingzoo_render_test():
    pytest.importorskip("matplotlib")
    render_test(lambda render_mode: kelvarn_rl.env(render_mode=render_mode),
                custom_tests={"ansi": lambda text: "Whole board" in text})


def test_human_render_prints_each_position_and_the_end(capsys):
    """What "human" prints, at reset and after every move, is what "ansi" returns at those points, and the outcome
    once the game is over; an illegal action ends it without a move."""
    human = kelvarn_rl.raw_env(render_mode="human")
    text = kelvarn_rl.raw_env(render_mode="ansi")
    expected = []
    for env in (human, text):
        env.reset(options={"fen": "rnbqkbnr/pppp1ppp/8/4p3/8/5P2/PPPPP1PP/RNBQKBNR w KQkq - 0 2"})
    expected.append(text.render())
    for uci in ("g2g4", "d8h4"):
        index = index_of(text.game(), uci)
        for env in (human, text):
            env.step(index)
        expected.append(text.render())
    expected[-1] += "\ngame over: checkmate"
    assert human.render() is None
    expected.append(expected[-1])
    for agent in (WHITE, BLACK):
        human.step(None)  # dead steps print nothing
    assert capsys.readouterr().out == "".join(line + "\n" for line in expected)

    human.reset()
    human.step(0)
    assert capsys.readouterr().out.endswith("  a b c d e f g h\ngame over: illegal action\n")


def play_to_the_end(env, seed):
    env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    for agent in env.agent_iter():
        observation, _, termination, truncation, info = env.last()
        assert env.observation_space(agent).contains(observation) and set(info) == {"outcome"}
        legal = np.flatnonzero(env.unwrapped.observe(agent)["action_mask"])  # a delayed mask may be stale
        env.step(None if termination or truncation else rng.choice(legal))
    assert env.agents == []


@pytest.mark.parametrize("wrap", ["sticky_actions", "delay_observations"])
def test_supersuit_wrappers_play_games_to_the_end(wrap):
    supersuit = pytest.importorskip("supersuit")
    wrapper = {"sticky_actions": lambda env: supersuit.sticky_actions_v0(env, repeat_action_probability=0.5),
               "delay_observations": lambda env: supersuit.delay_observations_v0(env, delay=2)}[wrap]
    env = wrapper(kelvarn_rl.env(max_plies=40))
    for seed in range(5):
        play_to_the_end(env, seed)
