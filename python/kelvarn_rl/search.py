"""A search agent that acts on what its player knows: determinised Monte Carlo tree search over its belief.

For each game it plays, the agent keeps a `kelvarn_batch.Belief`: the positions the game can stand in given the
player's own observations, fed with nothing but what the arena gives the player when it is to move (its private
observation and legal mask, `Belief.observe`).  To choose a move it draws `determinizations` positions from the
belief and grows a tree of PUCT search (the AlphaZero rule) on each, as if that position were the truth: the network
gives each new node its move probabilities (the prior) and the value of its position for the side to move, and a
game's end gives the exact value.  The trees of every game the agent is to move in grow in step, one leaf a tree a
round, and every round's leaves are set up and evaluated together: their positions replayed in one `GameBatch` per
game (the sampled positions, restored from bytes), their private observations and legal masks read from it, and all
of them passed through the network in one call.  The move played is the one with the most visits over the game's
trees.

Budget: `simulations` rounds a move (each one leaf in each of the game's trees), or `milliseconds` a move of wall
clock time (the rounds stop once the moves being chosen together have used their budgets); only the first gives the
same moves for a seed on every machine.

After each `act` the agent holds, in `last_policy`, the share of the visits each legal move got at the root of
each game it chose in (over all its trees), the training target of search-guided self-play (kelvarn_rl.train); a
move chosen without a search (a king taken at once, the one legal move, the network's move when the belief is
empty) is all of its row.  Two options of self-play practice, both off by default: Dirichlet noise mixed into the
root's prior, so that a move the network rates low still gets visits, and a temperature for the player's first
moves, which then draws its move in proportion to the visits instead of taking the most visited.

Strategy fusion is the price of determinisation: on each sampled position the tree lets both sides play as if they
saw the whole board, so the agent is wary of threats its opponent cannot see.  The belief assumes the opponent plays
moves its rules list; when it holds no position (it never should), the agent plays the network's most likely move.

Needs torch.
"""

from __future__ import annotations

import math
import pickle
import time
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import torch
from torch import nn

import kelvarn_batch

from kelvarn_rl.play import Rules


@dataclass(frozen=True)
class SearchConfig:
    """How the agent searches.

    simulations: rounds a move, each adding one leaf to each tree (ignored when `milliseconds` is set).
    milliseconds: wall-clock budget a move instead, or None.  determinizations: positions drawn from the belief
    for each move, one tree each.  exploration: PUCT's constant.  capacity: the belief's exact capacity (its
    update costs about 2 us per held position and ply, so this bounds the time a belief takes).  material: the
    value of a pawn won between the root and a leaf, added to the network's value there, which (as it was trained,
    kelvarn_rl.selfplay.Trajectories.returns) counts only material still to be won: 0.1, its training's scale.
    noise: the concentration (alpha) of the Dirichlet noise mixed into each root's prior, or 0 for none;
    noise_fraction: its share of the mixed prior.  temperature_moves: the player's first moves of a game drawn in
    proportion to visits ** (1 / temperature), the most visited taken after them (0: always).
    """

    simulations: int = 48
    milliseconds: float | None = None
    determinizations: int = 8
    exploration: float = 1.5
    capacity: int = 10_000
    material: float = 0.1
    noise: float = 0.0
    noise_fraction: float = 0.25
    temperature_moves: int = 0
    temperature: float = 1.0

    def __post_init__(self) -> None:
        if self.simulations < 1 or self.determinizations < 1 or self.capacity < 1:
            raise ValueError("simulations, determinizations and capacity must be at least 1")
        if self.milliseconds is not None and not self.milliseconds > 0:
            raise ValueError("milliseconds must be above 0")
        if not self.exploration >= 0 or not self.material >= 0:
            raise ValueError("exploration and material must be at least 0")
        if not self.noise >= 0 or not 0 <= self.noise_fraction <= 1:
            raise ValueError("noise must be at least 0 and noise_fraction from 0 to 1")
        if self.temperature_moves < 0 or not self.temperature > 0:
            raise ValueError("temperature_moves must be at least 0 and temperature above 0")


