"""A search agent that acts on what its player knows and plays for the result: determinised Monte Carlo tree search
over positions it weighs by how likely the opponent was to reach them.

For each game it plays, the agent keeps a `kelvarn_batch.Belief`, the positions the game can stand in given the
player's own observations, fed with nothing but what the arena gives the player when it is to move (its private
observation and legal mask, `Belief.observe`), and beside it a few weighted positions, its particles: each turn
they are carried through its own move and every move the opponent could have made, the children that show the
player exactly what it was shown are kept, and each is weighted by the network's policy for the opponent there (a
model of the opponent's moves, as particle filters of reconnaissance-chess bots have it), with fresh positions
drawn from the belief mixed in, so that the particles never lose what the belief holds.  The belief is the support,
the particles the weights.

To choose a move the agent first plays each of its legal moves in every particle, and in a few positions drawn from
the belief alike (so that what the weighting left out still counts): a move that lets the opponent take its king in
a good share of either (a threat that many held positions share) is not played while another is, nor, while it is
ahead, one that draws (a stalemate, or under the kelvarn rules a king boxed in with a move or two besides) in as
many, and well ahead in a fifth as many; a move that mates or takes the king in every one is played at once.  Then it draws `determinizations` positions from the particles by weight and grows a
tree of PUCT search (the AlphaZero rule) on each, as if that position were the truth.  The trees value what the
rules and the arena score: a king taken or a mate is won or lost, a stalemate and the dark rules' draws are draws,
and a game reaching the ply limit it was told of is scored as the arena scores it (by material, or drawn).  Under
the dark rules a position the player has seen twice at its turn (its own view of it, as its observation shows it)
is a draw by repetition the third time, so a repetition it would not choose is one it does not walk into; under the
kelvarn rules, which draw no game so, a position seen the third time is valued as a draw all the same, since going
round in circles comes no nearer a result.  Any other
position is worth what the network says it is still to win plus the material on the whole board (the network's
value counts only material still to be won), squashed below a win so that, ahead, a line that ends the game beats
one that keeps the material; the nearer the ply limit, the nearer that value is to what the limit would give.
Under the kelvarn rules, a side well ahead also counts how far the other king is driven to the edge and how near
its own king is to it and how few squares that king can reach unseen (the mop-up rule of chess engines): where the
other king stands is the position's, so over the trees the agent hunts the king where the weighted positions put
it.  Under the dark rules a root move costs a little for each line and knight's square it leaves open from the
player's king to squares it does not see, weighted over the particles: a king is taken by what it cannot see.  The trees of every game the agent is to
move in grow in step, one leaf a tree a round, and all leaves of a round go through the network in one call.  The
move played is the one with the most visits over the game's trees, each tree counted as often as its position was
drawn.

Budget: `simulations` rounds a move (each one leaf in each of the game's trees), or `milliseconds` a move of wall
clock time (the rounds stop once the moves being chosen together have used their budgets); only the first gives the
same moves for a seed on every machine.

After each `act` the agent holds, in `last_policy`, the share of the visits each legal move got at the root of
each game it chose in (over all its trees), the training target of search-guided self-play (kelvarn_rl.train); a
move chosen without a search (a king taken at once, a sure mate, the one legal move) is all of its row.  Two
options of self-play practice, both off by default: Dirichlet noise mixed into the root's prior, so that a move the
network rates low still gets visits, and a temperature for the player's first moves, which then draws its move in
proportion to the visits instead of taking the most visited.

Strategy fusion is the price of determinisation: on each sampled position the tree lets both sides play as if they
saw the whole board, so the agent is wary of threats its opponent cannot see.  The belief and the particles assume
the opponent plays moves its rules list.

Needs torch.
"""

from __future__ import annotations

import math
import time
from collections import Counter
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
import torch
from torch import nn

import kelvarn_batch

from kelvarn_rl.play import Adjudicate, Rules

_LAYOUT = kelvarn_batch.LAYOUT
# The newest frame (the position as the side to move sees it now) and the one before (the position one ply back),
# and where the side to move's castling rights stand: what a player's turn shows of its last two plies.
_NEWEST = slice(_LAYOUT.newest_frame, _LAYOUT.newest_frame + _LAYOUT.planes)
_LAST_TWO = slice(_LAYOUT.newest_frame - _LAYOUT.planes, _LAYOUT.newest_frame + _LAYOUT.planes)
_CASTLING_ROWS = list(_LAYOUT.castling_rows)
_CASTLING = _LAYOUT.castling_columns.start
# Squares are numbered a1 = 0 .. h8 = 63, eight to a rank (the batch's move codes and king_squares).
_FILE, _RANK = np.divmod(np.arange(_LAYOUT.rows), 8)[::-1]
# How far each square is from the centre, in king steps (0 on d4 .. e5, 3 on the edge), over 3.
_EDGE = (np.maximum(np.abs(_FILE - 3.5), np.abs(_RANK - 3.5)) - 0.5) / 3.0

