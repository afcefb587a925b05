"""FogChessEnv: fog-of-war chess as a PettingZoo AEC environment, shaped like PettingZoo's classic chess_v6."""

from __future__ import annotations

from typing import Any

import numpy as np
from gymnasium import spaces
from pettingzoo import AECEnv  # type: ignore[import-untyped]  # PettingZoo ships no type information
from pettingzoo.utils import AgentSelector  # type: ignore[import-untyped]

import kelvarn
import kelvarn_batch

from kelvarn_rl import outcomes
from kelvarn_rl import render as fog_render
from kelvarn_rl.play import RULES, VIEWS

(SQUARES, FEATURES), ACTIONS = kelvarn_batch.INPUT_SHAPE, kelvarn_batch.ACTIONS
DEFAULT_MAX_PLIES = 300

# infos[agent]["outcome"]: an outcome code (kelvarn_rl.outcomes), ONGOING while the game runs, then why it ended;
# OUTCOME_NAMES[code] names it.
ONGOING, KING_CAPTURED, CHECKMATE, STALEMATE = outcomes.ONGOING, outcomes.KING_CAPTURED, outcomes.CHECKMATE, \
    outcomes.STALEMATE
REPETITION, NO_MOVE, FIFTY_MOVES = outcomes.REPETITION, outcomes.NO_MOVE, outcomes.FIFTY_MOVES
ILLEGAL_ACTION, PLY_LIMIT, OUTCOME_NAMES = outcomes.ILLEGAL_ACTION, outcomes.PLY_LIMIT, outcomes.OUTCOME_NAMES

def action_index(action: object) -> int:
    """`action` as an index from 0 to ACTIONS - 1, or ValueError.  Taken: a Python int or a NumPy integer (a scalar or
    a 0-d array, as Discrete.sample gives and Discrete.contains takes).  Refused: a bool (True is no move, and playing
    index 1 for it would hide the caller's mistake), a float even when whole, a Decimal, None, a string, anything
    else."""
    if isinstance(action, (int, np.integer)) and not isinstance(action, bool):
        index = int(action)
    elif isinstance(action, np.ndarray) and action.shape == () and np.issubdtype(action.dtype, np.integer):
        index = int(action)
    else:
        index = -1
    if not 0 <= index < ACTIONS:
        raise ValueError(f"action must be an int from 0 to {ACTIONS - 1} (a Python or NumPy integer, not a bool), "
                         f"got {action!r:.60}")
    return index