_OPTIONS = {"sims": "simulations", "ms": "milliseconds", "dets": "determinizations", "c": "exploration",
            "capacity": "capacity", "material": "material", "noise": "noise", "mix": "noise_fraction",
            "tmoves": "temperature_moves", "temp": "temperature"}
_REAL = ("milliseconds", "exploration", "material", "noise", "noise_fraction", "temperature")


def parse_options(text: str) -> SearchConfig:
    """A SearchConfig from `sims=48,ms=100,dets=8,c=1.5,capacity=10000,material=0.1,noise=0.3,mix=0.25,tmoves=8,
    temp=1` (any of them, in any order)."""
    values: dict[str, Any] = {}
    for part in filter(None, text.split(",")):
        key, sep, value = part.partition("=")
        if not sep or key not in _OPTIONS:
            raise ValueError(f"unknown search option {part!r}: the options are {', '.join(_OPTIONS)} (NAME=VALUE)")
        try:
            number = float(value)
        except ValueError:
            raise ValueError(f"search option {key} needs a number, not {value!r}") from None
        name = _OPTIONS[key]
        values[name] = number if name in _REAL else int(number)
    return replace(SearchConfig(), **values)


@dataclass
class _Node:
    """A position of one tree: its side to move's legal moves, their priors, visits and summed values (for that
    side), and the node each leads to (-1 while not expanded).  A terminal node has no moves and its exact value."""

    moves: np.ndarray
    prior: np.ndarray
    visits: np.ndarray
    total: np.ndarray
    children: list[int]
    terminal: float | None = None

    @staticmethod
    def new(moves: np.ndarray, prior: np.ndarray) -> _Node:
        return _Node(moves, prior, np.zeros(len(moves), np.int64), np.zeros(len(moves)), [-1] * len(moves))

    @staticmethod
    def end(value: float) -> _Node:
        empty = np.zeros(0, np.int64)
        return _Node(empty, np.zeros(0), empty, np.zeros(0), [], value)


@dataclass
class _Tree:
    """The nodes of one tree, the root first, and the row of its sampled position in its game's GameBatch."""

    nodes: list[_Node]
    row: int


@dataclass
class SearchStats:
    """What the agent has done: moves chosen, rounds and leaves evaluated, wall time, and the moves for which the
    belief held nothing."""

    moves: int = 0
    rounds: int = 0
    leaves: int = 0
    seconds: float = 0.0
    belief_seconds: float = 0.0
    fallbacks: int = 0
    belief_sizes: list[int] = field(default_factory=list)


def _balance(batch: kelvarn_batch.GameBatch) -> np.ndarray:
    """White's material less Black's, per game (pawn 1 ... queen 9)."""
    material = batch.material.astype(np.float64)
    return np.asarray(material[:, 0] - material[:, 1])


def _softmax(logits: np.ndarray) -> np.ndarray:
    shifted = np.exp(logits - logits.max())
    return np.asarray(shifted / shifted.sum())


