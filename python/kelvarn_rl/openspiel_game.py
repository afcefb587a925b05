"""Fog-of-war chess as an OpenSpiel game, on the batch face: `python_kelvarn` (the kelvarn rules) and
`python_kelvarn_dark` (the standard fog-of-war rules of OpenSpiel's dark_chess), registered with pyspiel when this
module is imported.

    import pyspiel, kelvarn_rl.openspiel_game
    game = pyspiel.load_game("python_kelvarn_dark", {"max_plies": 200})
    state = game.new_initial_state()

A state is one game (a `GameBatch` of one).  Its actions are the 4352 action indices; `legal_actions()` the
indices of the legal moves (ascending), `apply_action(index)` the first legal move with that index.  The game ends
as the batch says (a king captured, mate, stalemate, and under the dark rules repetition, no move at all, fifty
moves); `max_plies` plies (default 300) end it drawn.  `returns()`: +1 / -1 to the winner and loser, 0 for a draw.

What a player observes is the batch's private view: `observation_tensor(player)` is the (64, 106) input of
`GameBatch.observe(view="own")` while the player is to move, and what it was last shown while it is not (zeros
before its first turn).  `information_state_string(player)` lists, for each of the player's turns, what it was
shown (the newest frame as a board of symbols, its castling columns, under the kelvarn rules the legal indices,
which show checks and pins) and the index it chose.  `resample_from_infostate(player, sampler)` draws a position
the game can stand in for that player from a `kelvarn_batch.Belief` fed with the moves played so far.
"""

from __future__ import annotations

import copy
from collections.abc import Callable
from typing import Any

import numpy as np
import pyspiel  # type: ignore[import-not-found,unused-ignore]

import kelvarn_batch

from kelvarn_rl.play import Rules

DEFAULT_MAX_PLIES = 300
BELIEF_CAPACITY = 10_000
GAMES = {"python_kelvarn": "kelvarn", "python_kelvarn_dark": "dark"}

_LAYOUT = kelvarn_batch.LAYOUT
# One symbol per square of a frame: the viewer's pieces, the other side's where seen, an empty seen square, unseen.
_OWN, _OTHER = "PNBRQK", "pnbrqk"


def _board_text(observation: np.ndarray) -> str:
    """The newest frame of one input as 64 symbols (rows as the viewer sees them) and its castling columns."""
    frame = observation[:, _LAYOUT.newest_frame:_LAYOUT.newest_frame + _LAYOUT.planes] > 0.5
    symbols = np.full(len(frame), ".", dtype="<U1")
    for planes, letters in ((_LAYOUT.own_pieces, _OWN), (_LAYOUT.opponent_pieces, _OTHER)):
        for plane, letter in zip(planes, letters):
            symbols[frame[:, plane]] = letter
    symbols[frame[:, _LAYOUT.unseen_plane]] = "?"
    castling = observation[list(_LAYOUT.castling_rows), _LAYOUT.castling_columns.start] > 0.5
    return "".join(symbols) + " " + "".join("kq"[i] if right else "-" for i, right in enumerate(castling))


def _game_type(name: str, rules: str) -> Any:
    return pyspiel.GameType(
        short_name=name,
        long_name=f"Python kelvarn fog-of-war chess ({rules} rules)",
        dynamics=pyspiel.GameType.Dynamics.SEQUENTIAL,
        chance_mode=pyspiel.GameType.ChanceMode.DETERMINISTIC,
        information=pyspiel.GameType.Information.IMPERFECT_INFORMATION,
        utility=pyspiel.GameType.Utility.ZERO_SUM,
        reward_model=pyspiel.GameType.RewardModel.TERMINAL,
        max_num_players=2,
        min_num_players=2,
        provides_information_state_string=True,
        provides_information_state_tensor=False,
        provides_observation_string=True,
        provides_observation_tensor=True,
        parameter_specification={"max_plies": DEFAULT_MAX_PLIES, "belief_capacity": BELIEF_CAPACITY})