class FogChessEnv(AECEnv):  # type: ignore[misc]  # AECEnv is untyped
    """Two agents, player_0 (White) and player_1 (Black), take turns; each sees the board through its own fog.

    Observations: {"observation": INPUT_SHAPE float32, the network input, "action_mask": (ACTIONS,) int8, 1 at the
    action index of each legal move} (kelvarn_batch's shapes).  With view="own" (the default) the input is private: each of its eight frames is the
    agent's own view of that position (GameBatch.observe(view="own")), nothing its opponent saw.  With view="game" it
    is SelfPlayGame.encode(), whose frames alternate between the players: the frame one ply back is the opponent's
    last view of the board, every one of its pieces included, so an agent sees through the fog.

    rules="kelvarn" (the default) plays the specified game: legal moves are those of chess, mate and stalemate end
    it.  rules="dark" plays the standard fog-of-war rules (OpenSpiel's dark_chess): every pseudo-legal move may be
    played, the king may walk into attack, capturing the king wins, and threefold repetition, no move at all and
    100 plies without a pawn move or capture draw.  The agent to move observes the
    current position.  The agent not to move observes what it saw when it was last to move, with an all-zero mask
    (all zeros before its first turn): it is shown nothing of its opponent's move, which the fog hides from it.

    step(index) plays the first legal move with that action index (see action_index for what counts as one).
    infos[agent] is {"outcome": ONGOING} from reset on, and gives the code of why the game ended once it has
    (OUTCOME_NAMES[code] its name: "king captured", "checkmate", ...).  Rewards, once the game is over:
    - a king captured: +1 to the side that captured it, -1 to the other (under the kelvarn rules only a game
      imported through reset(options={"game": ...}) after illegal play can reach one);
    - checkmate (no legal move while in check): +1 to the mating side, -1 to the mated one;
    - stalemate (no legal move, not in check), and the draws of the dark rules (repetition, no move, fifty moves):
      0 to both;
    - an index outside the action mask: -1 to the agent that played it and 0 to the other, both terminated, as
      PettingZoo's chess does with an illegal move;
    - `max_plies` moves played since reset without an end: both truncated with 0 (no adjudication here).

    Once both agents have taken their dead step (step(None)) and left `agents`, observe(agent) still gives what each
    saw last, with an all-zero mask, and step raises RuntimeError until reset().

    render_mode: "ansi" (render() returns the text boards), "human" (the same text printed at reset and after every
    move, with the outcome once the game is over; render() prints it again and returns None) or "rgb_array".
    """

    metadata: dict[str, Any] = {
        "render_modes": ["human", "ansi", "rgb_array"],
        "name": "kelvarn_fogchess_v0",
        "is_parallelizable": False,
        "render_fps": 2,
    }

    def __init__(self, render_mode: str | None = None, max_plies: int = DEFAULT_MAX_PLIES,
                 fen: str | None = None, rules: str = "kelvarn", view: str = "own",
                 max_cycles: int | None = None) -> None:
        """`max_plies`: moves after which the game is truncated (default 300); `fen`: the start position of every
        reset that names none (default the standard start); `rules`: "kelvarn" or "dark"; `view`: "own" or
        "game".  `max_cycles`, PettingZoo's limit of steps for each agent, is refused: here the agents move in
        turn and the limit counts the moves of both."""
        super().__init__()
        if max_cycles is not None:
            raise ValueError(f"max_cycles is not a limit of this environment: its agents move in turn, and the "
                             f"limit counts the moves of both: pass max_plies={2 * max_cycles!r:.20} for "
                             f"{max_cycles!r:.20} moves each")
        if rules not in RULES:
            raise ValueError(f"rules must be one of {RULES}, got {rules!r:.40}")
        if view not in VIEWS:
            raise ValueError(f"view must be one of {VIEWS}, got {view!r:.40}")
        self.rules, self.view = rules, view
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be one of {self.metadata['render_modes']} or None")
        if isinstance(max_plies, bool) or not isinstance(max_plies, int) or max_plies < 1:
            raise ValueError("max_plies must be a positive int")
        self.render_mode = render_mode
        self.max_plies = max_plies
        self.fen = fen
        self.possible_agents = ["player_0", "player_1"]
        self.agents = self.possible_agents[:]
        self.action_spaces = {agent: spaces.Discrete(ACTIONS) for agent in self.possible_agents}
        self.observation_spaces = {
            agent: spaces.Dict({
                "observation": spaces.Box(0.0, 1.0, (SQUARES, FEATURES), np.float32),
                "action_mask": spaces.Box(0, 1, (ACTIONS,), np.int8),
            })
            for agent in self.possible_agents
        }
        self._batch = self._new_batch(fen)
        self._reset_state()

    def _new_batch(self, fen: str | None) -> kelvarn_batch.GameBatch:
        rules: Any = self.rules  # one of RULES, checked when the environment was made
        if fen is not None:
            return kelvarn_batch.GameBatch.from_fens([fen], rules=rules)
        return kelvarn_batch.GameBatch(1, rules=rules)

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Space[Any]:
        return self.action_spaces[agent]

    def _reset_state(self) -> None:
        self.agents = self.possible_agents[:]
        self.rewards = dict.fromkeys(self.agents, 0.0)
        self._cumulative_rewards = dict.fromkeys(self.agents, 0.0)
        self.terminations = dict.fromkeys(self.agents, False)
        self.truncations = dict.fromkeys(self.agents, False)
        self.infos: dict[str, dict[str, Any]] = {agent: {"outcome": ONGOING} for agent in self.agents}
        self._outcome = ONGOING
        self._last_seen = {agent: np.zeros((SQUARES, FEATURES), np.float32) for agent in self.agents}
        self._agent_selector = AgentSelector(self.agents)
        self.agent_selection = self._agent_selector.reset()
        if not bool(self._batch.turn[0]):  # a start with Black to move
            self.agent_selection = self._agent_selector.next()
        self._refresh()

    def reset(self, seed: int | None = None, options: dict[str, Any] | None = None) -> None:
        """Starts a game: from options["fen"] (FEN text), options["game"] (a SelfPlayGame, position and history
        copied as they are) or else the constructor's start; other keys are ignored.  The game has no randomness, so `seed` only seeds
        the action spaces' sampling."""
        options = options or {}
        if "fen" in options and "game" in options:
            raise ValueError('options takes one of "fen" and "game", not both')
        rules: Any = self.rules
        if "fen" in options:
            batch = self._new_batch(options["fen"])
        elif "game" in options:
            if not isinstance(options["game"], kelvarn.SelfPlayGame):
                raise TypeError('options["game"] must be a kelvarn.SelfPlayGame')
            batch = kelvarn_batch.GameBatch.from_games([options["game"]], rules=rules)
        else:
            batch = self._new_batch(self.fen)
        if seed is not None:
            for number, agent in enumerate(self.possible_agents):
                self.action_spaces[agent].seed(seed + number)
        self._batch = batch
        self._reset_state()
        self._settle()
        self._accumulate_rewards()
        if self.render_mode == "human":
            self.render()

    def _refresh(self) -> None:
        """Reads the position once per move: the mover's input and mask are kept until the next move."""
        view: Any = self.view  # one of VIEWS, checked when the environment was made
        self._observation = self._batch.observe(view=view)[0]
        self._mask = self._batch.legal_mask()[0].astype(np.int8)
        self._last_seen[self.agent_selection] = self._observation

    def _moving(self, agent: str) -> bool:
        """Whether `agent` is the one to move in a game still running (an agent that has left `agents` is not)."""
        return (agent == self.agent_selection and agent in self.agents
                and not (self.terminations[agent] or self.truncations[agent]))

    def observe(self, agent: str) -> dict[str, np.ndarray]:
        """The mover sees the position and its legal actions; any other agent, including one removed after the end,
        what it saw when it was last to move, with no legal action.  KeyError for a name that is no agent."""
        if self._moving(agent):
            return {"observation": self._observation.copy(), "action_mask": self._mask.copy()}
        return {"observation": self._last_seen[agent].copy(), "action_mask": np.zeros(ACTIONS, np.int8)}

    def _end(self, outcome: int, white_reward: float, *, truncated: bool = False) -> None:
        for agent in self.agents:
            if truncated:
                self.truncations[agent] = True
            else:
                self.terminations[agent] = True
            # + 0.0: a draw is 0.0 for both agents, never -0.0
            self.rewards[agent] = (white_reward if agent == "player_0" else -white_reward) + 0.0
            self.infos[agent] = {"outcome": outcome}
        self._outcome = outcome

    def _settle(self) -> None:
        """Ends the game if the position reached calls for it, as the batch reads it: its outcome, or the ply
        limit, and White's score (a game stopped at the limit is not adjudicated here)."""
        batch = self._batch
        end = int(batch.ends(self.max_plies)[0])
        if end == PLY_LIMIT:
            self._end(PLY_LIMIT, 0.0, truncated=True)
        elif end != ONGOING:
            self._end(end, 2.0 * float(batch.score(adjudicate="draw")[0]) - 1.0)

    def step(self, action: int | np.integer[Any] | None) -> None:
        """Plays `action` for the agent to move; None is the dead step of an agent whose game is over."""
        if not self.agents:
            raise RuntimeError("the game is over and both agents have left: call reset() to start another")
        agent = self.agent_selection
        if self.terminations[agent] or self.truncations[agent]:
            self._was_dead_step(action)
            return
        index = action_index(action)
        self._cumulative_rewards[agent] = 0.0
        self._clear_rewards()
        if not self._mask[index]:
            self._end(ILLEGAL_ACTION, 0.0)
            self.rewards[agent] = -1.0
            self._accumulate_rewards()
            if self.render_mode == "human":
                self.render()
            return
        status = self._batch.step_index(np.array([index], dtype=np.int64))
        if int(status[0]) != kelvarn_batch.PLAYED:  # cannot happen for an index in the mask
            raise RuntimeError(f"the engine refused action {index}: status {int(status[0])}")
        self.agent_selection = self._agent_selector.next()
        self._refresh()
        self._settle()
        self._accumulate_rewards()
        if self.render_mode == "human":
            self.render()

    def game(self) -> kelvarn.SelfPlayGame:
        """A copy of the game as it stands, as a SelfPlayGame."""
        return self._batch.game(0)

    def render(self) -> str | np.ndarray | None:
        """"ansi": the two text boards of kelvarn_rl.render.ansi; "human": the same boards printed, with a last line
        "game over: <outcome>" once the game is over, and None returned; "rgb_array": the fog picture as (H, W, 3)
        uint8.  All show the position from the side to move, through its fog beside the whole board."""
        if self.render_mode is None:
            return None
        white = bool(self._batch.turn[0])
        board = self._batch.game(0).board
        if self.render_mode == "rgb_array":
            return fog_render.rgb(self._observation, board, white)
        text = fog_render.ansi(self._observation, board, white)
        if self.render_mode == "ansi":
            return text
        print(text if self._outcome == ONGOING else f"{text}\ngame over: {OUTCOME_NAMES[self._outcome]}", flush=True)
        return None

    def close(self) -> None:
        pass
