"""What a tournament plays: its blocks of games, each with its pair, its colours and its agents' seeds, and the
round robin that plays them all and reports."""

from __future__ import annotations

import itertools
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from kelvarn_rl.agents import Entrant, entrant
from kelvarn_rl.arena.block import VIEW, Block, Setup
from kelvarn_rl.arena.report import report
from kelvarn_rl.arena.runners import play_all
from kelvarn_rl.play import ADJUDICATIONS, RULES, Adjudicate, Rules


def blocks(labels: Sequence[str], rules: Sequence[Rules], games: int, block: int, seed: int) -> list[Block]:
    """Every block of a round robin, in a fixed order, colours alternated within a pair.  A block's seeds depend on
    the seed, the rule set, the labels of its pair (in order) and its number alone, so a pair's games stay the same
    when agents join or leave."""
    if seed < 0:
        raise ValueError("the seed must be at least 0")
    out = []
    for rule_set in rules:
        for a, b in itertools.combinations(range(len(labels)), 2):
            names = [int.from_bytes(label.encode(), "little") for label in (labels[a], labels[b])]
            for number, first in enumerate(range(0, games, block)):
                sequence = np.random.SeedSequence([seed, *names], spawn_key=(RULES.index(rule_set), number))
                seeds = tuple(int(s) for s in sequence.generate_state(2))
                out.append(Block(rule_set, a, b, first, min(block, games - first), (seeds[0], seeds[1])))
    return out


def match_blocks(rules: Rules, games: int, seed: int) -> list[Block]:
    """The blocks of a match of agent 0 against agent 1 (kelvarn_rl.evaluate): the first half of the games (rounded
    up) with 0 as White, its agents seeded seed and seed + 1, then the rest with 0 as Black, seeded seed + 2 and
    seed + 3."""
    first = (games + 1) // 2
    halves = [Block(rules, 0, 1, 0, first, (seed, seed + 1), "white"),
              Block(rules, 0, 1, first, games - first, (seed + 2, seed + 3), "black")]
    return [half for half in halves if half.games]


def entrants_of(agents: Sequence[str | Entrant]) -> tuple[Entrant, ...]:
    """The agents of a tournament, each once under its own label; a ValueError otherwise."""
    entrants = tuple(entrant(agent) if isinstance(agent, str) else agent for agent in agents)
    labels = [e.label for e in entrants]
    if len(entrants) < 2:
        raise ValueError("a round robin needs at least two agents")
    if len(set(labels)) != len(labels):
        raise ValueError(f"every agent needs a label of its own (LABEL=KIND:ARGUMENT): {', '.join(labels)}")
    return entrants


def tournament(agents: Sequence[str | Entrant], rules: Sequence[Rules] = RULES, games: int = 100,
               max_plies: int = 300, seed: int = 0, workers: int = 1, block: int = 50, threads: int = 1,
               progress: Callable[[int], None] = lambda games: None, ray: bool = False,
               address: str | None = None, adjudicate: Adjudicate = "material", opening: int = 0) -> dict[str, Any]:
    """Plays the round robin and returns its report (what the JSON file holds, and the agents' timing).  `workers`
    processes play it (this one when 1), or as many Ray actors with `ray` (a local Ray on 127.0.0.1) or `address`
    (a running cluster).  A game that reaches `max_plies` is scored by material, or drawn with adjudicate="draw".
    The first `opening` plies of each game are drawn at random, the same for the two games of each pair
    (kelvarn_rl.opening)."""
    entrants = entrants_of(agents)
    if games < 1 or max_plies < 1 or block < 1:
        raise ValueError("games, max_plies and block must be at least 1")
    if adjudicate not in ADJUDICATIONS:
        raise ValueError(f"unknown adjudication {adjudicate!r}: it is one of {', '.join(ADJUDICATIONS)}")
    if opening < 0:
        raise ValueError("opening must be at least 0")
    if not rules or len(set(rules)) != len(rules):
        raise ValueError("the rule sets to play must be given, each once")
    for rule_set in rules:
        if rule_set not in RULES:
            raise ValueError(f"unknown rules {rule_set!r}: the rule sets are {', '.join(RULES)}")
    work = blocks([e.label for e in entrants], rules, games, block, seed)
    for e in entrants:
        e.make(0, rules[0])  # a bad argument (a missing checkpoint, say) fails here, once, with its own message
    setup = Setup(entrants, max_plies, threads, VIEW, adjudicate, opening)
    return report(setup, seed, games, block, rules, work, play_all(setup, work, workers, progress, ray, address))