# What a position that has not ended is worth at most: for its material and the network's value, and with the
# mop-up terms (hunt) besides, below a win or a loss, which are worth 1.
_CAP = 0.6
_MOST = 0.95
_HORIZON = 60       # plies before the limit from which a position's value moves towards what the limit gives
_MOP_UP_MARGIN = 5  # material ahead on the whole board from which the mop-up terms count (a rook)
_UNTRIED = 0.05      # how much worse than its position a move not tried yet is taken to be
_CLOSE = 0.03        # root moves whose values differ by less are told apart by their visits
_AHEAD = 0.3         # what a position is worth from which the player is well ahead
_SUPPORT = 64        # positions drawn from the belief for the scan besides the particles
_FEW_MOVES = 2       # moves of a side whose king cannot move that may not be there (see _results)
_EXPOSED = 0.01      # what each line or knight's square open to the player's king costs it (dark rules)
_TAKEN = 0.5         # the share of a pawn's `material` value that each pawn's worth left to be taken costs (dark rules)
# What a draw costs the player by default.  Under the dark rules an opponent that shuffles draws by repetition
# unless the player plays on, and its material counts for less there (a king is taken by what it cannot see): at
# 0.2 two thirds of the games against the deterministic greedy capturer were drawn so, at 0.6 a quarter, at 0.8 a
# seventh, each at about the same score, the draws turned into wins and losses.  Under the kelvarn rules more
# contempt gains nothing against the network (its draws are the ply limit's).
_CONTEMPT: dict[str, float] = {"kelvarn": 0.2, "dark": 0.6}
_UNLIMITED = 1 << 40


@dataclass(frozen=True)
class SearchConfig:
    """How the agent searches.

    simulations: rounds a move, each adding one leaf to each tree (ignored when `milliseconds` is set).
    milliseconds: wall-clock budget a move instead, or None.  determinizations: positions drawn from the particles
    for each move, one tree each (a position drawn twice is one tree counted twice).  exploration: PUCT's constant.
    capacity: the belief's exact capacity (its update costs about 2 us per held position and ply, so this bounds the
    time a belief takes).  material: the value of a pawn on the whole board, added to the network's value, which
    (as it was trained, kelvarn_rl.selfplay.Trajectories.returns) counts only material still to be won: 0.1, its
    training's scale; for a network whose value is the game's result (which the ply limit already judges by
    material), 0 counts material once.  particles: the weighted positions kept (0: the trees' positions drawn from the belief alone,
    each alike).  threat: the weighted share of the particles in which a move loses at once (lets the opponent take
    the king) or, ahead, draws at once, from which the move is not played while another is not so.  hunt: what the
    mop-up terms are worth at most under the kelvarn rules (the other king on the edge, the kings side by side).
    contempt: what a draw costs the player (and gives its opponent) in the trees, as chess engines have it: level, it
    plays on rather than draw; behind, a draw is still better than the loss it expects (None: 0.2 under the kelvarn
    rules, 0.6 under the dark rules, _CONTEMPT).
    noise: the concentration (alpha) of the Dirichlet noise mixed into each root's prior, or 0 for none;
    noise_fraction: its share of the mixed prior.  temperature_moves: the player's first moves of a game drawn in
    proportion to visits ** (1 / temperature), the most visited taken after them (0: always).
    """

    simulations: int = 48
    milliseconds: float | None = None
    determinizations: int = 8
    exploration: float = 1.5
    capacity: int = 4_000
    material: float = 0.1
    noise: float = 0.0
    noise_fraction: float = 0.25
    temperature_moves: int = 0
    temperature: float = 1.0
    particles: int = 32
    threat: float = 0.25
    hunt: float = 0.3
    contempt: float | None = None
    network_value: float = 1.0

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
        if self.particles < 0 or not 0 < self.threat <= 1 or not 0 <= self.hunt <= _MOST - _CAP:
            raise ValueError(f"particles must be at least 0, threat above 0 and at most 1, hunt from 0 to "
                             f"{_MOST - _CAP:g}")
        if self.contempt is not None and not 0 <= self.contempt < 1:
            raise ValueError("contempt must be from 0 to below 1")


_OPTIONS = {"sims": "simulations", "ms": "milliseconds", "dets": "determinizations", "c": "exploration",
            "capacity": "capacity", "material": "material", "noise": "noise", "mix": "noise_fraction",
            "tmoves": "temperature_moves", "temp": "temperature", "particles": "particles", "threat": "threat",
            "hunt": "hunt", "contempt": "contempt", "value": "network_value"}
_REAL = ("milliseconds", "exploration", "material", "noise", "noise_fraction", "temperature", "threat", "hunt",
         "contempt", "network_value")


def parse_options(text: str) -> SearchConfig:
    """A SearchConfig from `sims=48,ms=100,dets=8,c=1.5,capacity=4000,material=0.1,noise=0.3,mix=0.25,tmoves=8,
    temp=1,particles=32,threat=0.25,hunt=0.3,contempt=0.6,value=1` (any of them, in any order; contempt's default depends on the rules)."""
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


class _Node:
    """A position of one tree: its side to move's moves (action indices), their priors, visits and mean values (for
    that side), and the node each leads to (-1 while not expanded).  A node that ends the game has no moves and its
    exact value.  `key` is the player's view of the position (dark rules: _keys)."""

    __slots__ = ("moves", "prior", "visits", "q", "children", "terminal", "key", "bonus")

    def __init__(self, moves: np.ndarray, prior: np.ndarray, terminal: float | None = None,
                 key: int | None = None, value: float = 0.0) -> None:
        self.moves, self.prior, self.terminal, self.key = moves, prior, terminal, key
        self.bonus: np.ndarray | None = None  # at a root under the dark rules, less for a king left open
        self.visits = np.zeros(len(moves))
        # A move not tried yet is taken to be a little worse than the position is worth (first-play urgency): so
        # a side ahead does not try every move once before looking deeper, nor a side behind prefer untried ones.
        self.q = np.full(len(moves), value - _UNTRIED)
        self.children = [-1] * len(moves)