class KelvarnGame(pyspiel.Game):  # type: ignore[misc]  # pyspiel is untyped
    """The game; `params`: max_plies (the plies after which a game is drawn), belief_capacity (the positions a
    Belief holds exactly when a state is resampled)."""

    rules: Rules = "kelvarn"
    name = "python_kelvarn"

    def __init__(self, params: dict[str, Any] | None = None) -> None:
        params = {"max_plies": DEFAULT_MAX_PLIES, "belief_capacity": BELIEF_CAPACITY, **(params or {})}
        self.max_plies, self.belief_capacity = int(params["max_plies"]), int(params["belief_capacity"])
        if self.max_plies < 1 or self.belief_capacity < 1:
            raise ValueError("max_plies and belief_capacity must be at least 1")
        info = pyspiel.GameInfo(num_distinct_actions=kelvarn_batch.ACTIONS, max_chance_outcomes=0, num_players=2,
                                min_utility=-1.0, max_utility=1.0, utility_sum=0.0, max_game_length=self.max_plies)
        super().__init__(_game_type(self.name, self.rules), info, params)

    def new_initial_state(self) -> KelvarnState:
        return KelvarnState(self)

    def make_py_observer(self, iig_obs_type: Any = None, params: Any = None) -> KelvarnObserver:
        if params:
            raise ValueError(f"observation parameters are not supported; passed {params}")
        perfect_recall = iig_obs_type is not None and iig_obs_type.perfect_recall
        return KelvarnObserver(perfect_recall)


class KelvarnDarkGame(KelvarnGame):
    rules: Rules = "dark"
    name = "python_kelvarn_dark"


