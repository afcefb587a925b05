"""The agents: the two baselines, the network's, the search's, and a table of kinds that the arena names them by.

An agent plays a set of games and sees of them only what its player may know (kelvarn_rl.play says how the loop
asks it): its colour in each game, and, each time it is to move, its observation and its legal mask.

    agent.reset(white)                          # white (n,) bool: it plays White in game g where white[g]
    agent.act(games, observations, masks)       # games (k,) int64, the games it is to move in (rising); their
                                                # observations (k, *INPUT_SHAPE) uint8 and masks (k, ACTIONS)
                                                # bool (kelvarn_batch's shapes)
                                                # -> (k,) action indices, each set in its row's mask
                                                #    (or a pair: the indices and their log probabilities)
or, for an agent whose moves the batch draws (a `SamplingAgent`):
    agent.logits(games, observations, masks)    # -> (k, ACTIONS) float32, which the batch samples over each game's
                                                # legal moves (GameBatch.sample) with agent.next_seed(), at
                                                # agent.temperature, or takes the most likely of when agent.greedy

The games it is to move in may be any subset from one call to the next; an agent that keeps a state per game (a
belief over the hidden position, say) keys it by the game numbers.  Nothing else of the game reaches it: no board,
no move of the opponent's, no outcome.  An agent that keeps nothing between moves, whose answer for a game depends
on that game's row alone, may say so with `stateless = True` (the baselines, FunctionAgent and NetPolicy do): a
caller may then ask it about more games than it is to move in, each row the view of that game's side to move (its
own, or White's of the start position, which both players know), and drop those answers, which spares gathering
the rows of its games (kelvarn_rl.vector does).  `as_agent` makes an agent of a plain function (observations, masks) ->
indices.

The baselines: `RandomAgent`, uniform over the legal moves, and `GreedyAgent`, the greedy capturer (at random among
equal moves, or with `lowest=True` the lowest index of them: an opponent that plays the same move whenever it sees
the same, against which a player that repeats itself draws by repetition).

On the command line an agent is `KIND` or `KIND:ARGUMENT` (`net:train-out/checkpoint.pt`), or one of your own as
`MODULE:FACTORY` or `MODULE:FACTORY:ARGUMENT` (`my_agents:Tactician`), optionally with a label in front
(`trained=net:train-out/checkpoint.pt`).  A factory is called as factory(argument, seed, rules) -> agent (argument
None when none is given), so a class whose constructor takes those three is one.  `AGENTS` maps each kind to its
factory; `register` adds one.  A factory must be importable by its module and name (the arena sends it to worker
processes and Ray actors by reference, and they import its module), and a registered one's docstring's first line
is its help text.
"""

from __future__ import annotations

import functools
import importlib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import kelvarn_batch

from kelvarn_rl.play import RULES, Agent, SamplingAgent

AgentFactory = Callable[[str | None, int, str], "Agent | SamplingAgent"]  # (argument, seed, rules) -> a new agent


