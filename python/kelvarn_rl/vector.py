"""FogChessVectorEnv: n games of fog-of-war chess as one Gymnasium `VectorEnv`, stepped by the batch face.

A single-agent view: in each game the learner plays one colour against an opponent agent (kelvarn_rl.agents: random,
greedy, a network, a frozen copy, any object of the agent protocol), whose replies are played inside the same
`step`.  A step is at most two native calls for all the games: the learner's moves, then the opponent's replies,
each writing the next private observations and legal masks straight into the arrays returned.

Observations are (n, 64, 106) uint8 or float32 (every value 0 or 1): the learner's private view by default
(view="own", nothing its opponent saw), or SelfPlayGame.encode() (view="game", whose frames alternate between the
players, so it sees through the fog).  The action mask of each game is infos["action_mask"] ((n, 4352) int8, as
Gymnasium's `Discrete.sample(mask=...)` takes it) and `action_masks()` ((n, 4352) bool, as sb3-contrib's
MaskablePPO asks for it).

Rewards come at a game's end, for the learner: +1 won (the opposing king captured, or mated), -1 lost, 0 drawn
(stalemate; under the dark rules repetition, no move at all, fifty moves); an action outside the mask forfeits the
game (-1, terminated), as the AEC environment does; `max_plies` plies without an end truncate it with 0.
infos["outcome"] gives every game's outcome code (OUTCOME_NAMES names them): ONGOING while it runs.

Auto-reset follows Gymnasium 1.x (metadata["autoreset_mode"], also the attribute `autoreset_mode`):
- NEXT_STEP (the default, Gymnasium's own): the step after a game ended restarts it; its action is ignored and its
  reward is 0;
- SAME_STEP: a game that ends is restarted in the same step; its last observation and infos are in
  infos["final_obs"] and infos["final_info"] (as SyncVectorEnv gives them);
- DISABLED: a game that ended stays so until `reset(options={"reset_mask": mask})` restarts it; stepping it raises.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import Any, cast

import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv

import kelvarn_batch

from kelvarn_rl import outcomes
from kelvarn_rl.agents import as_agent, entrant
from kelvarn_rl.play import Agent, Rules, SamplingAgent, View

ACTIONS = kelvarn_batch.ACTIONS
INPUT_SHAPE = kelvarn_batch.INPUT_SHAPE
DEFAULT_MAX_PLIES = 300
LEARNERS = ("white", "black", "both")

# infos["outcome"]: the outcome codes of kelvarn_rl.outcomes (the batch's, and ILLEGAL_ACTION).
ONGOING, PLY_LIMIT, ILLEGAL_ACTION, OUTCOME_NAMES = (outcomes.ONGOING, outcomes.PLY_LIMIT, outcomes.ILLEGAL_ACTION,
                                                    outcomes.OUTCOME_NAMES)

# A game that is not to move this ply is stepped with the null action: the batch refuses it and leaves the game as
# it is, but still writes its observation and mask.
_NEVER_LEGAL = kelvarn_batch.NULL_ACTION
_DTYPES = {"uint8": np.uint8, "float32": np.float32}


def _dtype(dtype: Any) -> Any:
    try:
        name = dtype if isinstance(dtype, str) else np.dtype(dtype).name
    except TypeError:
        name = ""
    if name not in _DTYPES:
        raise ValueError(f"dtype must be uint8 or float32, got {dtype!r:.40}")
    return _DTYPES[name]


def make_opponent(opponent: Any, seed: int, rules: str) -> Agent | SamplingAgent:
    """The agent an opponent names: a kind of kelvarn_rl.agents (`"random"`, `"greedy"`, `"net:PATH"`, ...), made
    with `seed`; an agent object, taken as it is; or a function (observations, masks) -> indices."""
    if isinstance(opponent, str):
        return entrant(opponent).make(seed, rules)
    try:
        return as_agent(opponent)
    except TypeError:
        raise TypeError(f"opponent must be an agent kind such as 'random', an agent (reset and act, or reset, "
                        f"logits and next_seed) or a function, got {type(opponent).__name__}") from None


def _references(pool: list[tuple[np.ndarray, np.ndarray]], number: int) -> tuple[int, int]:
    """The references to the two arrays of pool[number], as sys.getrefcount counts them from here."""
    return sys.getrefcount(pool[number][0]), sys.getrefcount(pool[number][1])


class FogChessVectorEnv(VectorEnv):
    """`num_envs` games; see the module's docstring.

    opponent: a kind of kelvarn_rl.agents ("random", the default, "greedy", "net:PATH", ...), remade from each
    reset's seed, or an agent object (kelvarn_rl.agents' protocol), used as it is.  An agent that keeps a state per
    game may define `restart(games, white)`, called when those games restart on their own; `reset(white)` is
    called at every `reset()`.
    learner: "white", "black" or "both" (each game's colour drawn at each of its starts).
    rules: "kelvarn" or "dark"; view: "own" or "game"; dtype: "float32" or "uint8"; max_plies: the plies after
    which a game is truncated; threads: the batch's threads; copy: whether step and reset return arrays of the
    caller's own (True: new ones, or ones given out before that nothing holds any longer) or the environment's,
    overwritten by the step after next (False, as Gymnasium's `copy`).
    """

    metadata: dict[str, Any] = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

    def __init__(self, num_envs: int = 1, *, opponent: Any = "random", learner: str = "white",
                 rules: str = "kelvarn", view: str = "own", dtype: Any = "float32",
                 max_plies: int = DEFAULT_MAX_PLIES, autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
                 threads: int = 1, copy: bool = True) -> None:
        if isinstance(num_envs, bool) or not isinstance(num_envs, (int, np.integer)) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive int, got {num_envs!r:.40}")
        if learner not in LEARNERS:
            raise ValueError(f"learner must be one of {LEARNERS}, got {learner!r:.40}")
        if view not in ("own", "game"):
            raise ValueError(f"view must be 'own' or 'game', got {view!r:.40}")
        if isinstance(max_plies, bool) or not isinstance(max_plies, int) or max_plies < 1:
            raise ValueError("max_plies must be a positive int")
        self.autoreset_mode = AutoresetMode(autoreset_mode)
        self.metadata = {**type(self).metadata, "autoreset_mode": self.autoreset_mode}
        n = self.num_envs = int(num_envs)
        self.learner, self.max_plies, self.copy = learner, max_plies, copy
        self.view: View = view  # type: ignore[assignment]  # one of the views, checked above
        self.dtype = _dtype(dtype)
        # GameBatch refuses rules that are not its own.
        self._batch = kelvarn_batch.GameBatch(n, threads=threads, rules=rules)  # type: ignore[arg-type]
        self.rules: Rules = self._batch.rules
        self.single_observation_space = spaces.Box(0, 1, INPUT_SHAPE, self.dtype)
        self.observation_space = spaces.Box(0, 1, (n, *INPUT_SHAPE), self.dtype)
        self.single_action_space = spaces.Discrete(ACTIONS)
        self.action_space = spaces.MultiDiscrete(np.full(n, ACTIONS))
        self._opponent_spec = opponent
        self._rng = self._np_random = np.random.default_rng()
        self._opponent = make_opponent(opponent, self._agent_seed(), rules)
        self._sampling = isinstance(self._opponent, SamplingAgent)
        # What the learner was last shown, and where the next is written: under copy=True arrays nobody else holds
        # (new ones, or ones of the pool below that the caller has dropped), written by the batch and never copied;
        # else the two sets taking turns.  A game that ends on the learner's own move shows again what the learner
        # saw before that move (the opponent is to move in it then), read back from the last arrays.
        self._shown = self._arrays()
        self._spare = self._arrays()
        self._pool: list[tuple[np.ndarray, np.ndarray]] = []  # under copy=True: arrays given out before
        # The references an entry of the pool has when nothing else holds it, counted the same way (the count an
        # interpreter reports for a reference held like this differs between versions and builds).
        self._unheld = _references([(np.empty(0), np.empty(0))], 0)
        # What the opponent is given when it is to move: the private view (uint8) and the bool mask.
        self._seen = np.empty((n, *INPUT_SHAPE), np.uint8)
        self._seen_mask = np.empty((n, ACTIONS), bool)
        self._gathered = np.empty_like(self._seen), np.empty_like(self._seen_mask)
        self._logits: np.ndarray | None = None
        self._white = np.ones(n, bool)
        self._ended = np.zeros(n, bool)  # games over and not yet restarted
        self._outcome = np.zeros(n, np.int8)
        self._all = np.ones(n, bool)
        self._started = False
        # What the side to move is shown at the start, where every game starts: the opponent's input for its
        # first move when it has White, read from the batch once.
        start = kelvarn_batch.GameBatch(1, rules=self.rules)
        self._start_view = start.observe(np.empty((1, *INPUT_SHAPE), np.uint8), view="own")[0], start.legal_mask()[0]

    def _arrays(self) -> tuple[np.ndarray, np.ndarray]:
        return np.empty((self.num_envs, *INPUT_SHAPE), self.dtype), np.empty((self.num_envs, ACTIONS), np.int8)

    def _agent_seed(self) -> int:
        return int(self._rng.integers(0, 2**63))

    @property
    def opponent(self) -> Agent | SamplingAgent:
        return self._opponent

    @property
    def batch(self) -> kelvarn_batch.GameBatch:
        """The games themselves (read them; stepping them behind the environment's back breaks it)."""
        return self._batch

    # ---- reset -------------------------------------------------------------------------------------------------

    def reset(self, *, seed: int | Sequence[int] | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        """Restarts every game, or under AutoresetMode.DISABLED those of options["reset_mask"] ((n,) bool).
        `seed` (an int, or one int per game) makes the learner's colours and an opponent named by its kind the same
        from run to run."""
        self._check_open()
        if seed is not None:
            self._rng = self._np_random = np.random.default_rng(list(seed) if isinstance(seed, Sequence) else seed)
            if isinstance(self._opponent_spec, str):
                self._opponent = make_opponent(self._opponent_spec, self._agent_seed(), self.rules)
                self._sampling = isinstance(self._opponent, SamplingAgent)
        mask = (options or {}).get("reset_mask")
        if mask is not None:
            if self.autoreset_mode != AutoresetMode.DISABLED:
                raise ValueError("options['reset_mask'] restarts some games only under AutoresetMode.DISABLED")
            mask = np.asarray(mask)
            if mask.shape != (self.num_envs,) or mask.dtype != bool:
                raise ValueError(f"options['reset_mask'] must be ({self.num_envs},) bool, got {mask.shape} "
                                 f"{mask.dtype}")
            if not self._started:
                raise RuntimeError("call reset() once for every game before restarting some of them")
        else:
            mask = self._all
            self._started = True
        self._start(mask, full=mask is self._all)
        observations, masks = self._shown
        return observations, {"action_mask": masks, "_action_mask": self._all.copy(),
                              "outcome": self._outcome.copy(), "_outcome": self._all.copy()}

    def _restart(self, games: np.ndarray, full: bool) -> np.ndarray:
        """Restarts `games` ((n,) bool) from the start and draws the learner's colour in each; returns the games
        where the opponent has White and so plays the first move, given the view of the start it would be
        shown."""
        self._batch.reset(games)
        white = self._colours(int(games.sum()))
        self._white[games] = white
        if full:
            self._opponent.reset(~self._white)
        else:
            restart = getattr(self._opponent, "restart", None)
            if restart is not None:
                restart(np.flatnonzero(games), ~white)
        self._ended[games] = False
        self._outcome[games] = ONGOING
        opening: np.ndarray = games & ~self._white
        self._seen[opening], self._seen_mask[opening] = self._start_view
        return opening

    def _start(self, games: np.ndarray, full: bool) -> None:
        """Restarts `games`, plays the opponent's first move where it has White, and writes what the learner is
        shown of every game into the next arrays, which become the current ones."""
        batch = self._batch
        opening = self._restart(games, full)
        observations, masks = self._next()
        if opening.any():
            indices = self._opponent_moves(np.flatnonzero(opening))
            batch.step_index(indices, observe=observations, legal_mask=masks.view(bool), view=self.view)
        else:
            batch.observe(observations, view=self.view), batch.legal_mask(masks.view(bool))
        if self._ended.any():  # games over and kept so: shown as they were, the opponent to move in some
            observations[self._ended] = self._shown[0][self._ended]
            masks[self._ended] = 0
        self._advance(observations, masks)

    def _colours(self, k: int) -> np.ndarray:
        if self.learner == "both":
            return np.asarray(self._rng.random(k) < 0.5)
        return np.full(k, self.learner == "white")

    # ---- step --------------------------------------------------------------------------------------------------

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        self._check_open()
        if not self._started:
            raise RuntimeError("call reset() before step()")
        actions = self._actions(actions)
        n, batch = self.num_envs, self._batch
        # Under NEXT_STEP the games that ended in the last step restart now: their actions are ignored, and the
        # opponent's first move, where it has White, is played with the replies below.
        restarting = np.zeros(n, bool)
        if self.autoreset_mode == AutoresetMode.NEXT_STEP and self._ended.any():
            restarting = self._ended.copy()
            self._restart(restarting, full=False)
        before, before_masks = self._shown
        observations, masks = self._next()
        # The learner's moves: in every game not restarted in this step (all of them are its turn).
        moving = ~restarting
        legal = before_masks[np.arange(n), actions].astype(bool)
        forfeit = moving & ~legal
        played = moving & legal
        indices = np.where(played, actions, _NEVER_LEGAL)
        batch.step_index(indices, observe=self._seen, legal_mask=self._seen_mask, view="own")
        ends = batch.ends(self.max_plies)  # ONGOING, how the game ended, or PLY_LIMIT
        over_now = played & (ends != ONGOING)
        # The opponent's replies, and its first move in the games restarted here where it has White.
        replying = ~(forfeit | over_now) & (batch.turn != self._white)
        if replying.any():
            indices = self._opponent_moves(np.flatnonzero(replying))
            status = batch.step_index(indices, observe=observations, legal_mask=masks.view(bool), view=self.view)
            if (status[replying] != kelvarn_batch.PLAYED).any():
                game = int(np.flatnonzero(replying & (status != kelvarn_batch.PLAYED))[0])
                raise RuntimeError(f"the opponent chose an index outside its mask in game {game}")
            ends = batch.ends(self.max_plies)
        else:
            batch.observe(observations, view=self.view), batch.legal_mask(masks.view(bool))
        over_reply = replying & (ends != ONGOING)
        # A game that ended on the learner's move (or its forfeit) shows what the learner saw before the move.
        own_end = forfeit | over_now
        if own_end.any():
            observations[own_end] = before[own_end]
        ended = own_end | over_reply
        rewards = np.zeros(n, np.float64)
        terminated = np.zeros(n, bool)
        truncated = np.zeros(n, bool)
        self._outcome[~ended] = ONGOING
        if ended.any():
            self._finish(ended, forfeit, ends, rewards, terminated, truncated)
            masks[ended] = 0
        self._advance(observations, masks)
        infos: dict[str, Any] = {"action_mask": masks, "_action_mask": self._all.copy(),
                                 "outcome": self._outcome.copy(), "_outcome": self._all.copy()}
        if self.autoreset_mode == AutoresetMode.SAME_STEP and ended.any():
            final = np.full(n, None, dtype=object)
            for row in np.flatnonzero(ended):
                final[row] = observations[row].copy()
            infos["final_obs"], infos["_final_obs"] = final, ended.copy()
            # As Gymnasium gathers them: each key's array holds the ended games' values, zero elsewhere.
            final_masks = np.zeros_like(masks)
            final_masks[ended] = masks[ended]
            infos["final_info"] = {"action_mask": final_masks, "_action_mask": ended.copy(),
                                   "outcome": np.where(ended, self._outcome, 0).astype(np.int8),
                                   "_outcome": ended.copy()}
            infos["_final_info"] = ended.copy()
            self._start(ended, full=False)
            observations, masks = self._shown
            infos["action_mask"], infos["outcome"] = masks, self._outcome.copy()
        else:
            self._ended |= ended
        return observations, rewards, terminated, truncated, infos

    def _finish(self, ended: np.ndarray, forfeit: np.ndarray, ends: np.ndarray, rewards: np.ndarray,
                terminated: np.ndarray, truncated: np.ndarray) -> None:
        """The outcome code and the learner's reward of each game that ended in this step: the batch's end and
        White's score (a game stopped at the limit is not adjudicated), or the learner's forfeit."""
        limit = ended & (ends == PLY_LIMIT) & ~forfeit
        decided = ended & ~limit & ~forfeit
        self._outcome[ended] = ends[ended]
        self._outcome[forfeit] = ILLEGAL_ACTION
        white_result = 2.0 * self._batch.score(adjudicate="draw").astype(np.float64) - 1.0
        mine = np.where(self._white, white_result, -white_result) + 0.0  # + 0.0: a draw is 0.0 for both, never -0.0
        rewards[decided] = mine[decided]
        rewards[forfeit] = -1.0
        terminated[decided | forfeit] = True
        truncated[limit] = True

    def _actions(self, actions: Any) -> np.ndarray:
        """The learner's actions as (n,) int64, or an error naming the game and the action; nothing is stepped."""
        array = np.asarray(actions)
        n = self.num_envs
        if array.shape != (n,) and not (n == 1 and array.shape == ()):
            raise ValueError(f"actions must have shape ({n},), one action index per game, got shape {array.shape}")
        if array.dtype == bool or not np.issubdtype(array.dtype, np.integer):
            raise ValueError(f"actions must be integers (action indices), got dtype {array.dtype}")
        array = array.reshape(n).astype(np.int64, copy=False)
        bad = (array < 0) | (array >= ACTIONS)
        if bad.any():
            game = int(np.flatnonzero(bad)[0])
            raise ValueError(f"game {game}: action {int(array[game])} is not an action index (0 to {ACTIONS - 1})")
        if self.autoreset_mode == AutoresetMode.DISABLED and self._ended.any():
            game = int(np.flatnonzero(self._ended)[0])
            raise ValueError(f"game {game} is over: restart it with reset(options={{'reset_mask': ...}}) before "
                             "stepping it")
        return array

    def _opponent_moves(self, games: np.ndarray) -> np.ndarray:
        """(n,) action indices: the opponent's choice in `games` (rising), from its private view of each
        (self._seen, self._seen_mask), and index 0 elsewhere."""
        n, agent = self.num_envs, self._opponent
        whole = len(games) == n
        if whole:
            seen, legal = self._seen, self._seen_mask
        else:  # the rows of `games`, gathered into arrays kept for it (no new pages each step)
            k = len(games)
            seen = np.take(self._seen, games, axis=0, out=self._gathered[0][:k])
            legal = np.take(self._seen_mask, games, axis=0, out=self._gathered[1][:k])
        chosen = np.full(n, _NEVER_LEGAL, np.int64)
        if self._sampling:
            sampler = cast(SamplingAgent, agent)
            logits = np.asarray(sampler.logits(games, seen, legal), dtype=np.float32)
            if not whole:
                if logits.ndim == 2 and logits.strides[0] == 0:
                    # One row for every game (a uniform policy's zeros): the batch reads it as it is, any strides.
                    logits = np.broadcast_to(logits[0], (n, ACTIONS))
                else:  # the batch samples every game: the others get zero logits, their draws unused
                    if self._logits is None:
                        self._logits = np.zeros((n, ACTIONS), np.float32)
                    others = np.ones(n, bool)
                    others[games] = False
                    self._logits[others] = 0.0
                    self._logits[games] = logits
                    logits = self._logits
            indices, _ = self._batch.sample(logits, seed=sampler.next_seed(), temperature=sampler.temperature,
                                            greedy=sampler.greedy)
            chosen[games] = indices[games]
        else:
            answer = cast(Agent, agent).act(games, seen, legal)
            chosen[games] = np.asarray(answer[0] if isinstance(answer, tuple) else answer, dtype=np.int64)
        return chosen

    # ---- the rest ----------------------------------------------------------------------------------------------

    def _next(self) -> tuple[np.ndarray, np.ndarray]:
        if not self.copy:
            return self._spare
        # Arrays given out before that nobody holds any longer (no view, no tensor, no infos dict of the caller's
        # refers to them: the pool's reference and getrefcount's own are all there is) are written again: new
        # arrays of this size cost a page fault a page when first written, more than the step writing them.
        for number in range(len(self._pool)):
            if _references(self._pool, number) == self._unheld:
                return self._pool.pop(number)
        return self._arrays()

    def _advance(self, observations: np.ndarray, masks: np.ndarray) -> None:
        if not self.copy:
            self._spare = self._shown
        else:
            self._pool = [self._shown, *self._pool[:3]]
        self._shown = observations, masks

    def action_masks(self) -> np.ndarray:
        """(n, 4352) bool: the legal actions of every game as it was last shown (all False in a game that is
        over)."""
        return self._shown[1].view(bool).copy()

    def _check_open(self) -> None:
        if self.closed:
            raise RuntimeError("the environment is closed")

    def close_extras(self, **kwargs: Any) -> None:
        pass
