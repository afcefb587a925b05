"""The search agent: it takes what its player may know and nothing else, finds the move that ends a game at once,
gives the same games for a seed, and refuses bad options."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

import kelvarn_batch as kb  # noqa: E402
from kelvarn_rl import agents, arena  # noqa: E402
from kelvarn_rl.model import FogNet  # noqa: E402
from kelvarn_rl import search  # noqa: E402
from kelvarn_rl.search import SearchAgent, SearchConfig, parse_options  # noqa: E402


@pytest.fixture(scope="module")
def net():
    torch.manual_seed(5)
    return FogNet(8).eval()


def play(rules, moves):
    batch = kb.GameBatch(1, rules=rules)
    for move in moves:
        assert batch.step([kb.code_from_uci(move)])[0] == kb.PLAYED
    return batch


def turns(batch, agent, white, moves):
    """Plays `moves` on the batch, showing the agent its player's observation and mask at each of its turns (as
    the arena does) and checking that it answers with a legal move; returns its answers."""
    agent.reset(np.array([white]))
    answers = []
    for move in [*moves, None]:
        if bool(batch.turn[0]) == white:
            observation, mask = batch.observe(np.empty((1, 64, 106), np.uint8), view="own"), batch.legal_mask()
            chosen = agent.act(np.array([0]), observation, mask)
            assert mask[0, chosen[0]]
            answers.append(int(chosen[0]))
        if move is not None:
            batch.step([kb.code_from_uci(move)])
    return answers


# Each a game of the dark rules, where a king may be left attacked, and the move that takes the king at once for the
# side to move: the search must play it whatever its network.
DECISIVE = [
    (("e2e4", "f7f6", "d1h5", "a7a6"), "h5e8"),
    (("e2e3", "e7e6", "f2f3", "d8h4", "a2a3"), "h4e1"),
]


@pytest.mark.parametrize("moves, decisive", DECISIVE, ids=["as White", "as Black"])
def test_the_search_takes_a_king_it_sees(net, moves, decisive):
    white = len(moves) % 2 == 0
    batch = kb.GameBatch(1, rules="dark")
    agent = SearchAgent(net, "dark", SearchConfig(simulations=16), seed=1)
    answers = turns(batch, agent, white, moves)
    assert answers[-1] == batch.action_indices([kb.code_from_uci(decisive)])[0]
    assert agent.stats.fallbacks == 0 and agent.stats.leaves > 0


def test_the_search_sees_only_the_private_stream(net):
    """Two games in which Black's hidden moves differ (a knight to c6 or to f6, squares White never sees here) but
    White sees the same: the agent, fed each game's observations and masks, plays the same moves in both."""
    games = [("e2e4", knight, "g1f3", "h7h6", "f1c4", "a7a6") for knight in ("b8c6", "g8f6")]
    streams = []
    for moves in games:
        batch, seen = kb.GameBatch(1, rules="dark"), []
        for move in [None, *moves]:
            if move is not None:
                batch.step([kb.code_from_uci(move)])
            if batch.turn[0]:
                seen.append((batch.observe(np.empty((1, 64, 106), np.uint8), view="own"), batch.legal_mask()))
        streams.append(seen)
    assert all((a == b).all() for one, other in zip(*streams) for a, b in zip(one, other))
    assert not (play("dark", games[0]).observe(view="game") == play("dark", games[1]).observe(view="game")).all()
    answers = [turns(kb.GameBatch(1, rules="dark"), SearchAgent(net, "dark", SearchConfig(simulations=8), seed=4),
                     True, moves) for moves in games]
    assert len(answers[0]) == 4 and answers[0] == answers[1]