class KelvarnState(pyspiel.State):  # type: ignore[misc]
    """One game; see the module's docstring."""

    def __init__(self, game: KelvarnGame, batch: kelvarn_batch.GameBatch | None = None) -> None:
        super().__init__(game)
        self._rules: Rules = game.rules
        self._max_plies, self._capacity = game.max_plies, game.belief_capacity
        self._batch = batch if batch is not None else kelvarn_batch.GameBatch(1, rules=self._rules)
        self._codes: list[int] | None = []  # the move codes played, for a belief; None once resampled
        self._plies = 0
        self._shown = [np.zeros(kelvarn_batch.INPUT_SHAPE, np.float32) for _ in range(2)]
        self._turns: list[list[str]] = [[], []]  # each player's information state, a line a turn
        self._refresh()

    def _refresh(self) -> None:
        """Reads the position once a ply: what the player to move is shown, and the game's end."""
        batch = self._batch
        end = int(batch.ends(self._max_plies - self._plies + int(batch.plies[0]))[0])
        self._over = end != kelvarn_batch.ONGOING
        self._mask = batch.legal_mask()[0]
        if not self._over:
            player = self._player()
            self._shown[player] = batch.observe(view="own")[0]
            legal = "" if self._rules == "dark" else " " + ",".join(map(str, np.flatnonzero(self._mask)))
            self._turns[player].append(_board_text(self._shown[player]) + legal)

    def _player(self) -> int:
        return 0 if bool(self._batch.turn[0]) else 1

    def current_player(self) -> int:
        return int(pyspiel.PlayerId.TERMINAL) if self._over else self._player()

    def _legal_actions(self, player: int) -> list[int]:
        return [int(index) for index in np.flatnonzero(self._mask)] if player == self._player() else []

    def _apply_action(self, action: int) -> None:
        player = self._player()
        if self._codes is not None:
            codes, counts = self._batch.legal_moves()
            indices = self._batch.action_indices(codes[:1, :counts[0]])[0]
            self._codes.append(int(codes[0, int(np.flatnonzero(indices == action)[0])]))
        status = self._batch.step_index(np.array([action], np.int64))
        if int(status[0]) != kelvarn_batch.PLAYED:
            raise ValueError(f"action {action} is not legal here")
        self._turns[player][-1] += f" -> {action}"
        self._plies += 1
        self._refresh()

    def _action_to_string(self, player: int, action: int) -> str:
        if action == kelvarn_batch.NULL_ACTION or not self._mask[action] or player != self._player():
            return f"index {action}"
        codes, counts = self._batch.legal_moves()
        indices = self._batch.action_indices(codes[:1, :counts[0]])[0]
        return kelvarn_batch.code_to_uci(int(codes[0, int(np.flatnonzero(indices == action)[0])]))

    def is_terminal(self) -> bool:
        return self._over

    def returns(self) -> list[float]:
        if not self._over:
            return [0.0, 0.0]
        white = 2.0 * float(self._batch.score(adjudicate="draw")[0]) - 1.0
        return [white + 0.0, -white + 0.0]

    def observed(self, player: int) -> np.ndarray:
        """What `player` is shown now: the private view while it is to move, else what it was shown last."""
        return self._shown[player]

    def information_lines(self, player: int) -> list[str]:
        return self._turns[player]

    def resample_from_infostate(self, player: int, probability_sampler: Callable[[], float]) -> KelvarnState:
        """A state the game may be in given `player`'s information: a position drawn from its belief (fed with the
        moves so far), with `player`'s own information state kept.  Of the other player nothing is known: its
        information state starts empty.  A resampled state cannot be resampled again."""
        if self._codes is None:
            raise ValueError("this state was itself resampled and has no history to resample from")
        replay = kelvarn_batch.GameBatch(1, rules=self._rules)
        belief = kelvarn_batch.Belief(replay, 0, "white" if player == 0 else "black", capacity=self._capacity)
        for code in self._codes:
            replay.step([code])
            belief.update(replay, 0)
        seed = int(probability_sampler() * 2**31)
        state = KelvarnState(self.get_game(), belief.sample_batch(1, seed=seed))
        state._codes, state._plies = None, self._plies
        # The player's information and what it is shown are its own, the same in every position it cannot tell
        # apart (its newest view, its castling rights and its legal moves agree with the belief's positions).
        state._turns = [list(self._turns[0]) if player == 0 else [], list(self._turns[1]) if player == 1 else []]
        state._shown[player] = self._shown[player].copy()
        return state

    def __str__(self) -> str:
        board = self._batch.game(0).board  # 8 x 8 piece codes, rank 8 first
        rows = ["".join(".PNBRQKpnbrqk"[code if code >= 0 else 6 - code] for code in row) for row in board]
        return "/".join(rows) + (" w" if bool(self._batch.turn[0]) else " b") + f" ply {self._plies}"

    def __deepcopy__(self, memo: dict[int, Any]) -> KelvarnState:
        clone = KelvarnState.__new__(KelvarnState)
        pyspiel.State.__init__(clone, self.get_game())
        for key, value in self.__dict__.items():
            setattr(clone, key, copy.deepcopy(value, memo))
        return clone


class KelvarnObserver:
    """OpenSpiel's PyObserver: the private view as the observation tensor (`dict["observation"]`, (64, 106)), and
    with perfect recall the information state string."""

    def __init__(self, perfect_recall: bool) -> None:
        self.perfect_recall = perfect_recall
        self.tensor = np.zeros(int(np.prod(kelvarn_batch.INPUT_SHAPE)), np.float32)
        self.dict = {"observation": self.tensor.reshape(kelvarn_batch.INPUT_SHAPE)}

    def set_from(self, state: KelvarnState, player: int) -> None:
        self.dict["observation"][...] = state.observed(player)

    def string_from(self, state: KelvarnState, player: int) -> str:
        lines = state.information_lines(player)
        if self.perfect_recall:
            return f"p{player}\n" + "\n".join(lines)
        return f"p{player} " + (lines[-1] if lines else "")


pyspiel.register_game(_game_type("python_kelvarn", "kelvarn"), KelvarnGame)
pyspiel.register_game(_game_type("python_kelvarn_dark", "dark"), KelvarnDarkGame)
