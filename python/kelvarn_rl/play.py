"""The one loop that plays games between two agents on a `kelvarn_batch.GameBatch`: self-play, the arena and the
evaluation all play through it.

    played = play_games(batch, a, b, max_plies=100)                    # a plays White in every game, b Black
    played = play_games(batch, a, b, a_white=colours, max_plies=300)   # a plays White in game g where colours[g]
    played = play_games(batch, net, net, max_plies=100, record=True)   # and every move, for a learner
    played = play_games(batch, a, b, max_plies=100, on_move=hook)      # hook(turn) after each choice

An agent (the protocols `Agent` and `SamplingAgent` below; kelvarn_rl.agents holds the kinds there are) sees of its
games only what its player may know: its colour in each, and, each time it is to move, its observation
(`GameBatch.observe` in `view`, the private "own" view by default) and its legal mask.  It is asked once a ply for
all the games it is to move in, and answers with action indices (`act`) or with logits that the batch samples over
the legal moves (`logits`, `GameBatch.sample`).  Each ply is then one native call that plays every game's move and
writes the next observations and masks; a game that is over, or has `max_plies` plies since its reset, is stepped
with the batch's NULL_ACTION, which it refuses and leaves as it is.  How a game ended and White's score are the
batch's (`GameBatch.ends(max_plies)`, `GameBatch.score(adjudicate=...)`: a game stopped at the ply limit is
adjudicated by material, or with adjudicate="draw" drawn).

The ply limit is public, as a clock is: an agent that has `limit(plies, adjudicate)` (the protocol `Limited`) is
told after its reset how many plies each game has left before it stops and how a game stopped there is scored, so
that it can play for the result the game will get.

Shapes: an observation is kelvarn_batch.INPUT_SHAPE (uint8: every value is 0 or 1), a mask has ACTIONS columns.

Per move, for a training actor: `on_move(turn)` is called once for each answer of an agent, after it chose and
before the moves are played, with a `Turn`: the seat (0 for a, 1 for b) and the agent, the games it moved in, the
colour it had in each, the observations and masks it was shown, the indices it chose and their log probabilities.
What the agent knows of its choice (a search's visit counts, say) can be read from the agent there.  The arrays are
the loop's own and are overwritten once the call returns: copy what you keep.  The hook's time is not counted in
the agent's.  `record=True` keeps the built-in record instead (`Played.moves`): every move's observation, mask,
index, log probability, mover and the material it won.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Literal, Protocol, cast, runtime_checkable

import numpy as np

import kelvarn_batch

# The views of the input an agent may be given (the private one first) and the rule sets: GameBatch's arguments.
View = Literal["own", "game"]
Rules = Literal["kelvarn", "dark"]
VIEWS: tuple[View, ...] = ("own", "game")
RULES: tuple[Rules, ...] = ("kelvarn", "dark")
# How a game stopped at the ply limit is scored: GameBatch.score's `adjudicate`.
Adjudicate = Literal["material", "draw"]
ADJUDICATIONS: tuple[Adjudicate, ...] = ("material", "draw")

class Agent(Protocol):
    """An agent that chooses its moves itself."""

    def reset(self, white: np.ndarray) -> None:
        """A new set of games, numbered 0 .. n-1: the agent plays White in game g where white[g] ((n,) bool)."""

    def act(self, games: np.ndarray, observations: np.ndarray,
            masks: np.ndarray) -> np.ndarray | tuple[np.ndarray, np.ndarray]:
        """The action index it plays in each of `games` ((k,) int64, rising), from their observations ((k,
        *INPUT_SHAPE) uint8) and legal masks ((k, ACTIONS) bool): (k,) integers, each set in its row's mask; or
        (indices, log probabilities of them)."""


@runtime_checkable
class SamplingAgent(Protocol):
    """An agent that gives logits, and the batch draws its moves from them: over each game's legal moves with the
    seed `next_seed()` gives, at `temperature`, or the most likely one when `greedy`."""

    temperature: float
    greedy: bool

    def reset(self, white: np.ndarray) -> None: ...
    def logits(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray: ...
    def next_seed(self) -> int: ...


@runtime_checkable
class Limited(Protocol):
    """An agent that wants to know when play stops (either kind above may have it)."""

    def limit(self, plies: np.ndarray, adjudicate: Adjudicate) -> None:
        """Called after reset: plies ((n,) int64) are the plies each game may still last, and a game that lasts
        them is scored as `adjudicate` says ("material": the side with more material on the whole board wins;
        "draw")."""


@dataclass(frozen=True)
class Turn:
    """One answer of an agent, as on_move is shown it (the arrays are valid during the call only).

    seat: 0 for a, 1 for b; agent: that agent; games (k,) int64: the games it moved in; white (k,) bool: it had
    White there; observations (k, *INPUT_SHAPE) uint8 and masks (k, ACTIONS) bool: what it was shown; actions (k,) int64:
    the indices it chose; log_probs (k,) float32: their log probabilities (0 where the agent gives none)."""

    seat: int
    agent: Agent | SamplingAgent
    games: np.ndarray
    white: np.ndarray
    observations: np.ndarray
    masks: np.ndarray
    actions: np.ndarray
    log_probs: np.ndarray


OnMove = Callable[[Turn], None]


@dataclass
class Moves:
    """Every move played, one row each, by ply and by game within a ply.

    observations uint8 (N, *INPUT_SHAPE): what the mover was shown; masks bool (N, ACTIONS); actions int64 (N,); log_probs
    float32 (N,); games int64 (N,): the game of the row; white bool (N,): White moved; gains int64 (N,): the
    material the move won (its captures, en passant too, and what a promotion added, by GameBatch.material)."""

    observations: np.ndarray
    masks: np.ndarray
    actions: np.ndarray
    log_probs: np.ndarray
    games: np.ndarray
    white: np.ndarray
    gains: np.ndarray

    def __len__(self) -> int:
        return len(self.actions)

    @staticmethod
    def empty() -> Moves:
        observations, masks = _buffers(0)
        return Moves(observations, masks, np.zeros(0, np.int64), np.zeros(0, np.float32), np.zeros(0, np.int64),
                     np.zeros(0, bool), np.zeros(0, np.int64))


@dataclass
class Played:
    """What play_games played.  Per game: scores float32 (G,), White's (1 win, 0.5 draw, 0 loss; a game stopped at
    the ply limit adjudicated as play_games was told: GameBatch.score); ends int8 (G,): how it ended, the batch's outcome codes
    (GameBatch.ends: PLY_LIMIT for a game stopped at the limit; OUTCOME_NAMES names them); plies int64 (G,); final_turn
    bool (G,): White to move when it stopped; balance int64 (G,): White's material less Black's then.  Per seat (a,
    b): seconds, the wall time it took to choose (the batch's sampling included), and decisions, the moves it chose.
    moves: every move, with record=True (else None)."""

    scores: np.ndarray
    ends: np.ndarray
    plies: np.ndarray
    final_turn: np.ndarray
    balance: np.ndarray
    seconds: tuple[float, float]
    decisions: tuple[int, int]
    moves: Moves | None = None


def _buffers(rows: int) -> tuple[np.ndarray, np.ndarray]:
    """Room for `rows` observations and masks (every value of an observation is 0 or 1: uint8 holds it)."""
    return (np.empty((rows, *kelvarn_batch.INPUT_SHAPE), dtype=np.uint8),
            np.empty((rows, kelvarn_batch.ACTIONS), dtype=bool))


def _rows(array: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """array[rows], without a copy when the rows are all of it."""
    return array if len(rows) == len(array) else array[rows]


class _Record:
    """The observations and masks of the recorded moves, written there by the batch: the fused step of each ply
    writes every game's next input into the rows after those recorded so far, and the rows of games that are no
    longer playing are dropped from them once the next ply is chosen.  Nothing is copied while every game plays;
    space is taken as it is written (pages never written are never taken from the system)."""

    def __init__(self, n: int, max_plies: int) -> None:
        self.n, self.kept = n, 0
        self.observations, self.masks = _buffers(n * (min(max_plies, 127) + 1))
        self.rows: dict[str, list[np.ndarray]] = {name: [] for name in
                                                  ("actions", "log_probs", "games", "white", "gains")}

    def slot(self) -> tuple[np.ndarray, np.ndarray]:
        """Every game's rows after the kept ones, for the batch to write the next inputs into."""
        if self.kept + self.n > len(self.observations):
            observations, masks = _buffers(max(2 * len(self.observations), self.kept + self.n))
            observations[:self.kept], masks[:self.kept] = self.observations[:self.kept], self.masks[:self.kept]
            self.observations, self.masks = observations, masks
        end = self.kept + self.n
        return self.observations[self.kept:end], self.masks[self.kept:end]

    def keep(self, games: np.ndarray) -> None:
        """Keeps the rows of these games (ascending) of the slot, in order."""
        if len(games) < self.n:
            rows = self.kept + games  # each row moves down, never past one still to move
            self.observations[self.kept:self.kept + len(games)] = self.observations[rows]
            self.masks[self.kept:self.kept + len(games)] = self.masks[rows]
        self.kept += len(games)

    def moves(self) -> Moves:
        if not self.rows["actions"]:
            return Moves.empty()
        joined = {name: np.concatenate(parts) for name, parts in self.rows.items()}
        return Moves(self.observations[:self.kept], self.masks[:self.kept], **joined)


class _Logits:
    """Every game's logits, for the batch to sample when an agent gives them for some games only: the others get
    zero logits, and their draws are not used.  Made once a loop, when first needed, and shared by its agents; zero
    but in the rows last written."""

    def __init__(self, n: int) -> None:
        self.n, self.array, self.filled = n, np.zeros((0, kelvarn_batch.ACTIONS), np.float32), np.zeros(0, np.int64)

    def of(self, games: np.ndarray, logits: np.ndarray) -> np.ndarray:
        if not len(self.array):
            self.array = np.zeros((self.n, kelvarn_batch.ACTIONS), dtype=np.float32)
        self.array[self.filled] = 0.0
        self.array[games], self.filled = logits, games
        return self.array


class _Seat:
    """One agent in the loop: what it is, its colour in each game, and the time it has taken."""

    def __init__(self, agent: Agent | SamplingAgent, white: np.ndarray, name: str) -> None:
        self.agent, self.white, self.name = agent, white, name
        self.sampling = isinstance(agent, SamplingAgent)
        self.seconds, self.decisions = 0.0, 0

    def choose(self, batch: kelvarn_batch.GameBatch, games: np.ndarray, observations: np.ndarray,
               masks: np.ndarray, room: _Logits) -> tuple[np.ndarray, np.ndarray]:
        """The indices the agent plays in `games` and their log probabilities."""
        if self.sampling:
            agent = cast(SamplingAgent, self.agent)
            logits = np.asarray(agent.logits(games, observations, masks), dtype=np.float32)
            if len(games) < len(batch):
                logits = room.of(games, logits)
            indices, log_probs = batch.sample(logits, seed=agent.next_seed(), temperature=agent.temperature,
                                              greedy=agent.greedy)
            return indices[games], log_probs[games]
        answer = cast(Agent, self.agent).act(games, observations, masks)
        picked, given = answer if isinstance(answer, tuple) else (answer, None)
        picked = np.asarray(picked)
        if picked.shape != games.shape or not np.issubdtype(picked.dtype, np.integer) \
                or not ((picked >= 0) & (picked < kelvarn_batch.ACTIONS)).all() \
                or not masks[np.arange(len(games)), picked].all():
            raise ValueError(f"agent {self.name!r} chose a move outside its legal mask")
        return (picked.astype(np.int64),
                np.zeros(len(games), np.float32) if given is None else np.asarray(given, np.float32))


def play_games(batch: kelvarn_batch.GameBatch, a: Agent | SamplingAgent, b: Agent | SamplingAgent, *,
               max_plies: int, a_white: bool | np.ndarray = True, view: View = "own", record: bool = False,
               on_move: OnMove | None = None, names: Sequence[str] = ("a", "b"),
               adjudicate: Adjudicate = "material") -> Played:
    """Plays every game of `batch` from where it stands until it ends or has `max_plies` plies since its reset.

    `a` plays White in game g where a_white[g] (one bool for every game, or (n,) bool) and `b` the other colour;
    each is reset with its colours first (so an agent that keeps a state per game must not take both seats).
    Every ply, a is asked before b.  Both see the input in `view` ("own", the mover's private view, or "game").
    A game stopped at the ply limit is scored as `adjudicate` says ("material" or "draw"), and an agent that has
    `limit` (Limited) is told so, and each game's plies left, after its reset.
    `names` (a's, b's) name an agent in the ValueError raised when it answers outside its legal mask.  `record`
    keeps every move (Played.moves); `on_move` is called after each answer (see the module's docstring)."""
    if view not in VIEWS:
        raise ValueError(f"view must be one of {VIEWS}, got {view!r:.40}")
    if adjudicate not in ADJUDICATIONS:
        raise ValueError(f"adjudicate must be one of {ADJUDICATIONS}, got {adjudicate!r:.40}")
    n = len(batch)
    colours = np.broadcast_to(np.asarray(a_white, dtype=bool), (n,)).copy()
    seats = [_Seat(a, colours, names[0]), _Seat(b, ~colours, names[1])]
    room = _Logits(n)
    plies_left = np.maximum(max_plies - np.asarray(batch.plies, dtype=np.int64), 0)
    for seat in seats:
        seat.agent.reset(seat.white.copy())
        if isinstance(seat.agent, Limited):
            seat.agent.limit(plies_left.copy(), adjudicate)
    recorded = _Record(n, max_plies) if record else None
    observations, masks = recorded.slot() if recorded is not None else _buffers(n)
    batch.observe(observations, view=view), batch.legal_mask(masks)
    active = batch.ends(max_plies) == kelvarn_batch.ONGOING
    while active.any():
        turn = batch.turn
        chosen = np.full(n, kelvarn_batch.NULL_ACTION, dtype=np.int64)
        probabilities = np.zeros(n, dtype=np.float32)
        for number, seat in enumerate(seats):
            games = np.flatnonzero(active & (turn == seat.white))
            if not games.size:
                continue
            started = time.perf_counter()
            seen, legal = _rows(observations, games), _rows(masks, games)
            indices, log_probs = seat.choose(batch, games, seen, legal, room)
            seat.seconds += time.perf_counter() - started
            seat.decisions += len(games)
            chosen[games], probabilities[games] = indices, log_probs
            if on_move is not None:
                on_move(Turn(number, seat.agent, games, turn[games], seen, legal, indices, log_probs))
        playing = np.flatnonzero(active)
        if recorded is not None:
            recorded.rows["actions"].append(chosen[playing])
            recorded.rows["log_probs"].append(probabilities[playing])
            recorded.rows["games"].append(playing)
            recorded.rows["white"].append(turn[playing])
            before = batch.material[playing]
            recorded.keep(playing)
            observations, masks = recorded.slot()
        status = batch.step_index(chosen, observe=observations, legal_mask=masks, view=view)
        if (status[playing] != kelvarn_batch.PLAYED).any():
            raise RuntimeError("the batch refused a legal move")
        if recorded is not None:
            # Material the mover won: what it took (en passant too) and what a promotion added.
            change = batch.material[playing] - before
            mine = np.where(turn[playing], 0, 1)
            gained = change[np.arange(len(playing)), mine] - change[np.arange(len(playing)), 1 - mine]
            recorded.rows["gains"].append(gained.astype(np.int64))
        active &= batch.ends(max_plies) == kelvarn_batch.ONGOING
    scores, ends, balance = outcomes(batch, max_plies, adjudicate)
    return Played(scores, ends, np.asarray(batch.plies, dtype=np.int64).copy(),
                  np.asarray(batch.turn, dtype=bool).copy(), balance,
                  (seats[0].seconds, seats[1].seconds), (seats[0].decisions, seats[1].decisions),
                  None if recorded is None else recorded.moves())


def outcomes(batch: kelvarn_batch.GameBatch, max_plies: int,
             adjudicate: Adjudicate = "material") -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """White's score in each game of `batch`, how it reads once play stops at `max_plies` (the batch's outcome
    codes), and White's material less Black's: GameBatch.score(adjudicate=...), GameBatch.ends(max_plies),
    GameBatch.material."""
    material = batch.material.astype(np.int64)
    return batch.score(adjudicate=adjudicate), batch.ends(max_plies), material[:, 0] - material[:, 1]


def end_counts(ends: np.ndarray) -> dict[str, int]:
    """How many of `ends` (the batch's outcome codes) are each way a game ends, by OUTCOME_NAMES, in their order."""
    counts = np.bincount(np.asarray(ends, dtype=np.int64), minlength=len(kelvarn_batch.OUTCOME_NAMES))
    return {name: int(counts[code]) for code, name in enumerate(kelvarn_batch.OUTCOME_NAMES)
            if code != kelvarn_batch.ONGOING}