def test_a_seed_gives_the_same_games_and_the_budget_in_time_plays(tmp_path, net):
    path = tmp_path / "net.pt"
    torch.save(net.state_dict(), path)
    options = {"games": 2, "max_plies": 24, "block": 2, "rules": ["kelvarn", "dark"]}
    entrants = ["greedy", f"search:{path},sims=4,dets=2,capacity=500"]
    first = arena.tournament(entrants, **options)
    again = arena.tournament(entrants, **options)
    assert {**first, "timing": None} == {**again, "timing": None}  # all but the agents' times
    timed = arena.tournament(["greedy", f"search:{path},ms=2,dets=2"], **options)
    assert len(timed["games"]) == 4


@pytest.mark.parametrize("text, message", [
    ("sims=0", "at least 1"),
    ("ms=0", "above 0"),
    ("depth=3", "unknown search option 'depth=3'"),
    ("sims=many", "needs a number"),
    ("sims", "unknown search option"),
])
def test_bad_options_are_refused(text, message):
    with pytest.raises(ValueError, match=message):
        parse_options(text)


def test_the_agent_needs_a_checkpoint():
    with pytest.raises(ValueError, match="needs a checkpoint"):
        agents.entrant("search").make(0, "dark")
    assert parse_options("sims=8,ms=50,dets=4,c=2,capacity=100") == SearchConfig(8, 50.0, 4, 2.0, 100)


def scan(net, rules, fen, seen=()):
    """The one-ply scan of a search agent over the one position `fen`, as its only particle: (moves, allowed, sure,
    costs), moves as UCI text."""
    from collections import Counter
    agent = SearchAgent(net, rules, SearchConfig(), seed=1)
    position = kb.GameBatch.from_fens([fen], rules=rules)
    moves = np.flatnonzero(position.legal_mask()[0])
    white = bool(position.turn[0])
    allowed, sure, _worth, _ends, costs = agent._scan(position, np.ones(1), None, moves, 200, 0.9, white,
                                                     Counter(seen))
    codes = position.legal_moves()[0][0][:position.legal_moves()[1][0]]
    by_index = dict(zip(position.action_indices(codes[None])[0].tolist(), (kb.code_to_uci(int(c)) for c in codes)))
    return [by_index[int(m)] for m in moves], allowed, None if sure is None else by_index[sure], costs


@pytest.mark.parametrize("fen, move, sure", [
    ("k7/8/1K6/8/8/8/8/2Q5 w - - 0 1", "c1c8", True),
    ("8/1K5Q/8/8/8/8/8/k7 w - - 0 1", "h7c2", False),
], ids=["a mate is played at once", "a stalemate is not played"])
def test_the_scan_ends_the_game_and_never_stalemates_a_bare_king(net, fen, move, sure):
    """A queen ahead against a bare king, whatever the network thinks."""
    names, allowed, chosen, _costs = scan(net, "kelvarn", fen)
    if sure:
        assert chosen == move
    else:
        assert chosen is None and not allowed[names.index(move)] and allowed.sum() == len(names) - 1


def test_the_scan_does_not_walk_into_a_third_repetition_while_ahead(net):
    """The position after Qb1-c1 seen twice already: ahead by a queen, the move that makes it the third time is not
    played while others are."""
    fen = "4k3/8/8/8/8/8/8/1Q2K3 w - - 0 1"
    after = kb.GameBatch.from_fens([fen], rules="dark")
    after.step([kb.code_from_uci("b1c1")])
    key = int(search._keys(after, True)[0])
    names, allowed, _sure, _costs = scan(net, "dark", fen, seen={key: 2})
    assert not allowed[names.index("b1c1")] and allowed.sum() > 1
    names, allowed, _sure, _costs = scan(net, "dark", fen)
    assert allowed[names.index("b1c1")]


def test_under_the_dark_rules_a_piece_left_to_a_capture_the_opponent_sees_costs_it(net):
    """The knight on c3 to d5, where the e6 pawn sees and takes it, costs more than to b5, where nothing does."""
    names, _allowed, _sure, costs = scan(net, "dark", "4k3/8/4p3/8/8/2N5/8/4K3 w - - 0 1")
    assert costs[names.index("c3d5")] > costs[names.index("c3b5")] + 0.1