_EMPTY = np.zeros(0, np.int64)


@dataclass
class _Tree:
    """The nodes of one tree, the root first, the row of its position in its game's batch of positions, and how
    often that position was drawn."""

    nodes: list[_Node]
    row: int
    weight: float


@dataclass
class _Search:
    """One game's search this turn: its row in the call, its root moves, its positions (one a tree) and trees, the
    plies left before the limit at the root, the player's colour and how often it has seen each view."""

    number: int
    moves: np.ndarray
    roots: kelvarn_batch.GameBatch
    trees: list[_Tree]
    plies_left: int
    white: bool
    seen: Counter[int]


@dataclass
class SearchStats:
    """What the agent has done: moves chosen, rounds and leaves evaluated, wall time (the beliefs' and the
    particles' share of it apart), the moves for which it had no position to search (which it never should), the
    turns at which no particle was left to carry on and all were drawn from the belief again, the moves it did not
    play for a threat the particles shared or a draw while ahead, and the moves played at once for a sure win."""

    moves: int = 0
    rounds: int = 0
    leaves: int = 0
    seconds: float = 0.0
    belief_seconds: float = 0.0
    particle_seconds: float = 0.0
    fallbacks: int = 0
    narrowed: int = 0  # moves searched over positions that do not offer all of the player's moves
    particle_refills: int = 0
    vetoed: int = 0
    sure_wins: int = 0


@dataclass
class _Game:
    """What the agent keeps of one game: its belief, its particles (the positions with it to move, or after its
    move with the opponent to move, and their weights), how often it has seen each view of the game's positions
    (dark rules: _keys), the moves it has made and the plies the game had left when it started."""

    belief: kelvarn_batch.Belief
    white: bool
    particles: kelvarn_batch.GameBatch | None
    weights: np.ndarray
    seen: Counter[int]
    moves: int = 0
    plies: int = _UNLIMITED


def _softmax(logits: np.ndarray) -> np.ndarray:
    shifted = np.exp(logits - logits.max())
    return np.asarray(shifted / shifted.sum())


# The player's view of a position with its opponent to move keyed apart from the same view with it to move.
_OPPONENT_TO_MOVE = np.uint64(0x9E3779B97F4A7C15)


def _keys(batch: kelvarn_batch.GameBatch, white: bool) -> np.ndarray:
    """What the player sees of each position of `batch` (GameBatch.view_keys), apart by who is to move: the
    repetition rule's position decides it, and positions the player cannot tell apart share it."""
    return np.asarray(batch.view_keys(white) ^ np.where(batch.turn == white, np.uint64(0), _OPPONENT_TO_MOVE))


def _systematic(weights: np.ndarray, draws: int, u: float) -> np.ndarray:
    """How often each row is drawn by systematic resampling of `draws` from `weights` (summing to 1), offset u."""
    points = (u + np.arange(draws)) / draws
    edges = np.cumsum(weights)
    edges[-1] = 1.0
    return np.bincount(np.searchsorted(edges, points, side="right"), minlength=len(weights))


def _most_visited_of_the_best(trees: list[_Tree], visits: np.ndarray, bonus: np.ndarray | None) -> int:
    """The root move to play: the most visited of those whose mean value over the trees is within _CLOSE of the
    best's among the well-visited ones.  With few rounds a move the network likes keeps its visits even once its
    value is known to be worse (a draw by repetition, say), so visits alone would play it."""
    totals = np.sum([tree.weight * tree.nodes[0].visits * tree.nodes[0].q for tree in trees], axis=0)
    mean = np.divide(totals, visits, out=np.full(len(visits), -np.inf), where=visits > 0)
    if bonus is not None:
        mean = mean + bonus
    well_visited = visits >= 0.25 * visits.max()
    best = mean[well_visited].max()
    return int(np.argmax(np.where(well_visited & (mean >= best - _CLOSE), visits, -1.0)))


