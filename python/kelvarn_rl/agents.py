"""Agents for the arena: a table of kinds, each a factory that makes a player for a set of games.

An agent plays a set of games (a `GameBatch` the arena owns) and sees of them only what its player may know: which
colour it has in each game, and, each time it is to move, its observation (the batch's private view,
observe(view="own")) and its legal mask.  It acts through the batch face: one call per ply for all the games it is
to move in, in one of two ways.

    agent.reset(white)                          # white (n,) bool: it plays White in game g where white[g]
    agent.act(games, observations, masks)       # games (k,) int64, the games it is to move in (rising); their
                                                # observations (k, 64, 106) uint8 and masks (k, 4352) bool
                                                # -> (k,) integer action indices, each set in its row's mask
or, for an agent whose moves the batch draws (a `SamplingAgent`):
    agent.logits(games, observations, masks)    # -> (k, 4352) float32, which the batch samples over each game's
                                                # legal moves (GameBatch.sample) with agent.next_seed(), at
                                                # agent.temperature, or takes the most likely of when agent.greedy

The games it is to move in may be any subset from one call to the next; an agent that keeps a state per game (a
belief over the hidden position, say) keys it by the game numbers.  Nothing else of the game reaches it: no board,
no move of the opponent's, no outcome.

An agent is named on the command line as `KIND` or `KIND:ARGUMENT` (`net:train-out/checkpoint.pt`), optionally
with a label in front (`trained=net:train-out/checkpoint.pt`).  `AGENTS` maps each kind to its factory,
factory(argument, seed, rules) -> Agent or SamplingAgent; `register` adds one.  A factory must be a module-level
function (the arena sends it to worker processes and Ray actors by reference), and its docstring's first line is its
help text.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol, runtime_checkable

import numpy as np

from kelvarn_rl.selfplay import RULES, LogitPolicy, Policy, capture_policy, random_policy


class Agent(Protocol):
    def reset(self, white: np.ndarray) -> None:
        """A new set of games, numbered 0 .. n-1: the agent plays White in game g where white[g]."""

    def act(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        """The action index it plays in each of `games`, from their observations and legal masks."""


@runtime_checkable
class SamplingAgent(Protocol):
    """An agent that gives logits, and the batch draws its moves from them."""

    temperature: float
    greedy: bool

    def reset(self, white: np.ndarray) -> None: ...
    def logits(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray: ...
    def next_seed(self) -> int: ...


AgentFactory = Callable[[str | None, int, str], "Agent | SamplingAgent"]  # (argument, seed, rules) -> a new agent


class PolicyAgent:
    """An agent that keeps nothing between moves: a self-play policy (observations, masks) -> indices, or
    -> (indices, log probabilities)."""

    def __init__(self, policy: Callable[[np.ndarray, np.ndarray], Any]) -> None:
        self.policy = policy

    def reset(self, white: np.ndarray) -> None:
        pass

    def act(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        chosen = self.policy(observations, masks)
        return np.asarray(chosen[0] if isinstance(chosen, tuple) else chosen)


class SampledPolicyAgent:
    """An agent that keeps nothing between moves: a self-play policy whose logits the batch samples
    (kelvarn_rl.selfplay.LogitPolicy: random_policy, the network's NetPolicy)."""

    def __init__(self, policy: LogitPolicy) -> None:
        self.policy = policy
        self.temperature, self.greedy = policy.temperature, policy.greedy

    def reset(self, white: np.ndarray) -> None:
        pass

    def logits(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        return np.asarray(self.policy.logits(observations, masks), dtype=np.float32)

    def next_seed(self) -> int:
        return self.policy.next_seed()


def policy_agent(policy: Policy) -> Agent | SamplingAgent:
    """The agent that plays a self-play policy of either kind."""
    if isinstance(policy, LogitPolicy):
        return SampledPolicyAgent(policy)
    return PolicyAgent(policy)


def _no_argument(kind: str, argument: str | None) -> None:
    if argument is not None:
        raise ValueError(f"agent {kind!r} takes no argument (got {argument!r})")


def random_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """uniform over the legal moves"""
    _no_argument("random", argument)
    return policy_agent(random_policy(seed))


def greedy_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """the greedy capturer: the move that wins the most material its player sees, at random among equals
    (kelvarn_rl.selfplay.capture_policy, the `capture` baseline of kelvarn_rl.evaluate)"""
    _no_argument("greedy", argument)
    return policy_agent(capture_policy(seed))


@functools.lru_cache(maxsize=8)
def load_network(path: str) -> Any:
    """The network of the checkpoint at `path` (kelvarn_rl.checkpoint: a run's checkpoint, or a FogNet's bare
    state_dict), in eval mode, read once per process whatever the number of games played with it."""
    from kelvarn_rl import checkpoint

    try:
        return checkpoint.network(checkpoint.load(Path(path)))
    except OSError as error:
        raise ValueError(f"cannot read the checkpoint {path}: {error.strerror or error}") from None


def _network_policy(argument: str | None, seed: int, greedy: bool, kind: str) -> Agent | SamplingAgent:
    if not argument:
        raise ValueError(f"agent {kind!r} needs a checkpoint: {kind}:PATH")
    from kelvarn_rl.model import NetPolicy

    return policy_agent(NetPolicy(load_network(argument), seed, greedy=greedy))


def net_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """net:PATH, a trained network (a checkpoint of examples/train.py) playing its most likely legal move"""
    return _network_policy(argument, seed, True, "net")


def net_sample_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """net-sample:PATH, the same network sampling its policy over the legal moves"""
    return _network_policy(argument, seed, False, "net-sample")


def search_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """search:PATH[,sims=48,ms=,dets=8,c=1.5,capacity=10000,material=0.1], tree search over the player's belief
    with that network as prior and value (kelvarn_rl.search.SearchConfig says what each option sets)"""
    path, _, options = (argument or "").partition(",")
    if not path:
        raise ValueError("agent 'search' needs a checkpoint: search:PATH[,OPTION=VALUE,...]")
    from kelvarn_rl.search import SearchAgent, parse_options

    if rules not in RULES:
        raise ValueError(f"unknown rules {rules!r}: the rule sets are {', '.join(RULES)}")
    return SearchAgent(load_network(path), rules, parse_options(options), seed)


AGENTS: dict[str, AgentFactory] = {
    "random": random_agent,
    "greedy": greedy_agent,
    "net": net_agent,
    "net-sample": net_sample_agent,
    "search": search_agent,
}


def register(kind: str, factory: AgentFactory) -> None:
    """Adds a kind of agent (or replaces one) under `kind`."""
    if not kind or any(c in kind for c in ":=,") or kind != kind.strip():
        raise ValueError(f"an agent kind is a name without ':', '=', ',' or surrounding spaces, not {kind!r}")
    AGENTS[kind] = factory


@dataclass(frozen=True)
class Entrant:
    """One agent of a tournament: its label, its kind's factory and the argument it is made with."""

    label: str
    kind: str
    argument: str | None
    factory: AgentFactory

    def make(self, seed: int, rules: str) -> Agent | SamplingAgent:
        return self.factory(self.argument, seed, rules)


def entrant(text: str) -> Entrant:
    """An Entrant from `[LABEL=]KIND[:ARGUMENT]`; a ValueError names the kinds there are."""
    label, _, named = text.partition("=") if "=" in text.split(":", 1)[0] else ("", "", text)
    kind, _, argument = named.partition(":")
    if kind not in AGENTS:
        raise ValueError(f"unknown agent {kind!r} in {text!r}: the kinds are {', '.join(sorted(AGENTS))}")
    return Entrant(label or named, kind, argument or None, AGENTS[kind])