class RandomAgent:
    """Uniform over the legal moves: zero logits, which the batch samples with the next seed of a sequence
    started from `seed`."""

    temperature, greedy = 1.0, False
    stateless = True

    def __init__(self, seed: int) -> None:
        self.rng = np.random.default_rng(seed)
        self._zeros = np.zeros((0, kelvarn_batch.ACTIONS), np.float32)

    def reset(self, white: np.ndarray) -> None:
        pass

    def logits(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        if len(self._zeros) != len(games):  # one read-only row for every game, made again only for another count
            self._zeros = np.broadcast_to(np.float32(0.0), (len(games), kelvarn_batch.ACTIONS))
        return self._zeros

    def __getstate__(self) -> dict[str, Any]:
        return {**self.__dict__, "_zeros": self._zeros[:0]}  # (a broadcast row would pickle as every row)

    def next_seed(self) -> int:
        return int(self.rng.integers(0, 2**63))


class GreedyAgent:
    """The greedy capturer: the legal index that wins the most material the mover sees (kelvarn_batch.move_gains:
    the piece on the target square, a pawn taken en passant, what a promotion adds; a king above all, which only
    the dark rules let it take), at random among equals, so uniform over the legal indices when nothing can be won;
    with `lowest` the lowest index among equals, so the same move whenever the view and the mask are the same.
    It reads only the newest frame of its input, the mover's own view of the board (in either view)."""

    stateless = True

    def __init__(self, seed: int, lowest: bool = False) -> None:
        self.rng, self.lowest = np.random.default_rng(seed), lowest

    def reset(self, white: np.ndarray) -> None:
        pass

    def act(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        gains = kelvarn_batch.move_gains(observations)  # what each index wins as the mover's newest frame shows it
        # A tie-break below 1, the smallest difference in material, picks at random among the best moves; without
        # one, argmax takes the lowest index of them.
        tie_break = 0.0 if self.lowest else 0.5 * self.rng.random(masks.shape)
        scores = np.where(masks, gains + tie_break, -1.0)
        return np.asarray(np.argmax(scores, axis=1), dtype=np.int64)


class FunctionAgent:
    """An agent that keeps nothing between moves: a function (observations, masks) -> indices, or -> (indices,
    log probabilities)."""

    stateless = True

    def __init__(self, choose: Callable[[np.ndarray, np.ndarray], Any]) -> None:
        self.choose = choose

    def reset(self, white: np.ndarray) -> None:
        pass

    def act(self, games: np.ndarray, observations: np.ndarray,
            masks: np.ndarray) -> np.ndarray | tuple[np.ndarray, np.ndarray]:
        chosen = self.choose(observations, masks)
        return (np.asarray(chosen[0]), np.asarray(chosen[1])) if isinstance(chosen, tuple) else np.asarray(chosen)


def is_agent(value: object) -> bool:
    """Whether `value` has what the play loop asks of an agent."""
    return hasattr(value, "reset") and (callable(getattr(value, "act", None)) or isinstance(value, SamplingAgent))


def as_agent(value: Any) -> Agent | SamplingAgent:
    """`value` itself when it is an agent; a FunctionAgent when it is a function (observations, masks) -> indices."""
    if is_agent(value):
        return value  # type: ignore[no-any-return]
    if callable(value):
        return FunctionAgent(value)
    raise TypeError(f"an agent needs reset(white) and act(games, observations, masks) or logits(...), not "
                    f"{type(value).__name__!r}")


def _no_argument(kind: str, argument: str | None) -> None:
    if argument is not None:
        raise ValueError(f"agent {kind!r} takes no argument (got {argument!r})")


def random_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """uniform over the legal moves"""
    _no_argument("random", argument)
    return RandomAgent(seed)


def greedy_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """the greedy capturer: the move that wins the most material its player sees, at random among equals"""
    _no_argument("greedy", argument)
    return GreedyAgent(seed)


@functools.lru_cache(maxsize=8)
def load_network(path: str) -> Any:
    """The network of the checkpoint at `path` (kelvarn_rl.checkpoint: a run's checkpoint, or a FogNet's bare
    state_dict), in eval mode, read once per process whatever the number of games played with it."""
    from kelvarn_rl import checkpoint

    try:
        return checkpoint.network(checkpoint.load(Path(path)))
    except OSError as error:
        raise ValueError(f"cannot read the checkpoint {path}: {error.strerror or error}") from None


def greedy_lowest_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """the greedy capturer with ties to the lowest index: the same move whenever it sees the same"""
    _no_argument("greedy-det", argument)
    return GreedyAgent(seed, lowest=True)


def _network_policy(argument: str | None, seed: int, greedy: bool, kind: str) -> Agent | SamplingAgent:
    if not argument:
        raise ValueError(f"agent {kind!r} needs a checkpoint: {kind}:PATH")
    from kelvarn_rl.optional import require_torch

    require_torch(f"agent {kind!r}")
    from kelvarn_rl.model import NetPolicy

    return NetPolicy(load_network(argument), seed, greedy=greedy)


def net_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """net:PATH, a trained network (a checkpoint of examples/train.py) playing its most likely legal move (the
    lowest index on a tie: the same move whenever it sees the same)"""
    return _network_policy(argument, seed, True, "net")


def net_sample_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """net-sample:PATH, the same network sampling its policy over the legal moves"""
    return _network_policy(argument, seed, False, "net-sample")


def search_agent(argument: str | None, seed: int, rules: str) -> Agent | SamplingAgent:
    """search:PATH[,sims=48,ms=,dets=8,c=1.5,capacity=4000,material=0.1], tree search over the player's belief
    with that network as prior and value (kelvarn_rl.search.SearchConfig says what each option sets)"""
    path, _, options = (argument or "").partition(",")
    if not path:
        raise ValueError("agent 'search' needs a checkpoint: search:PATH[,OPTION=VALUE,...]")
    from kelvarn_rl.optional import require_torch

    require_torch("agent 'search'")
    from kelvarn_rl.search import SearchAgent, parse_options

    if rules not in RULES:
        raise ValueError(f"unknown rules {rules!r}: the rule sets are {', '.join(RULES)}")
    return SearchAgent(load_network(path), rules, parse_options(options), seed)


AGENTS: dict[str, AgentFactory] = {
    "random": random_agent,
    "greedy": greedy_agent,
    "greedy-det": greedy_lowest_agent,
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
    """One agent of a tournament: its label, its kind (a registered one, or MODULE:FACTORY for one of the user's
    own), its kind's factory and the argument it is made with."""

    label: str
    kind: str
    argument: str | None
    factory: AgentFactory
    outside: bool = False

    def make(self, seed: int, rules: str) -> Agent | SamplingAgent:
        """A new agent; a ValueError naming it when one of the user's own fails to build or builds no agent."""
        if not self.outside:
            return self.factory(self.argument, seed, rules)
        try:
            agent = self.factory(self.argument, seed, rules)
        except Exception as error:
            raise ValueError(f"agent {self.label!r} ({self.kind}) failed to build: "
                             f"{type(error).__name__}: {error}") from error
        if not is_agent(agent):
            raise ValueError(f"agent {self.label!r}: {self.kind} built a {type(agent).__name__!r}, which is no agent "
                             "(it needs reset(white), and act(games, observations, masks) or logits, next_seed, "
                             "temperature and greedy)")
        return agent


def outside_factory(module_name: str, name: str) -> AgentFactory:
    """The factory `name` of module `module_name` (imported here); a ValueError naming both when it cannot be had."""
    reference = f"{module_name}:{name}"
    try:
        module = importlib.import_module(module_name)
    except Exception as error:  # whatever the module raises as it runs, not only ImportError
        raise ValueError(f"agent {reference!r}: cannot import module {module_name!r}: "
                         f"{type(error).__name__}: {error}") from error
    factory = getattr(module, name, None)
    if not callable(factory):
        what = "has no" if factory is None else "has a non-callable"
        raise ValueError(f"agent {reference!r}: module {module_name!r} {what} {name!r} (a factory "
                         "(argument, seed, rules) -> agent)")
    return factory  # type: ignore[no-any-return]


def _is_module_path(text: str) -> bool:
    return bool(text) and all(part.isidentifier() for part in text.split("."))


def entrant(text: str) -> Entrant:
    """An Entrant from `[LABEL=]KIND[:ARGUMENT]` or `[LABEL=]MODULE:FACTORY[:ARGUMENT]`; a ValueError names the
    kinds there are, or what failed to import."""
    label, _, named = text.partition("=") if "=" in text.split(":", 1)[0] else ("", "", text)
    kind, _, argument = named.partition(":")
    if kind in AGENTS:
        return Entrant(label or named, kind, argument or None, AGENTS[kind])
    name, _, argument = argument.partition(":")
    if not (_is_module_path(kind) and name.isidentifier()):
        raise ValueError(f"unknown agent {kind!r} in {text!r}: the kinds are {', '.join(sorted(AGENTS))}, or "
                         "MODULE:FACTORY[:ARGUMENT] for one of your own")
    return Entrant(label or named, f"{kind}:{name}", argument or None, outside_factory(kind, name), outside=True)
