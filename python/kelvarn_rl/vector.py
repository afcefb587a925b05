"""FogChessVectorEnv: n games of fog-of-war chess as one Gymnasium `VectorEnv`, stepped by the batch face.

A single-agent view: in each game the learner plays one colour against an opponent agent (kelvarn_rl.agents: random,
greedy, a network, a frozen copy, any object of the agent protocol), whose replies are played inside the same
`step`.  A step is one native step for the learner's moves in all the games and one for the opponent's replies (with
`GameBatch.sample` before it for an opponent that gives logits), each writing the next private observations and
legal masks straight into the arrays the opponent and the learner are given, and one read of how the games stand
(`GameBatch.ends`).  A game that ends on the learner's move restarts inside the learner's step.

Observations are (n, 64, 106) uint8 or float32 (every value 0 or 1): the learner's private view by default
(view="own", nothing its opponent saw), or SelfPlayGame.encode() (view="game", whose frames alternate between the
players, so it sees through the fog).  The action mask of each game is infos["action_mask"] ((n, 4352) int8, as
Gymnasium's `Discrete.sample(mask=...)` takes it) and `action_masks()` ((n, 4352) bool, as sb3-contrib's
MaskablePPO asks for it).

Rewards come at a game's end, for the learner: +1 won (the opposing king captured, or mated), -1 lost, 0 drawn
(stalemate; under the dark rules repetition, no move at all, fifty moves); an action outside the mask forfeits the
game (-1, terminated), as the AEC environment does; `max_plies` plies without an end truncate it with 0.
infos["outcome"] gives every game's outcome code (OUTCOME_NAMES names them): ONGOING while it runs.  The last
observation of a game is what the AEC environment shows the learner's agent then: the position it stopped at when
it ended on the opponent's reply, and what the learner was shown before its move when it ended on that move.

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

# The learner's reward, termination and truncation by outcome code, each table indexed by the code.  A king capture
# or a mate is won by the side whose move made it (only the mover can take a king, and a mate is given to the side
# then to move), so a game that ends on the learner's move is its win (`_OWN_REWARDS`) and one that ends on the
# opponent's reply its loss (`_REPLY_REWARDS`); every other end is a draw (0.0, never -0.0); a forfeit costs -1.
_OWN_REWARDS = np.zeros(len(OUTCOME_NAMES), np.float64)
_OWN_REWARDS[[outcomes.KING_CAPTURED, outcomes.CHECKMATE]] = 1.0
_REPLY_REWARDS = -_OWN_REWARDS + 0.0
_OWN_REWARDS[ILLEGAL_ACTION] = -1.0
_TRUNCATES = np.zeros(len(OUTCOME_NAMES), bool)
_TRUNCATES[PLY_LIMIT] = True
_TERMINATES = np.ones(len(OUTCOME_NAMES), bool)
_TERMINATES[[ONGOING, PLY_LIMIT]] = False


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


def _free(arrays: list[np.ndarray], unheld: int) -> np.ndarray | None:
    """The first of `arrays` that nothing but the list holds (taken out of it), or None."""
    for number in range(len(arrays)):
        if sys.getrefcount(arrays[number]) == unheld:
            return arrays.pop(number)
    return None


def _constant(array: np.ndarray) -> np.ndarray:
    array.flags.writeable = False
    return array


class FogChessVectorEnv(VectorEnv):
    """`num_envs` games; see the module's docstring.

    opponent: a kind of kelvarn_rl.agents ("random", the default, "greedy", "net:PATH", ...), remade from each
    reset's seed, or an agent object (kelvarn_rl.agents' protocol), used as it is.  An agent that keeps a state per
    game may define `restart(games, white)`, called when those games restart on their own; `reset(white)` is
    called at every `reset()`.  An agent whose `stateless` attribute is true (it keeps nothing between moves, as
    the random, greedy and network agents) is asked about every game at each reply, and its answers for the games
    it is not to move in are dropped, so that its rows are never gathered (see `kelvarn_rl.agents`).
    learner: "white", "black" or "both" (each game's colour drawn at each of its starts).
    rules: "kelvarn" or "dark"; view: "own" or "game"; dtype: "float32" or "uint8"; max_plies: the plies after
    which a game is truncated; threads: the batch's threads; copy: whether step and reset return arrays of the
    caller's own (True: the last ones again, ones given out before or new ones, each written only once nothing of
    the caller's holds it any longer) or the environment's, overwritten by the step after next (False, as
    Gymnasium's `copy`).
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
        self._opponent_named = opponent
        self._rng = self._np_random = np.random.default_rng()
        self._set_opponent(make_opponent(opponent, self._agent_seed(), rules))
        # What the learner was last shown, and where the next is written: under copy=True arrays nobody else holds
        # (the last ones themselves once the caller has dropped them, ones given out before that it has dropped,
        # or new ones), written by the batch and never copied; else the two sets taking turns.  A game that ends on
        # the learner's own move shows again what the learner saw before that move (the opponent is to move in it
        # then), read back from the last observations, which are then not written again in that step.
        self._shown = self._arrays()
        self._spare = self._arrays()
        # Under copy=True: observations and masks given out before, each written again once nothing else holds it.
        self._given: tuple[list[np.ndarray], list[np.ndarray]] = ([], [])
        # The references an array held only by a list (or the tuple of those shown) has, as sys.getrefcount counts
        # them from a call (the count an interpreter reports differs between versions and builds).
        probe = [np.empty(0)]
        self._unheld = sys.getrefcount(probe[0])
        # What the opponent is given, written by the learner's step: in every game the private view (uint8) and
        # bool mask of the side then to move, which is the opponent, or in a game at its start White (whose view
        # of the start position both players know).  No row ever holds the learner's own view of a game going on.
        self._seen = np.empty((n, *INPUT_SHAPE), np.uint8)
        self._seen_mask = np.empty((n, ACTIONS), bool)
        self._gathered = np.empty_like(self._seen), np.empty_like(self._seen_mask)
        self._logits: np.ndarray | None = None
        # The step's own arrays, written again at every step (nothing of the batch's size is made per step).
        self._indices = np.empty(n, np.int64)
        self._chosen = np.empty(n, np.int64)
        self._own = np.empty(n, np.int8)
        self._every = _constant(np.arange(n, dtype=np.int64))  # the games, as the agent protocol numbers them
        self._all = _constant(np.ones(n, bool))
        self._no_masks = _constant(np.zeros((n, ACTIONS), np.int8))  # final_info's: a game that ended has no move
        self._white = np.ones(n, bool)  # the learner's colour in each game
        self._ended = np.zeros(n, bool)  # games over and not yet restarted, as the learner sees them
        self._outcome = np.zeros(n, np.int8)
        self._started = False
        # The start position as the opponent sees it when it has White (its first move's input), and as the
        # learner is shown it when it has White (the view of a game restarted outside a step), read from the batch
        # once.
        start = kelvarn_batch.GameBatch(1, rules=self.rules)
        self._start_view = (start.observe(np.empty((1, *INPUT_SHAPE), np.uint8), view="own")[0],
                            start.legal_mask()[0])
        self._learner_start = (start.observe(np.empty((1, *INPUT_SHAPE), self.dtype), view=self.view)[0],
                               start.legal_mask()[0].astype(np.int8))

    def _arrays(self) -> tuple[np.ndarray, np.ndarray]:
        return np.empty((self.num_envs, *INPUT_SHAPE), self.dtype), np.empty((self.num_envs, ACTIONS), np.int8)

    def _agent_seed(self) -> int:
        return int(self._rng.integers(0, 2**63))

    def _set_opponent(self, opponent: Agent | SamplingAgent) -> None:
        self._opponent = opponent
        self._sampling = isinstance(opponent, SamplingAgent)
        self._stateless = getattr(opponent, "stateless", False) is True
        self._restart_hook = getattr(opponent, "restart", None)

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
            if isinstance(self._opponent_named, str):
                self._set_opponent(make_opponent(self._opponent_named, self._agent_seed(), self.rules))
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
            self._start(mask.copy(), full=False)
        else:
            self._started = True
            self._start(self._all, full=True)
        observations, masks = self._shown
        return observations, {"action_mask": masks, "_action_mask": self._all,
                              "outcome": self._outcome.copy(), "_outcome": self._all}

    def _renew(self, games: np.ndarray, full: bool = False) -> None:
        """Begins new games in `games` ((n,) bool), whose batch games stand at the start: draws the learner's colour
        in each and tells the opponent."""
        if self.learner == "both":
            white = np.asarray(self._rng.random(int(np.count_nonzero(games))) < 0.5)
            self._white[games] = white
        else:
            self._white[games] = self.learner == "white"
        if full:
            self._opponent.reset(~self._white)
        elif self._restart_hook is not None:
            self._restart_hook(np.flatnonzero(games), ~self._white[games])

    def _start(self, games: np.ndarray, full: bool) -> None:
        """Restarts `games`, plays the opponent's first move where it has White, and writes what the learner is
        shown of every game into the next arrays, which become the current ones."""
        batch = self._batch
        batch.reset(games)
        self._renew(games, full)
        self._ended[games] = False
        self._outcome[games] = ONGOING
        observations, masks = self._next(reread=bool(self._ended.any()))
        opening = games & ~self._white
        if opening.any():
            self._opening_moves(opening, observations, masks)
        else:
            batch.observe(observations, view=self.view), batch.legal_mask(masks.view(bool))
        if self._ended.any():  # games over and kept so: shown as they were, the opponent to move in some
            observations[self._ended] = self._shown[0][self._ended]
            masks[self._ended] = 0
        self._advance(observations, masks)

    def _opening_moves(self, opening: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> None:
        """The opponent's first moves in `opening`, games at their start in which it has White, played in one step
        that writes what the learner is shown of every game."""
        self._seen[opening], self._seen_mask[opening] = self._start_view
        count = int(np.count_nonzero(opening))
        idle = None if count == self.num_envs else ~opening
        # Only those games' rows: the others of the opponent's input may be of another ply.
        chosen = self._opponent_moves(idle, count, every_row=False)
        statuses = self._batch.step_index(chosen, observe=observations, legal_mask=masks.view(bool), view=self.view)
        self._check_replies(statuses, idle, count)

    # ---- step --------------------------------------------------------------------------------------------------

    def step(self, actions: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        self._check_open()
        if not self._started:
            raise RuntimeError("call reset() before step()")
        indices = self._actions(actions)
        n, batch, mode = self.num_envs, self._batch, self.autoreset_mode
        # Under NEXT_STEP the games that ended in the last step start again now: their actions are ignored.  Their
        # batch games already stand at the start (restarted in the step where they ended), but for those that
        # ended on the opponent's reply, which the learner's step below restarts.
        restarting: np.ndarray | None = None
        if mode == AutoresetMode.NEXT_STEP and np.count_nonzero(self._ended):
            restarting = self._ended.copy()
            indices[restarting] = _NEVER_LEGAL
        # The learner's moves, writing the opponent's input; the games they end restart inside the step.
        statuses, ends, _ = batch.step_index(indices, observe=self._seen, legal_mask=self._seen_mask, view="own",
                                             reset=True, max_plies=self.max_plies)
        if restarting is not None:
            self._renew(restarting)
        # Whether any game ended on the learner's move or refused its index (an index outside the mask has no legal
        # move: a forfeit); then `own`, how each ended: its end, ILLEGAL_ACTION, or ONGOING (0) for the others and
        # for the games restarting.
        own = np.bitwise_or(statuses, ends, out=self._own)
        if restarting is not None:
            own[restarting] = ONGOING
        own_end: np.ndarray | None = None
        if np.count_nonzero(own):
            forfeit = statuses != kelvarn_batch.PLAYED
            forfeit &= own != 0
            own = np.where(forfeit, ILLEGAL_ACTION, ends).astype(np.int8)
            if restarting is not None:
                own[restarting] = ONGOING
            own_end = own != ONGOING
            if forfeit.any():  # a forfeited game starts again too, before the opponent is shown it
                batch.reset(forfeit)
                self._seen[forfeit], self._seen_mask[forfeit] = self._start_view
            if mode == AutoresetMode.SAME_STEP:
                self._renew(own_end)
        observations, masks = self._next(reread=own_end is not None)
        before = self._shown[0]
        # The games where the opponent does not move: those at their start with the learner to move, and under
        # NEXT_STEP or DISABLED those that ended on the learner's move (under SAME_STEP those are at their start).
        idle: np.ndarray | None = None
        if restarting is not None:
            idle = restarting & self._white
        if own_end is not None:
            held = own_end & self._white if mode == AutoresetMode.SAME_STEP else own_end
            idle = held if idle is None else idle | held
        count = n if idle is None else n - int(np.count_nonzero(idle))
        # The opponent's replies (and first moves), writing what the learner is shown; then how every game stands.
        if count:
            chosen = self._opponent_moves(idle, count, every_row=True)
            statuses = batch.step_index(chosen, observe=observations, legal_mask=masks.view(bool), view=self.view)
            self._check_replies(statuses, idle, count)
        else:
            batch.observe(observations, view=self.view), batch.legal_mask(masks.view(bool))
        outcome = batch.ends(self.max_plies)  # games at their start are ONGOING: only replies end here
        if own_end is not None:
            outcome[own_end] = ONGOING  # (the first move of a new game may reach max_plies=1)
            rewards = _OWN_REWARDS.take(own) + _REPLY_REWARDS.take(outcome)
            outcome += own
        else:
            rewards = _REPLY_REWARDS.take(outcome)
        terminated, truncated = _TERMINATES.take(outcome), _TRUNCATES.take(outcome)
        np.copyto(self._outcome, outcome)
        if not np.count_nonzero(outcome):  # the common step: nothing ended
            if restarting is not None:
                self._ended.fill(False)
            self._advance(observations, masks)
            return observations, rewards, terminated, truncated, self._infos(masks)
        ended = outcome != ONGOING
        if mode == AutoresetMode.SAME_STEP:
            infos = self._restart_in_step(ended, own_end, before, observations, masks)
            self._advance(observations, masks)
            return observations, rewards, terminated, truncated, infos
        # A game that ended on the learner's move shows what the learner saw before the move; one that ended on the
        # reply shows the position it stopped at, as the batch wrote it.
        if own_end is not None:
            observations[own_end] = before[own_end]
        masks[ended] = 0
        if mode == AutoresetMode.NEXT_STEP:
            np.copyto(self._ended, ended)
        else:
            self._ended |= ended
        self._advance(observations, masks)
        return observations, rewards, terminated, truncated, self._infos(masks)

    def _restart_in_step(self, ended: np.ndarray, own_end: np.ndarray | None, before: np.ndarray,
                         observations: np.ndarray, masks: np.ndarray) -> dict[str, Any]:
        """SAME_STEP: the last observation and infos of the games that ended, then those that ended on the
        opponent's reply restarted (those that ended on the learner's move already were, and show their start)."""
        n = self.num_envs
        final = np.full(n, None, dtype=object)
        for row in np.flatnonzero(ended):
            final[row] = (before[row] if own_end is not None and own_end[row] else observations[row]).copy()
        # As Gymnasium gathers them: each key's array holds the ended games' values, zero elsewhere.
        final_info = {"action_mask": self._no_masks, "_action_mask": ended.copy(),
                      "outcome": np.where(ended, self._outcome, 0).astype(np.int8), "_outcome": ended.copy()}
        reply_end = ended if own_end is None else ended & ~own_end
        if reply_end.any():
            self._batch.reset(reply_end)
            self._renew(reply_end)
            opening = reply_end & ~self._white
            if opening.any():  # writes every game's view again, these at their start
                self._opening_moves(opening, observations, masks)
            else:
                observations[reply_end], masks[reply_end] = self._learner_start
        self._outcome.fill(ONGOING)
        infos = self._infos(masks)
        infos["final_obs"], infos["_final_obs"] = final, ended.copy()
        infos["final_info"], infos["_final_info"] = final_info, ended.copy()
        return infos

    def _infos(self, masks: np.ndarray) -> dict[str, Any]:
        return {"action_mask": masks, "_action_mask": self._all, "outcome": self._outcome.copy(),
                "_outcome": self._all}

    def _actions(self, actions: Any) -> np.ndarray:
        """The learner's actions as (n,) int64 (the step's own array), or an error naming the game and the action;
        nothing is stepped."""
        array = np.asarray(actions)
        n = self.num_envs
        if array.shape != (n,) and not (n == 1 and array.shape == ()):
            raise ValueError(f"actions must have shape ({n},), one action index per game, got shape {array.shape}")
        if array.dtype.kind not in "iu":
            raise ValueError(f"actions must be integers (action indices), got dtype {array.dtype}")
        if self.autoreset_mode == AutoresetMode.DISABLED and np.count_nonzero(self._ended):
            game = int(np.flatnonzero(self._ended)[0])
            raise ValueError(f"game {game} is over: restart it with reset(options={{'reset_mask': ...}}) before "
                             "stepping it")
        indices = self._indices
        np.copyto(indices, array.reshape(n), casting="unsafe")
        # One comparison for both ends of the range: a negative index, or one too large for int64, is above the
        # last index as an unsigned number.
        if np.maximum.reduce(indices.view(np.uint64)) >= ACTIONS:
            array = array.reshape(n)
            game = int(np.flatnonzero((array < 0) | (array >= ACTIONS))[0])
            raise ValueError(f"game {game}: action {int(array[game])} is not an action index (0 to {ACTIONS - 1})")
        return indices

    def _opponent_moves(self, idle: np.ndarray | None, count: int, every_row: bool) -> np.ndarray:
        """(n,) action indices: the opponent's choice in the `count` games it moves in (all but those of `idle`,
        (n,) bool, or all of them when it is None), from its private view of each (self._seen, self._seen_mask),
        and the null action elsewhere.  The agent is given views of those arrays, never copies, when its games are
        all of them or a run of them, or when it is stateless and `every_row` allows asking it about every game
        (each row then holds the view of the side to move, the opponent's own or the start seen by White); else
        their rows gathered."""
        n, agent = self.num_envs, self._opponent
        seen, legal = self._seen, self._seen_mask
        games = self._every
        if idle is not None and not (every_row and self._stateless):
            games = np.flatnonzero(~idle)
            first, last = int(games[0]), int(games[-1]) + 1
            if last - first == count:
                seen, legal = seen[first:last], legal[first:last]
            else:  # into arrays kept for it (no new pages each step)
                seen = np.take(seen, games, axis=0, out=self._gathered[0][:count])
                legal = np.take(legal, games, axis=0, out=self._gathered[1][:count])
        if self._sampling:
            sampler = cast(SamplingAgent, agent)
            logits = np.asarray(sampler.logits(games, seen, legal), dtype=np.float32)
            if len(games) < n:
                if logits.ndim == 2 and logits.strides[0] == 0:
                    # One row for every game (a uniform policy's zeros): the batch reads it as it is, any strides.
                    logits = np.broadcast_to(logits[0], (n, ACTIONS))
                else:  # the batch samples every game: the others get zero logits, their draws unused
                    if self._logits is None:
                        self._logits = np.zeros((n, ACTIONS), np.float32)
                    self._logits[cast(np.ndarray, idle)] = 0.0
                    self._logits[games] = logits
                    logits = self._logits
            chosen, _ = self._batch.sample(logits, seed=sampler.next_seed(), temperature=sampler.temperature,
                                           greedy=sampler.greedy)
        else:
            answer = cast(Agent, agent).act(games, seen, legal)
            picked = np.asarray(answer[0] if isinstance(answer, tuple) else answer, dtype=np.int64)
            if len(games) < n:
                chosen = self._chosen
                chosen.fill(_NEVER_LEGAL)
                chosen[games] = picked
            else:
                chosen = picked.copy() if idle is not None else picked
        if idle is not None:
            chosen[idle] = _NEVER_LEGAL
        return chosen

    def _check_replies(self, statuses: np.ndarray, idle: np.ndarray | None, count: int) -> None:
        if np.count_nonzero(statuses) != self.num_envs - count:  # the null action is never played
            moved = np.ones(self.num_envs, bool) if idle is None else ~idle
            game = int(np.flatnonzero(moved & (statuses != kelvarn_batch.PLAYED))[0])
            raise RuntimeError(f"the opponent chose an index outside its mask in game {game}")

    # ---- the rest ----------------------------------------------------------------------------------------------

    def _next(self, reread: bool) -> tuple[np.ndarray, np.ndarray]:
        """Where the next observations and masks are written; `reread`: the last observations are read back in this
        step, and must not be among them."""
        if not self.copy:
            return self._spare
        # Arrays that nobody holds any longer (no view, no tensor, no infos dict of the caller's refers to them:
        # the environment's reference and getrefcount's own are all there is) are written again, the last ones
        # first (they are the most likely in the caches): new arrays of this size cost a page fault a page when
        # first written, more than the step writing them.
        given_observations, given_masks = self._given
        observations = masks = None
        if not reread and sys.getrefcount(self._shown[0]) == self._unheld:
            observations = self._shown[0]
        if sys.getrefcount(self._shown[1]) == self._unheld:
            masks = self._shown[1]
        observations = observations if observations is not None else _free(given_observations, self._unheld)
        masks = masks if masks is not None else _free(given_masks, self._unheld)
        if observations is None or masks is None:
            new_observations, new_masks = self._arrays()
            observations = new_observations if observations is None else observations
            masks = new_masks if masks is None else masks
        return observations, masks

    def _advance(self, observations: np.ndarray, masks: np.ndarray) -> None:
        if not self.copy:
            self._spare = self._shown
        else:
            # Those shown until now, unless written again, join those given out before (the four latest of each).
            for given, shown, new in zip(self._given, self._shown, (observations, masks)):
                if shown is not new:
                    given.insert(0, shown)
                    del given[4:]
        self._shown = observations, masks

    def action_masks(self) -> np.ndarray:
        """(n, 4352) bool: the legal actions of every game as it was last shown (all False in a game that is
        over)."""
        return self._shown[1].view(bool).copy()

    def _shown_masks(self) -> np.ndarray:
        """action_masks() without the copy: a read-only bool view of the masks last returned (under copy=True
        never written again while it is held, under copy=False until the step after next)."""
        view = self._shown[1].view(bool)
        view.flags.writeable = False
        return view

    def _check_open(self) -> None:
        if self.closed:
            raise RuntimeError("the environment is closed")

    def close_extras(self, **kwargs: Any) -> None:
        pass