class SearchAgent:
    """An arena agent (kelvarn_rl.agents.Agent, kelvarn_rl.play.Limited) that searches its belief with `net` as
    prior and value: any module that maps a float32 batch (B, 64, 106) to policy logits (B, 4352) and values (B,)
    for the side to move, as kelvarn_rl.model's networks do."""

    def __init__(self, net: nn.Module, rules: Rules, config: SearchConfig | None = None, seed: int = 0) -> None:
        self.net, self.rules, self.config = net, rules, config or SearchConfig()
        self.contempt = _CONTEMPT[rules] if self.config.contempt is None else self.config.contempt
        self.random = np.random.default_rng(seed)
        self.games: list[_Game] = []
        self.adjudicate: Adjudicate = "material"
        self.last_policy = np.zeros((0, kelvarn_batch.ACTIONS), np.float32)
        self.stats = SearchStats()

    @property
    def beliefs(self) -> list[kelvarn_batch.Belief]:
        """Each game's belief (what a harness that knows the game compares with it)."""
        return [game.belief for game in self.games]

    def _seed(self) -> int:
        return int(self.random.integers(0, 2**62))

    def reset(self, white: np.ndarray) -> None:
        self.games = []
        for w in np.asarray(white, dtype=bool):
            belief = kelvarn_batch.Belief.from_fen(player="white" if w else "black", rules=self.rules,
                                                   capacity=self.config.capacity, seed=self._seed())
            # The start is known: as Black the agent's first particles are White's replies to it.
            start = kelvarn_batch.GameBatch(1, rules=self.rules) if self.config.particles else None
            self.games.append(_Game(belief, bool(w), start, np.ones(1), Counter()))

    def limit(self, plies: np.ndarray, adjudicate: Adjudicate) -> None:
        """The plies each game has left and how a game that lasts them is scored (kelvarn_rl.play.Limited)."""
        self.adjudicate = adjudicate
        for game, left in zip(self.games, np.asarray(plies, dtype=np.int64)):
            game.plies = int(left)

    def _evaluate(self, observations: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        with torch.inference_mode():
            logits, value = self.net(torch.from_numpy(observations).float())
        return logits.numpy(), value.clamp(-1.0, 1.0).numpy().astype(np.float64)

    # ---- Values ----------------------------------------------------------------------------------------------

    @staticmethod
    def _balance(batch: kelvarn_batch.GameBatch) -> np.ndarray:
        """Per game, the side to move's material less the other side's, on the whole board."""
        material = batch.material.astype(np.float64)
        return np.asarray((material[:, 0] - material[:, 1]) * np.where(batch.turn, 1.0, -1.0))

    def _draw(self, turn: np.ndarray, white: bool) -> np.ndarray:
        """A draw's value for the side to move: the contempt against the player, for its opponent."""
        return np.where(turn == white, -self.contempt, self.contempt)

    def _ends(self, batch: kelvarn_batch.GameBatch, plies_left: np.ndarray,
              white: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Per game of `batch`, whether it has ended as the rules or the ply limit end it, its result then for the
        side to move (1 won, 0 drawn, -1 lost; at the limit as the arena scores it) and its value (a draw's as
        _draw says), the player playing White when `white`."""
        turn = batch.turn
        side = np.where(turn, 1.0, -1.0)
        decided = (2.0 * batch.score(adjudicate="draw").astype(np.float64) - 1.0) * side
        at_limit = (2.0 * batch.score(adjudicate=self.adjudicate).astype(np.float64) - 1.0) * side
        over = batch.outcome != kelvarn_batch.ONGOING
        stopped = ~over & (plies_left <= 0)
        result = np.where(over, decided, at_limit)
        ended = over | stopped
        if self.rules == "dark":
            # A side that can take the king wins at once: such a position is a won end, not a guess.
            takes = batch.can_take_king & ~ended
            result = np.where(takes, 1.0, result)
            ended |= takes
        return ended, result, np.where(result == 0, self._draw(turn, white), result)

    def _values(self, batch: kelvarn_batch.GameBatch, network: np.ndarray, plies_left: np.ndarray,
                white: bool) -> np.ndarray:
        """What each position of `batch` that has not ended is worth to its side to move: the network's value and
        the material on the whole board, squashed below a win, the mop-up terms under the kelvarn rules, all moved
        towards what the ply limit gives as it comes near."""
        material = batch.material.astype(np.float64)
        side = np.where(batch.turn, 1.0, -1.0)
        balance = (material[:, 0] - material[:, 1]) * side
        value = _CAP * np.tanh(self.config.network_value * network + self.config.material * balance)
        if self.rules == "kelvarn" and self.config.hunt > 0:
            value += self._mop_up(batch, balance)
        limit_value = np.sign(balance) if self.adjudicate == "material" else np.zeros(len(balance))
        limit_value = np.where(limit_value == 0, self._draw(batch.turn, white), limit_value)
        share = np.clip(plies_left / _HORIZON, 0.0, 1.0)
        return np.asarray(limit_value + (value - limit_value) * share)

    def _mop_up(self, batch: kelvarn_batch.GameBatch, balance: np.ndarray) -> np.ndarray:
        """For the side to move, + (ahead) or - (behind) `hunt` times how far the side at least a rook ahead has
        got with the other king: whether it sees it, how few squares that king can reach without stepping onto one
        the stronger side sees, how far towards the edge it stands and how near the stronger king is to it (the
        mop-up terms of chess engines, with fog: a king to be driven must first be found)."""
        kings = batch.king_squares.astype(np.int64)
        turn = batch.turn
        mine = np.where(turn, kings[:, 0], kings[:, 1])
        theirs = np.where(turn, kings[:, 1], kings[:, 0])
        ahead = balance >= _MOP_UP_MARGIN
        behind = balance <= -_MOP_UP_MARGIN
        present = (mine >= 0) & (theirs >= 0) & (ahead | behind)
        if not present.any():
            return np.zeros(len(balance))
        weak = np.where(ahead, theirs, mine).clip(0)
        strong = np.where(ahead, mine, theirs).clip(0)
        # The squares the stronger side sees: the side to move's when it is ahead, else its opponent's.  Under the
        # kelvarn rules they are those its pieces stand on or reach, which the weaker king cannot step onto.
        stronger_white = turn == ahead
        seen = np.where(stronger_white, batch.seen_squares(True), batch.seen_squares(False))
        king = np.left_shift(np.uint64(1), weak.astype(np.uint64))
        found = (seen & king) != 0
        # Where the weaker king can go without stepping onto a square the stronger side sees.
        box = np.where(stronger_white, batch.king_room(False), batch.king_room(True))
        distance = np.maximum(np.abs(_FILE[weak] - _FILE[strong]), np.abs(_RANK[weak] - _RANK[strong]))
        progress = (0.3 * found + 0.3 * (1 - (np.bitwise_count(box) - 1) / 63) + 0.2 * _EDGE[weak]
                    + 0.2 * (7 - distance) / 6)
        sign = np.where(ahead, 1.0, -1.0)
        return np.asarray(np.where(present, sign * self.config.hunt * progress, 0.0))

    # ---- Particles -------------------------------------------------------------------------------------------

    def _follow(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> None:
        """Carries each game's particles through the opponent's reply: every move its rules list, weighted by the
        network's policy for it, the children that show the player what its turn shows it kept; then fresh
        positions from the belief mixed in, and all of them drawn from the belief when no child is left."""
        c = self.config
        if not c.particles:
            return
        # Particles with the opponent to move: those the agent's last move left, or as Black the start.
        pending = []
        for number, g in enumerate(games):
            game = self.games[int(g)]
            if game.particles is not None and bool(game.particles.turn[0]) != game.white:
                pending.append((number, game, game.particles))
        if pending:
            views = [before.observe(np.empty((len(before), *kelvarn_batch.INPUT_SHAPE), np.uint8), view="own")
                     for _number, _game, before in pending]
            logits, _values = self._evaluate(np.concatenate(views))
        offset = 0
        for number, game, before in pending:
            rows = len(before)
            policy = logits[offset:offset + rows]
            offset += rows
            codes, counts = before.legal_moves()
            if counts.sum() == 0:
                game.particles = None
                continue
            indices = before.action_indices(codes)
            children = before.repeat(counts)
            parent = np.repeat(np.arange(rows), counts)
            flat_codes = np.concatenate([codes[r, :counts[r]] for r in range(rows)])
            flat_indices = np.concatenate([indices[r, :counts[r]] for r in range(rows)])
            children.step(flat_codes)
            seen = children.observe(np.empty((len(children), *kelvarn_batch.INPUT_SHAPE), np.uint8), view="own")
            mine = observations[number]
            alike = (seen[:, :, _LAST_TWO] == mine[:, _LAST_TWO]).all(axis=(1, 2))
            alike &= (seen[:, _CASTLING_ROWS, _CASTLING] == mine[_CASTLING_ROWS, _CASTLING]).all(axis=1)
            alike &= children.outcome == kelvarn_batch.ONGOING
            if self.rules == "kelvarn" and alike.any():
                # Under these rules the moves offered show checks and pins too.
                candidates = np.flatnonzero(alike)
                offered = children.repeat(alike.astype(np.int64)).legal_mask()
                alike[candidates] = (offered == masks[number]).all(axis=1)
            kept = np.flatnonzero(alike)
            if not len(kept):
                game.particles = None
                continue
            # The opponent's move, as the network would have chosen it, mixed with a uniform choice: a model that
            # is sure of a move it did not make must not drop the positions where it made another.
            log_policy = np.empty(len(children))
            ends = np.cumsum(counts)
            for r in np.flatnonzero(counts):
                moves = slice(int(ends[r] - counts[r]), int(ends[r]))
                probabilities = _softmax(policy[r, flat_indices[moves]].astype(np.float64))
                log_policy[moves] = np.log(0.8 * probabilities + 0.2 / counts[r])
            weight = np.log(game.weights[parent[kept]]) + log_policy[kept]
            weight = np.exp(weight - weight.max())
            weight /= weight.sum()
            draws = np.ones(len(kept), np.int64)
            if len(kept) > c.particles:
                draws = _systematic(weight, c.particles, float(self.random.random()))
                weight = draws / c.particles
                weight, kept = weight[draws > 0], kept[draws > 0]
            chosen = np.zeros(len(children), np.int64)
            chosen[kept] = 1
            game.particles, game.weights = children.repeat(chosen), weight

    def _particles(self, game: _Game,
                   mask: np.ndarray) -> tuple[kelvarn_batch.GameBatch, np.ndarray, np.ndarray] | None:
        """The positions to search and their weights: the particles with fresh positions from the belief mixed in
        (a quarter of the weight), or positions from the belief alone, alike, when no particle is left; only those
        that offer the moves the player is offered (or, where none does, those that miss the fewest); and the
        player's moves that every one of them offers.  None when there are none."""
        c = self.config
        belief = game.belief
        parts, weights = [], []
        if game.particles is not None:
            parts.append(game.particles)
            weights.append(game.weights)
        elif c.particles:
            self.stats.particle_refills += 1
        fresh = c.particles // 4 if parts else c.particles or c.determinizations
        if len(belief) and fresh:
            drawn = belief.sample_batch(fresh, seed=self._seed())
            share = 0.25 if parts and len(belief) > len(drawn) else 0.0 if parts else 1.0
            if share > 0:
                parts.append(drawn)
                weights.append(np.full(len(drawn), share / len(drawn)))
                if len(weights) == 2:
                    weights[0] = (1 - share) * weights[0]
        if not parts:
            return None
        positions = parts[0] if len(parts) == 1 else kelvarn_batch.GameBatch.concatenate(parts)
        weight = np.concatenate(weights)
        # Every move the player is offered should be one there: a position reached by a promotion the mask shows by
        # pawn only may offer others, and one the belief widened to may offer more or fewer.  Where none offers them
        # all, those that miss the fewest are kept, and the search keeps to the moves they all offer (act).
        legal = positions.legal_mask()
        missing = (mask & ~legal).sum(axis=1)
        keep = missing == missing.min()
        if not keep.all():
            positions, weight = positions.repeat(keep.astype(np.int64)), weight[keep]
        return positions, weight / weight.sum(), mask & legal[keep].all(axis=0)

    def _support(self, game: _Game, mask: np.ndarray) -> kelvarn_batch.GameBatch | None:
        """Positions drawn from the belief, alike (all of them while it holds few), that offer the moves the player
        is offered: what the scan asks besides the particles, so that a threat or a stalemate that the weighting
        left out is still seen."""
        if not len(game.belief):
            return None
        drawn = game.belief.sample_batch(_SUPPORT, seed=self._seed())
        offers = ~(mask & ~drawn.legal_mask()).any(axis=1)
        if not offers.any():
            return None
        return drawn if offers.all() else drawn.repeat(offers.astype(np.int64))

    # ---- Choosing ----------------------------------------------------------------------------------------------

    def act(self, games: np.ndarray, observations: np.ndarray, masks: np.ndarray) -> np.ndarray:
        started = time.perf_counter()
        for game, observation, mask in zip(games, observations, masks):
            self.games[int(game)].belief.observe(observation, mask)
        believed = time.perf_counter()
        self.stats.belief_seconds += believed - started
        self._follow(games, observations, masks)
        self.stats.particle_seconds += time.perf_counter() - believed
        root_logits, root_values = self._evaluate(observations)
        # The positions of the game the player has seen: now, with it to move, and one ply back, after its move.
        now = kelvarn_batch.frame_keys(observations, _LAYOUT.frames - 1)
        back = kelvarn_batch.frame_keys(observations, _LAYOUT.frames - 2) ^ _OPPONENT_TO_MOVE
        takers = masks & (kelvarn_batch.move_gains(observations) == kelvarn_batch.KING_GAIN)
        chosen = np.empty(len(games), np.int64)
        policy = np.zeros((len(games), kelvarn_batch.ACTIONS), np.float32)
        searches: list[_Search] = []
        for number, (g, mask) in enumerate(zip(games, masks)):
            game = self.games[int(g)]
            game.seen[int(now[number])] += 1
            if game.moves > 0 or not game.white:  # White's first input shows no position before the start
                game.seen[int(back[number])] += 1
            moves = np.flatnonzero(mask)
            plies_left = game.plies - (2 * game.moves + (0 if game.white else 1))
            if takers[number].any():  # the game is won at once: no search needed
                chosen[number] = int(np.flatnonzero(takers[number])[0])
                continue
            drawn = self._particles(game, mask)
            if drawn is None:  # no position at all (it never should be)
                self.stats.fallbacks += 1
                chosen[number] = moves[np.argmax(root_logits[number, moves])]
                continue
            positions, weights, searchable = drawn
            game.particles, game.weights = positions, weights
            if not searchable.any():  # no move the player is offered is one every held position offers
                self.stats.fallbacks += 1
                chosen[number] = moves[np.argmax(root_logits[number, moves])]
                continue
            if not np.array_equal(searchable, mask):
                self.stats.narrowed += 1
                mask, moves = searchable, np.flatnonzero(searchable)
            if len(moves) == 1:
                chosen[number] = moves[0]
                continue
            support = self._support(game, mask)
            allowed, sure, worth, ends, cost = self._scan(positions, weights, support, moves, plies_left,
                                                    float(root_values[number]), game.white, game.seen)
            if sure is not None:
                self.stats.sure_wins += 1
                chosen[number] = sure
                continue
            self.stats.vetoed += int(len(moves) - allowed.sum())
            moves, ends = moves[allowed], ends[:, allowed]
            bonus = None if cost is None else -cost[allowed]
            if len(moves) == 1:
                chosen[number] = moves[0]
                continue
            prior = _softmax(root_logits[number, moves].astype(np.float64))
            if self.config.noise > 0:
                share = self.config.noise_fraction
                prior = (1 - share) * prior + share * self.random.dirichlet(np.full(len(moves), self.config.noise))
            counts = _systematic(weights, self.config.determinizations, float(self.random.random()))
            rows = np.flatnonzero(counts)
            roots = positions.repeat((counts > 0).astype(np.int64))
            trees = [self._tree(moves, prior, worth, ends[source], row, float(counts[source]), bonus)
                     for row, source in enumerate(rows)]
            searches.append(_Search(number, moves, roots, trees, plies_left, game.white, game.seen))
        if searches:
            self._search(searches, started)
            for s in searches:
                visits: np.ndarray = np.sum([tree.weight * tree.nodes[0].visits for tree in s.trees], axis=0)
                policy[s.number, s.moves] = visits / visits.sum()
                game = self.games[int(games[s.number])]
                if game.moves < self.config.temperature_moves:
                    weights = visits.astype(np.float64) ** (1.0 / self.config.temperature)
                    chosen[s.number] = s.moves[int(self.random.choice(len(s.moves), p=weights / weights.sum()))]
                else:
                    chosen[s.number] = s.moves[_most_visited_of_the_best(s.trees, visits, s.trees[0].nodes[0].bonus)]
        unsearched = policy.sum(axis=1) == 0
        policy[np.flatnonzero(unsearched), chosen[unsearched]] = 1.0
        self.last_policy = policy
        for number, g in enumerate(games):
            game = self.games[int(g)]
            game.moves += 1
            if game.particles is not None:
                # The particles go on from the agent's move: the opponent's reply is taken in next turn.
                played = game.particles.step_index(np.full(len(game.particles), chosen[number]))
                if (played != kelvarn_batch.PLAYED).any():
                    game.particles = None
        self.stats.moves += len(games)
        self.stats.seconds += time.perf_counter() - started
        return chosen

    def _results(self, positions: kelvarn_batch.GameBatch, moves: np.ndarray, plies_left: int, white: bool,
                 seen: Counter[int], costs: bool = True) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
        """Each move played in every position: per position and move the player's result (1, 0, -1) where the move
        ends the game or risks a stalemate, and its value where it ends the game, NaN where it goes on; and under the
        dark rules, with `costs`, what the move costs the player besides (_costs)."""
        rows = len(positions)
        children = positions.repeat(np.full(rows, len(moves)))
        children.step_index(np.tile(moves, rows))
        ended, result, value = self._ends(children, np.full(len(children), plies_left - 1), white)
        # A position the player has seen twice is drawn the third time (as the agent counts it: see _round).
        keys = _keys(children, white)
        repeated = np.fromiter((seen[int(key)] >= 2 for key in keys), bool, len(keys)) & ~ended
        result, ended = np.where(repeated, 0.0, result), ended | repeated
        value = np.where(repeated, self._draw(children.turn, white), value)
        # Values for the side to move there, the opponent: the player's are the other way round.
        values = np.where(ended, -value, np.nan).reshape(rows, len(moves))
        if self.rules == "kelvarn":
            # The other king left no square to go to while not in check, with its side a move or two besides, is a
            # stalemate as soon as those cannot be made either: a position the player cannot be sure of (a pawn it
            # thinks is there may not be) counts as a draw here, though the trees play it on.
            kings = children.king_squares[:, 1 if white else 0].astype(np.int64)
            king = np.left_shift(np.uint64(1), kings.clip(0).astype(np.uint64))
            boxed = (children.king_room(not white) == king) & (kings >= 0)
            risky = boxed & ~children.in_check & ~ended & (children.legal_moves()[1] <= _FEW_MOVES)
            result, ended = np.where(risky, 0.0, result), ended | risky
        cost = self._costs(children, white, ended).reshape(rows, len(moves)) if costs and self.rules == "dark" else None
        return np.where(ended, -result, np.nan).reshape(rows, len(moves)), values, cost

    def _costs(self, children: kelvarn_batch.GameBatch, white: bool, ended: np.ndarray) -> np.ndarray:
        """Per position after the player's move, what it costs the player under the dark rules, where a king is
        taken by what its side cannot see and a piece by an opponent that sees it: a little for each line and
        knight's square left open from its king to squares it does not see (GameBatch.king_exposure), and part of what the most
        the opponent can take there is worth, as the opponent sees it (the greedy capturer's model of a reply,
        which the trees, short of rounds, may not reach)."""
        cost = _EXPOSED * children.king_exposure(white).astype(np.float64)
        going = np.flatnonzero(~ended)
        if len(going):
            rest = children.repeat((~ended).astype(np.int64)) if len(going) < len(children) else children
            views = rest.observe(np.empty((len(rest), *kelvarn_batch.INPUT_SHAPE), np.uint8), view="own")
            gains = np.where(rest.legal_mask(), kelvarn_batch.move_gains(views), 0)
            gains[gains == kelvarn_batch.KING_GAIN] = 0  # a king to be taken is the scan's loss already
            cost[going] += _TAKEN * self.config.material * gains.max(axis=1)
        return np.asarray(cost)

    def _scan(self, positions: kelvarn_batch.GameBatch, weights: np.ndarray, support: kelvarn_batch.GameBatch | None,
              moves: np.ndarray, plies_left: int, root_value: float, white: bool,
              seen: Counter[int]) -> tuple[np.ndarray, int | None, float, np.ndarray, np.ndarray | None]:
        """Each legal move played in every weighted position, and in `support` (positions drawn from the belief,
        alike): the moves allowed, a move that wins at once in every position (or None), what the position is worth
        to the player, per weighted position and move the player's value where the move ends the game (NaN where
        it goes on), which the trees start from, and under the dark rules per move what it costs besides (_costs,
        weighted).  A move is not allowed while another is when it loses at
        once in a `threat` share of the weight or of the support, nor, while the position is worth more than a
        draw, when it draws at once in as much (in a fifth of that while the player is well ahead: a stalemate
        then throws the game away)."""
        mine, ends, cost = self._results(positions, moves, plies_left, white, seen)
        share = weights[:, None]
        won, lost, drawn = ((share * (mine == outcome)).sum(axis=0) for outcome in (1.0, -1.0, 0.0))
        if support is not None:
            theirs, _values, _cost = self._results(support, moves, plies_left, white, seen, costs=False)
            won = np.minimum(won, (theirs == 1.0).mean(axis=0))
            lost = np.maximum(lost, (theirs == -1.0).mean(axis=0))
            drawn = np.maximum(drawn, (theirs == 0.0).mean(axis=0))
        c = self.config
        worth = float((weights * _CAP * np.tanh(c.network_value * root_value + c.material * self._balance(positions)))
                      .sum())
        weighted = None if cost is None else (weights[:, None] * cost).sum(axis=0)
        if (won >= 1 - 1e-9).any():
            return np.ones(len(moves), bool), int(moves[int(np.argmax(won))]), worth, ends, weighted
        bad = lost
        if worth > 0.1 - self.contempt:
            bad = np.maximum(lost, drawn * (5.0 if worth > _AHEAD else 1.0))
        allowed = bad < c.threat
        if not allowed.any():
            allowed = bad <= bad.min() + 1e-9
        return allowed, None, worth, ends, weighted

    @staticmethod
    def _tree(moves: np.ndarray, prior: np.ndarray, worth: float, ends: np.ndarray, row: int, weight: float,
              bonus: np.ndarray | None) -> _Tree:
        """A tree on one position, its root's moves that end the game there already known and tried once (the scan
        has played them), so that a mate, a draw or a loss one move away is seen whatever the prior says."""
        root = _Node(moves, prior, value=worth)
        root.bonus = bonus
        tree = _Tree([root], row, weight)
        for number in np.flatnonzero(~np.isnan(ends)):
            value = float(ends[number])
            tree.nodes.append(_Node(_EMPTY, _EMPTY, -value))
            root.children[number] = len(tree.nodes) - 1
            root.visits[number], root.q[number] = 1, value
        return tree

    def _search(self, searches: list[_Search], started: float) -> None:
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

    def _round(self, searches: list[_Search]) -> None:
        """Selects a leaf in every tree, evaluates them all together, and backs their values up."""
        explore = self.config.exploration
        paths: list[list[list[tuple[_Node, int]]]] = []
        batches = []
        for s in searches:
            game_paths = []
            for tree in s.trees:
                path: list[tuple[_Node, int]] = []
                node = tree.nodes[0]
                while node.terminal is None:
                    visits = node.visits
                    score = node.q + explore * math.sqrt(visits.sum() + 1) * node.prior / (1 + visits)
                    if node.bonus is not None:
                        score = score + node.bonus
                    pick = int(np.argmax(score))
                    path.append((node, pick))
                    child = node.children[pick]
                    if child < 0:
                        break
                    node = tree.nodes[child]
                game_paths.append(path)
            batch = s.roots.repeat(np.ones(len(s.roots), np.int64))
            depth = max(len(p) for p in game_paths)
            for ply in range(depth):
                indices = np.full(len(s.roots), kelvarn_batch.NULL_ACTION, np.int64)
                for tree, path in zip(s.trees, game_paths):
                    if ply < len(path):
                        node, pick = path[ply]
                        indices[tree.row] = node.moves[pick]
                batch.step_index(indices)
            paths.append(game_paths)
            batches.append(batch)
        observations = np.concatenate([b.observe(np.empty((len(b), *kelvarn_batch.INPUT_SHAPE), np.uint8),
                                                 view="own") for b in batches])
        masks = np.concatenate([b.legal_mask() for b in batches])
        logits, network = self._evaluate(observations)
        offset = 0
        for s, game_paths, batch in zip(searches, paths, batches):
            n = len(batch)
            depths = np.zeros(n, np.int64)
            for tree, path in zip(s.trees, game_paths):
                depths[tree.row] = len(path)
            plies_left = s.plies_left - depths
            ended, _result, end_value = self._ends(batch, plies_left, s.white)
            value_of = self._values(batch, network[offset:offset + n], plies_left, s.white)
            keys = _keys(batch, s.white)
            draws = self._draw(batch.turn, s.white)
            for tree, path in zip(s.trees, game_paths):
                row = tree.row
                node, pick = path[-1]
                reached = node.children[pick]
                if reached >= 0:  # an end, reached again
                    value = float(tree.nodes[reached].terminal or 0.0)
                else:
                    key = int(keys[row])
                    if ended[row]:
                        value = float(end_value[row])
                        made = _Node(_EMPTY, _EMPTY, value)
                    elif s.seen[key] + sum(step.key == key for step, _pick in path[1:]) >= 2:
                        # The third time the player sees it: a draw by repetition under the dark rules, and under
                        # the kelvarn rules, which draw no game so, as good as one: a side that goes round in
                        # circles is no nearer a result.
                        value = float(draws[row])
                        made = _Node(_EMPTY, _EMPTY, value)
                    else:
                        moves = np.flatnonzero(masks[offset + row])
                        value = float(value_of[row])
                        made = _Node(moves, _softmax(logits[offset + row, moves].astype(np.float64)), key=key,
                                     value=value)
                    tree.nodes.append(made)
                    node.children[pick] = len(tree.nodes) - 1
                # `value` is for the side to move at the leaf; each step up the path belongs to the other side.
                for step_node, step_pick in reversed(path):
                    value = -value
                    step_node.visits[step_pick] += 1
                    step_node.q[step_pick] += (value - step_node.q[step_pick]) / step_node.visits[step_pick]
                self.stats.leaves += 1
            offset += n