class SearchAgent:
    """An arena agent (kelvarn_rl.agents.Agent) that searches its belief with `net` as prior and value: any module
    that maps a float32 batch (B, 64, 106) to policy logits (B, 4352) and values (B,) for the side to move, as
    kelvarn_rl.model's networks do."""

    def __init__(self, net: nn.Module, rules: Rules, config: SearchConfig | None = None, seed: int = 0) -> None:
        self.net, self.rules, self.config = net, rules, config or SearchConfig()
        self.random = np.random.default_rng(seed)
        self.beliefs: list[kelvarn_batch.Belief] = []
        self.moves_made = np.zeros(0, np.int64)  # per game, the moves chosen in it since reset
        self.last_policy = np.zeros((0, kelvarn_batch.ACTIONS), np.float32)
        self.stats = SearchStats()

    def _seed(self) -> int:
        return int(self.random.integers(0, 2**62))

    def reset(self, white: np.ndarray) -> None:
        self.beliefs = [kelvarn_batch.Belief.from_fen(player="white" if w else "black", rules=self.rules,
                                                      capacity=self.config.capacity, seed=self._seed())
                        for w in np.asarray(white, dtype=bool)]
        self.moves_made = np.zeros(len(self.beliefs), np.int64)

    @staticmethod
    def _king_takers(observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        """(k, ACTIONS): the legal moves of each input's side to move that take the opposing king where it sees
        it (kelvarn_batch.move_gains), which only the dark rules allow."""
        return np.asarray(masks & (kelvarn_batch.move_gains(observations) == kelvarn_batch.KING_GAIN))

    def _evaluate(self, observations: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        with torch.inference_mode():
            logits, value = self.net(torch.from_numpy(observations).float())
        return logits.numpy(), value.clamp(-1.0, 1.0).numpy().astype(np.float64)

    def act(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        started = time.perf_counter()
        for game, observation, mask in zip(games, observations, masks):
            self.beliefs[int(game)].observe(observation, mask)
        self.stats.belief_seconds += time.perf_counter() - started
        root_logits, _ = self._evaluate(observations)
        takers = self._king_takers(observations, masks)
        chosen = np.empty(len(games), np.int64)
        policy = np.zeros((len(games), kelvarn_batch.ACTIONS), np.float32)
        searches = []
        for number, (game, mask) in enumerate(zip(games, masks)):
            if takers[number].any():  # the game is won at once: no search needed
                chosen[number] = int(np.flatnonzero(takers[number])[0])
                continue
            moves = np.flatnonzero(mask)
            belief = self.beliefs[int(game)]
            self.stats.belief_sizes.append(len(belief))
            if len(moves) == 1 or len(belief) == 0:
                if len(belief) == 0:
                    self.stats.fallbacks += 1
                chosen[number] = moves[np.argmax(root_logits[number, moves])]
                continue
            batch = belief.sample_batch(self.config.determinizations, seed=self._seed())
            rows = np.flatnonzero((batch.legal_mask() == mask).all(axis=1))
            if rows.size == 0:
                self.stats.fallbacks += 1
                chosen[number] = moves[np.argmax(root_logits[number, moves])]
                continue
            prior = _softmax(root_logits[number, moves].astype(np.float64))
            if self.config.noise > 0:
                share = self.config.noise_fraction
                prior = (1 - share) * prior + share * self.random.dirichlet(np.full(len(moves), self.config.noise))
            trees = [_Tree([_Node.new(moves, prior)], int(row)) for row in rows]
            searches.append((number, moves, pickle.dumps(batch), _balance(batch), trees))
        if searches:
            self._search(searches, started)
            for number, moves, _data, _balance_then, trees in searches:
                visits: np.ndarray = np.sum([tree.nodes[0].visits for tree in trees], axis=0)
                policy[number, moves] = visits / visits.sum()
                game = int(games[number])
                if self.moves_made[game] < self.config.temperature_moves:
                    weights = visits.astype(np.float64) ** (1.0 / self.config.temperature)
                    chosen[number] = moves[int(self.random.choice(len(moves), p=weights / weights.sum()))]
                else:
                    chosen[number] = moves[int(np.argmax(visits))]
        unsearched = policy.sum(axis=1) == 0
        policy[np.flatnonzero(unsearched), chosen[unsearched]] = 1.0
        self.last_policy = policy
        self.moves_made[np.asarray(games, dtype=np.int64)] += 1
        self.stats.moves += len(games)
        self.stats.seconds += time.perf_counter() - started
        return chosen

    def _search(self, searches: list[tuple[int, np.ndarray, bytes, np.ndarray, list[_Tree]]], started: float) -> None:
        c = self.config
        deadline = None if c.milliseconds is None else started + c.milliseconds * len(searches) / 1000.0
        rounds = 0
        while True:
            if deadline is None:
                if rounds >= c.simulations:
                    break
            elif rounds > 0 and time.perf_counter() >= deadline:
                break
            self._round(searches)
            rounds += 1
        self.stats.rounds += rounds

    def _round(self, searches: list[tuple[int, np.ndarray, bytes, np.ndarray, list[_Tree]]]) -> None:
        """Selects a leaf in every tree, evaluates them all together, and backs their values up."""
        explore = self.config.exploration
        leaves = []  # (tree, path of (node, move number)), per game
        batches = []
        for _number, _moves, data, root_balance, trees in searches:
            size = len(root_balance)
            paths = []
            for tree in trees:
                path, node = [], 0
                while True:
                    n = tree.nodes[node]
                    if n.terminal is not None:
                        break
                    visits = n.visits
                    parent = visits.sum()
                    q = np.divide(n.total, visits, out=np.zeros_like(n.total), where=visits > 0)
                    score = q + explore * n.prior * math.sqrt(parent + 1) / (1 + visits)
                    pick = int(np.argmax(score))
                    path.append((node, pick))
                    child = n.children[pick]
                    if child < 0:
                        break
                    node = child
                paths.append(path)
            depth = max(len(p) for p in paths)
            batch: kelvarn_batch.GameBatch = pickle.loads(data)
            for ply in range(depth):
                indices = np.full(size, kelvarn_batch.NULL_ACTION, np.int64)
                for tree, path in zip(trees, paths):
                    if ply < len(path):
                        node, pick = path[ply]
                        indices[tree.row] = tree.nodes[node].moves[pick]
                batch.step_index(indices)
            leaves.append((trees, paths))
            batches.append(batch)
        observations = np.concatenate([b.observe(np.empty((len(b), *kelvarn_batch.INPUT_SHAPE), np.uint8),
                                                 view="own") for b in batches])
        masks = np.concatenate([b.legal_mask() for b in batches])
        logits, values = self._evaluate(observations)
        # Under the dark rules a side that can take the king wins at once: such a leaf is a won end, not a guess.
        takes_king: np.ndarray = np.asarray(self._king_takers(observations, masks).any(axis=1))
        offset = 0
        for (trees, paths), batch, (_number, _moves, _data, root_balance, _trees) in zip(leaves, batches, searches):
            # A game's end is worth White's score (a draw 0.5) read from the side to move.
            outcome, white_score, turn = batch.outcome, batch.score(adjudicate="draw"), batch.turn
            # Material won since the root, for the side to move: the network's value counts only what is to come.
            gained = (_balance(batch) - root_balance) * np.where(turn, 1.0, -1.0) * self.config.material
            for tree, path in zip(trees, paths):
                row = offset + tree.row
                node, pick = path[-1]
                parent = tree.nodes[node]
                reached = parent.children[pick]
                if reached >= 0:  # a game's end, reached again
                    value = float(tree.nodes[reached].terminal or 0.0)
                else:
                    end = int(outcome[tree.row])
                    if end == kelvarn_batch.ONGOING and takes_king[row]:
                        value = 1.0
                        made = _Node.end(value)
                    elif end == kelvarn_batch.ONGOING:
                        moves = np.flatnonzero(masks[row])
                        made = _Node.new(moves, _softmax(logits[row, moves].astype(np.float64)))
                        value = float(np.clip(values[row] + gained[tree.row], -1.0, 1.0))
                    else:
                        value = (2.0 * float(white_score[tree.row]) - 1.0) * (1.0 if turn[tree.row] else -1.0)
                        made = _Node.end(value)
                    tree.nodes.append(made)
                    parent.children[pick] = len(tree.nodes) - 1
                # `value` is for the side to move at the leaf; each step up the path belongs to the other side.
                for node, pick in reversed(path):
                    value = -value
                    n = tree.nodes[node]
                    n.visits[pick] += 1
                    n.total[pick] += value
                self.stats.leaves += 1
            offset += len(batch)
