"""Fog-of-war chess in batches for reinforcement learning.

One class, `GameBatch`: n games with the rules of `kelvarn.SelfPlayGame`, stepped together by integer moves, observed
straight into a float32 or uint8 buffer of shape (n, 64, 106), with NumPy arrays for the legal moves, the action
mask and the state of every game, and legal moves sampled from a policy's logits.  A step with all its outputs is
one native call, run without the GIL and split over the batch's own worker threads.

A batch plays `SelfPlayGame`'s rules (`rules="kelvarn"`, the default) or the standard fog-of-war rules of
OpenSpiel's dark_chess (`rules="dark"`), and shows each game's network input as its movers saw the frames
(`view="game"`, bit for bit `encode()`) or as the side to move saw every one of them (`view="own"`).

A move code is `from | to << 6 | promotion << 12` in true board squares (a1 = 0 .. h8 = 63), promotion 0 for none,
else 1 knight, 2 bishop, 3 rook, 4 queen: every code is below `5 << 12`.
"""

from collections.abc import Iterable, Sequence
from typing import (Any, Final, Literal, NamedTuple, Protocol, SupportsIndex, TypeAlias, TypeVar, final, overload,
                    type_check_only)

import chess
import numpy
import numpy.typing

import kelvarn

__all__ = [
    "GameBatch",
    "ACTIONS",
    "MAX_LEGAL_MOVES",
    "INPUT_SHAPE",
    "PIECE_VALUES",
    "STATUS_MESSAGES",
    "code_from_uci",
    "code_to_uci",
    "code_from_move",
    "code_to_move",
    "PLAYED",
    "EMPTY_FROM_SQUARE",
    "NOT_MOVERS_PIECE",
    "SAME_SQUARE",
    "CAPTURES_OWN_PIECE",
    "CASTLING_WITHOUT_ROOK",
    "CASTLING_ROOK_BLOCKED",
    "NO_MOVE_WITH_INDEX",
    "ONGOING",
    "KING_CAPTURED",
    "CHECKMATE",
    "STALEMATE",
    "REPETITION",
    "NO_MOVE",
    "FIFTY_MOVES",
    "PLY_LIMIT",
    "LAYOUT",
    "NULL_ACTION",
    "FROM_TO_ACTIONS",
    "PROMOTIONS",
    "KING_GAIN",
    "OUTCOME_NAMES",
    "rows_of",
    "index_squares",
    "move_gains",
    "frame_keys",
    "Belief",
]

# One integer per game: a 1-D NumPy array of any integer dtype (or any buffer of integers), or a sequence of ints.
_Integers: TypeAlias = numpy.typing.NDArray[numpy.integer[Any]] | Sequence[SupportsIndex]
# One flag per game: a 1-D NumPy bool array or a sequence of bools.
_Mask: TypeAlias = numpy.typing.NDArray[numpy.bool_] | Sequence[bool]
# Where a step or observe writes the network input: (n, 64, 106) float32, or uint8 (every value is 0 or 1).
@type_check_only
class _DLPackOut(Protocol):
    """A CPU torch tensor as an output: it has no buffer protocol, and is taken through `__dlpack__` (torch is
    never imported), with the dtype, shape and contiguity a buffer must have.  (NumPy arrays have __dlpack__ too,
    but no data_ptr: they are typed as arrays.)"""

    def __dlpack__(self, *args: Any, **kwargs: Any) -> Any: ...
    def data_ptr(self) -> int: ...

_Tensor = TypeVar("_Tensor", bound=_DLPackOut)
_Input: TypeAlias = numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8] | _DLPackOut
# Inputs read by move_gains: (k, 64, 106) float32 or uint8, any strides.
_Inputs: TypeAlias = numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8]
# Where legal_moves writes: (codes, counts), (n, MAX_LEGAL_MOVES) uint16 and (n,) int32.
_Moves: TypeAlias = tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int32]]
# Where legal_moves may write: those arrays, or CPU tensors of those dtypes (uint16 and int32).
_MovesOut: TypeAlias = _Moves | tuple[_DLPackOut, _DLPackOut]
# Where legal_mask writes: (n, 4352) bool, a NumPy array or a CPU tensor.
_MaskOut: TypeAlias = numpy.typing.NDArray[numpy.bool_] | _DLPackOut
# The rule sets.  "kelvarn": SelfPlayGame's (the legal moves of ordinary chess; a game ends when a king is captured;
# a side sees its squares and what its pieces reach).  "dark": the standard fog-of-war rules (the pseudo-legal
# moves: the king may be left attacked and castles in or through check; a game ends when a king is captured and
# is drawn by threefold repetition, by having no move, or after 100 plies without a pawn move or capture; a side
# sees its squares, where its moves go and the pawn an en-passant capture takes).
_Rules: TypeAlias = Literal["kelvarn", "dark"]
# Which input: "game", each frame as its own mover saw it; "own", every frame as the side to move now saw it.
_Restarted: TypeAlias = tuple[
    numpy.typing.NDArray[numpy.int8], numpy.typing.NDArray[numpy.int8], numpy.typing.NDArray[numpy.float32]
]
_View: TypeAlias = Literal["game", "own"]

ACTIONS: Final = 4352
"""The number of policy indices (the width of `legal_mask`)."""
MAX_LEGAL_MOVES: Final = 1686
"""The most legal moves any reachable position has, illegal play included (the width of `legal_moves` codes)."""
INPUT_SHAPE: Final[tuple[int, int]]
"""(64, 106): the shape of one game's network input."""
PIECE_VALUES: Final[tuple[int, int, int, int, int, int]]
"""(1, 3, 3, 5, 9, 0): what a pawn, knight, bishop, rook, queen and king count for in `material`."""

ONGOING: Final = 0
KING_CAPTURED: Final = 1
CHECKMATE: Final = 2
STALEMATE: Final = 3
REPETITION: Final = 4
"""Under the dark rules: drawn, the position standing a third time (placement, side to move, castling rights and
a pawn that could be taken en passant)."""
NO_MOVE: Final = 5
"""Under the dark rules: drawn, the side to move having no move at all."""
FIFTY_MOVES: Final = 6
"""Under the dark rules: drawn after 100 plies without a pawn move or capture (a FEN's halfmove clock counts)."""
PLY_LIMIT: Final = 7
"""No position's own outcome: how `GameBatch.ends` reads a game still going once it has its `max_plies`."""
OUTCOME_NAMES: Final[tuple[str, str, str, str, str, str, str, str]]
"""One name per outcome code: ("ongoing", "king captured", "checkmate", "stalemate", "repetition", "no move",
"fifty moves", "ply limit")."""

@type_check_only
class _InputLayout(NamedTuple):
    """The type of LAYOUT (kelvarn_batch.InputLayout, a read-only structure sequence)."""

    rows: int
    columns: int
    frames: int
    planes: int
    newest_frame: int
    own_pieces: range
    opponent_pieces: range
    unseen_plane: int
    castling_columns: range
    castling_rows: tuple[int, int]
    black_mirror: int

LAYOUT: Final[_InputLayout]
"""The layout of one game's (64, 106) input, read-only: `rows` 64 (one per square, oriented to the frame's mover:
`rows_of`), `columns` 106, `frames` 8 of `planes` 13, oldest first, the newest starting at column `newest_frame`
(91); within a frame the viewer's pieces in `own_pieces` (planes 0 to 5, pawn to king), the other side's where
seen in `opponent_pieces` (6 to 11), and `unseen_plane` 12; `castling_columns` 104 and 105 alike hold the side to
move's king-side right in row `castling_rows[0]` (0) and its queen-side right in row `castling_rows[1]` (1);
`black_mirror` 56: square s (a1 = 0) is row s in White's view and s ^ 56 in Black's."""

NULL_ACTION: Final = 0
"""The action index no move has (a1a1): `step_index` refuses it and leaves the game as it is, which steps a finished
game; `sample` gives it to a game without a legal move."""
FROM_TO_ACTIONS: Final = 4096
"""Indices below it are moves without promotion, from * 64 + to (squares as the mover sees them, `rows_of`); the
rest are promotions, FROM_TO_ACTIONS + from * 4 + k, k the new piece's place in PROMOTIONS."""
PROMOTIONS: Final[tuple[str, str, str, str]]
"""("q", "r", "b", "n"): the promotion pieces in the order of their indices."""
KING_GAIN: Final = 100
"""What `move_gains` gives for taking a king: more than any other move can win."""

def rows_of(squares: _Integers, white: bool | numpy.bool_) -> numpy.typing.NDArray[numpy.int64]:
    """The input row of each square (a1 = 0 .. h8 = 63) in the view of a mover of that colour: the square itself
    for White, mirrored (s ^ 56) for Black (`white` is read as a truth value, so an element of `GameBatch.turn`
    serves).  Applied to rows it gives the squares back.  ValueError for a square outside 0 to 63."""

def index_squares(
    indices: _Integers, /
) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]:
    """`(origins, targets, promotions)` of action indices (0 to 4351): the from- and to-row of each as the mover
    sees them (target -1 for a promotion, whose index does not say its square) and the place of its new piece in
    PROMOTIONS (-1 for a move without promotion)."""

@overload
def move_gains(observations: _Inputs, out: None = None) -> numpy.typing.NDArray[numpy.int32]: ...
@overload
def move_gains(observations: _Inputs, out: numpy.typing.NDArray[numpy.int32]) -> numpy.typing.NDArray[numpy.int32]: ...
@overload
def move_gains(observations: _Inputs, out: _Tensor) -> _Tensor:
    """What each action index wins for the mover as the newest frame of each input shows the board, (k, 4352)
    int32, from the inputs alone (k, 64, 106), float32 or uint8, any strides; a value above 0.5 is set.  A move
    without promotion wins the value (PIECE_VALUES) of the opponent's piece seen on its target, KING_GAIN for a
    king, plus a pawn where one of the mover's pawns changes file onto a square where no piece is seen (en
    passant); a promotion wins what its piece adds (the index does not say what it takes).  Give the inputs of
    `observe(view="own")` (for view "game" the newest frame is the mover's own too), and read the gains of legal
    indices only.  Into `out` (C-contiguous int32 of that shape) when given, which is returned."""

PLAYED: Final = 0
EMPTY_FROM_SQUARE: Final = 1
NOT_MOVERS_PIECE: Final = 2
SAME_SQUARE: Final = 3
CAPTURES_OWN_PIECE: Final = 4
CASTLING_WITHOUT_ROOK: Final = 5
CASTLING_ROOK_BLOCKED: Final = 6
NO_MOVE_WITH_INDEX: Final = 7
STATUS_MESSAGES: Final[tuple[str, ...]]
"""The text of each status: "" for PLAYED, the message `SelfPlayGame.apply` raises for each refusal, and "no legal
move has this index"."""

def frame_keys(observations: _Inputs, frame: int = 7) -> numpy.typing.NDArray[numpy.uint64]:
    """The key of frame `frame` of each own-view input, (k,): GameBatch.view_keys's key of the position that frame
    shows."""

def code_from_uci(text: str, /) -> int:
    """The move code of UCI text, read as `SelfPlayGame.apply` reads it; ValueError "Invalid UCI move"."""

def code_to_uci(code: int, /) -> str:
    """The UCI text of a move code ("e7e8q"); ValueError for a code at or above 5 << 12."""

def code_from_move(move: chess.Move, /) -> int:
    """The move code of a python-chess Move (imports python-chess); ValueError "Invalid UCI move" for a null move."""

def code_to_move(code: int, /) -> chess.Move:
    """The python-chess Move of a move code (imports python-chess)."""

def _restore(data: bytes, threads: int = 1, /) -> GameBatch: ...
def _restore_belief(data: bytes, /) -> Belief:
    """A Belief from the bytes its pickling wrote; ValueError for bytes no play could have made (see the README's
    belief section for what is checked)."""

@final
class GameBatch:
    """n games of fog-of-war chess, stepped together.  Not subclassable; no instance attributes.

    Each batch carries an access flag: `step`, `step_index` and `reset` hold it exclusively, every other member
    holds it shared.  A call that conflicts raises `RuntimeError` at once instead of waiting.  Give each thread its
    own batch.  Pickling (and `copy.copy` / `copy.deepcopy`) copies everything exactly: positions, histories
    (caller-supplied frames bit for bit), the records games restart from, plies, the number of threads, the rules
    and, under the dark rules, what the draws need.

    `threads=k` (1 to 256) splits the native work of every call over k threads: k - 1 worker threads that the
    batch starts once and stops when it is freed, and the calling thread.  Results are the same bit for bit
    whatever k is.
    """

    def __new__(cls, n: SupportsIndex, *, threads: int = 1, rules: _Rules = "kelvarn") -> GameBatch:
        """n games at the start position.  ValueError for n < 1 or unknown rules; MemoryError when n games cannot
        be held."""

    @classmethod
    def from_fens(cls, texts: Iterable[str], *, threads: int = 1, rules: _Rules = "kelvarn") -> GameBatch:
        """One game per FEN text, with SelfPlayGame's acceptance rules (ValueError "Invalid FEN string").  Under
        the dark rules the text's halfmove clock counts toward the 100-ply draw."""

    @classmethod
    def from_games(
        cls, games: Iterable[kelvarn.SelfPlayGame], *, threads: int = 1, rules: _Rules = "kelvarn"
    ) -> GameBatch:
        """One game per SelfPlayGame: its position and history copied as they stand (never through FEN).  Under
        the dark rules repetitions and the 100-ply rule count from the game's position."""

    @property
    def threads(self) -> int:
        """The number of threads the native work is split over."""

    @property
    def rules(self) -> _Rules:
        """The rules the games are played by."""

    def __len__(self) -> int: ...
    def game(self, i: SupportsIndex) -> kelvarn.SelfPlayGame:
        """A new SelfPlayGame equal to game i (0 <= i < n; IndexError otherwise)."""

    @overload
    def observe(self, out: None = None, *, view: _View = "game") -> numpy.typing.NDArray[numpy.float32]:
        """The network input of every game, shape (n, 64, 106).

        With view="game" each frame is the position as its own mover saw it: under the kelvarn rules bit for bit
        `SelfPlayGame.encode()`.  With view="own" frame k is the side to move's own view of the position k plies
        ago (its pieces in planes 0 to 5, its fog under the batch's rules, its orientation): nothing the opponent
        saw.  Imported frames hold no position: the private view shows them unseen (every square in plane 12),
        but for the newest while no move has been played since, which stands for the current position.

        Written into `out` (a writable C-contiguous float32 or uint8 buffer of that shape, such as a NumPy array,
        aligned or not, or a CPU torch tensor, taken through DLPack) and returned, or into a new float32 NumPy
        array.  A uint8 buffer
        gets the same values, each 0 or 1; ValueError naming the game when, for view="game", it holds an imported
        frame with any other value (nothing is written then).
        """

    @overload
    def observe(
        self, out: numpy.typing.NDArray[numpy.float32], *, view: _View = "game"
    ) -> numpy.typing.NDArray[numpy.float32]: ...
    @overload
    def observe(
        self, out: numpy.typing.NDArray[numpy.uint8], *, view: _View = "game"
    ) -> numpy.typing.NDArray[numpy.uint8]: ...
    @overload
    def observe(self, out: _Tensor, *, view: _View = "game") -> _Tensor: ...

    @overload
    def legal_moves(self, out: _Moves | None = None) -> _Moves: ...
    @overload
    def legal_moves(self, out: tuple[_Tensor, _Tensor]) -> tuple[_Tensor, _Tensor]:
        """`(codes, counts)`: `codes[i, :counts[i]]` the legal move codes of game i in `legal_actions()` order,
        the rest 0; codes of shape (n, MAX_LEGAL_MOVES), counts of shape (n,).  Into the arrays of `out` when
        given (and those are returned), else new arrays."""

    @overload
    def legal_mask(self, out: numpy.typing.NDArray[numpy.bool_] | None = None) -> numpy.typing.NDArray[numpy.bool_]:
        """(n, 4352) booleans, True at the action indices of the legal moves; into `out` like `observe`."""
    @overload
    def legal_mask(self, out: _Tensor) -> _Tensor: ...

    @overload
    def step(
        self,
        codes: _Integers,
        *,
        observe: _Input | None = None,
        legal_mask: _MaskOut | None = None,
        legal_moves: _MovesOut | None = None,
        view: _View = "game",
        reset: Literal[False] | None = None,
        max_plies: None = None,
    ) -> numpy.typing.NDArray[numpy.int8]:
        """Plays one move code per game exactly as `SelfPlayGame.apply` would (no legality test).

        Returns the status of each game: PLAYED, or the refusal (the game is then unchanged).  Then writes, in the
        same native call, what `observe(view=view)`, `legal_mask` and `legal_moves` would give for the positions
        reached into the buffers given by those keywords.  TypeError or ValueError for codes of the wrong type,
        length or range or a wrong buffer, and then no game and no buffer changes.

        With `reset=True` the games that have ended once the moves are played (`outcome` not ONGOING, or
        `max_plies` plies played since they started) restart from their start records before the outputs are
        written, so that the buffers hold their first positions; with `reset=texts` (one FEN text per game) game i
        restarts from texts[i] instead, which becomes its start record.  It then returns `(statuses, ends,
        values)`: how each game that restarted had ended (its outcome, or PLY_LIMIT), ONGOING for the others, as
        int8; and White's result in each game that restarted (float32, 0 elsewhere): 1.0 or -1.0 for a king captured
        or a checkmate, 0.0 for a draw or the ply limit (`2 * score(adjudicate="draw") - 1` of the game as it ended).  A wrong number of texts, a
        text that is no FEN, or `max_plies` without `reset`: an error, and nothing stepped.
        """

    @overload
    def step(
        self,
        codes: _Integers,
        *,
        observe: _Input | None = None,
        legal_mask: _MaskOut | None = None,
        legal_moves: _MovesOut | None = None,
        view: _View = "game",
        reset: Literal[True] | Sequence[str],
        max_plies: int | None = None,
    ) -> _Restarted: ...
    @overload
    def step_index(
        self,
        indices: _Integers,
        *,
        observe: _Input | None = None,
        legal_mask: _MaskOut | None = None,
        legal_moves: _MovesOut | None = None,
        view: _View = "game",
        reset: Literal[False] | None = None,
        max_plies: None = None,
    ) -> numpy.typing.NDArray[numpy.int8]:
        """Plays in each game the first legal move (in `legal_actions()` order) with that action index.

        Returns the status of each game: PLAYED or NO_MOVE_WITH_INDEX.  Indices must be 0 to 4351.  The keywords
        are `step`'s, `reset` and `max_plies` too.
        """

    @overload
    def step_index(
        self,
        indices: _Integers,
        *,
        observe: _Input | None = None,
        legal_mask: _MaskOut | None = None,
        legal_moves: _MovesOut | None = None,
        view: _View = "game",
        reset: Literal[True] | Sequence[str],
        max_plies: int | None = None,
    ) -> _Restarted: ...
    def send(
        self,
        indices: _Integers,
        *,
        observe: _Input | None = None,
        legal_mask: _MaskOut | None = None,
        legal_moves: _MovesOut | None = None,
        view: _View = "game",
        reset: bool | Sequence[str] | None = None,
        max_plies: int | None = None,
    ) -> None:
        """`step_index` run in the background, on the batch's threads: returns at once.  The arguments are read and
        checked here (the same errors, and then nothing is sent); the batch and every buffer given are held until
        `recv()`: until then every other call on the batch raises RuntimeError, and the buffers must not be touched.
        """

    def recv(self) -> numpy.typing.NDArray[numpy.int8] | _Restarted:
        """Waits for the step `send()` began and returns what `step_index` would have returned for it (a tuple
        when it was sent with `reset`).  RuntimeError when no step was sent, or another thread is waiting."""

    def action_indices(self, codes: _Integers) -> numpy.typing.NDArray[numpy.int64]:
        """The action index of each move code for its game's side to move: codes of shape (n,) or (n, k), the
        result of the same shape (int64).  ValueError for codes at or above 5 << 12."""

    def sample(
        self, logits: numpy.typing.NDArray[numpy.float32], *, seed: int, temperature: float = 1.0, greedy: bool = False
    ) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float32]]:
        """`(indices, log_probs)`: one action index per game drawn from the softmax of its row of `logits`
        ((n, 4352) float32, any strides) divided by `temperature`, over the indices of the game's legal moves only
        (the most likely one when `greedy`, the lowest on a tie), and its log probability under that softmax.

        The same seed gives the same draws, whatever the number of threads; any int is a seed.  A game without a
        legal move gets index 0 (which `step_index` refuses with NO_MOVE_WITH_INDEX) and log probability -inf.
        ValueError naming the game when a legal index's logit is NaN or +inf, or every one is -inf; ValueError for
        a temperature that is not a finite number above 0.
        """

    @overload
    def step_sample(
        self,
        logits: numpy.typing.NDArray[numpy.float32],
        *,
        seed: int,
        temperature: float = 1.0,
        greedy: bool = False,
        observe: _Input | None = None,
        legal_mask: numpy.typing.NDArray[numpy.bool_] | None = None,
        legal_moves: _Moves | None = None,
        view: _View = "game",
        reset: Literal[False] | None = None,
        max_plies: None = None,
    ) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.int8]]:
        """`sample(logits, seed=, temperature=, greedy=)`, then `step_index` with the indices drawn, in one native
        call: returns `(indices, log_probs, statuses)`, and with `reset` `(indices, log_probs, statuses, ends,
        values)`, each what those two calls return.  The other keywords are `step_index`'s.  Every refusal of
        either call (bad logits among them) comes before any game moves, and then nothing changes.
        """

    @overload
    def step_sample(
        self,
        logits: numpy.typing.NDArray[numpy.float32],
        *,
        seed: int,
        temperature: float = 1.0,
        greedy: bool = False,
        observe: _Input | None = None,
        legal_mask: numpy.typing.NDArray[numpy.bool_] | None = None,
        legal_moves: _Moves | None = None,
        view: _View = "game",
        reset: Literal[True] | Sequence[str],
        max_plies: int | None = None,
    ) -> tuple[
        numpy.typing.NDArray[numpy.int64],
        numpy.typing.NDArray[numpy.float32],
        numpy.typing.NDArray[numpy.int8],
        numpy.typing.NDArray[numpy.int8],
        numpy.typing.NDArray[numpy.float32],
    ]: ...
    def reset(self, mask: _Mask | None = None) -> None:
        """Restarts the selected games (all when `mask` is None) from the records they started from; plies 0."""

    @property
    def terminal(self) -> numpy.typing.NDArray[numpy.bool_]:
        """Whether the game has ended, per game: a king captured, and under the dark rules a draw too."""

    @property
    def value(self) -> numpy.typing.NDArray[numpy.float32]:
        """The result for White (`terminal_value(True)`; 0 for a draw), per game."""

    @property
    def turn(self) -> numpy.typing.NDArray[numpy.bool_]:
        """True where White is to move."""

    @property
    def no_legal_move(self) -> numpy.typing.NDArray[numpy.bool_]:
        """True where the side to move has no legal move under the batch's rules (under the kelvarn rules mate or
        stalemate: tell them apart with `in_check`)."""

    @property
    def in_check(self) -> numpy.typing.NDArray[numpy.bool_]:
        """True where an opposing piece attacks the king of the side to move."""

    @property
    def plies(self) -> numpy.typing.NDArray[numpy.int64]:
        """Moves played since creation or the last reset, per game."""

    @property
    def outcome(self) -> numpy.typing.NDArray[numpy.int8]:
        """How each game stands: ONGOING, KING_CAPTURED (`terminal`), CHECKMATE or STALEMATE (no legal move, with
        or without `in_check`); under the dark rules ONGOING, KING_CAPTURED, REPETITION, NO_MOVE or FIFTY_MOVES,
        all but ONGOING `terminal`, and an end once reached stays."""

    @property
    def material(self) -> numpy.typing.NDArray[numpy.int32]:
        """(n, 2): White's and Black's material on the whole board, by PIECE_VALUES."""

    @property
    def occupied(self) -> numpy.typing.NDArray[numpy.uint64]:
        """(n, 2): the squares White's pieces and Black's stand on, bit s set for square s (a1 = 0)."""

    @property
    def king_squares(self) -> numpy.typing.NDArray[numpy.int8]:
        """(n, 2): the square of White's king and of Black's (a1 = 0 .. h8 = 63; -1 once taken)."""

    @property
    def can_take_king(self) -> numpy.typing.NDArray[numpy.bool_]:
        """True where the side to move has a move under the batch's rules that takes the opposing king."""

    def view_keys(self, white: bool | numpy.bool_) -> numpy.typing.NDArray[numpy.uint64]:
        """The key of each game's position as the player of that colour sees it, whoever is to move; frame_keys
        gives the same key for a frame of that player's input."""

    def seen_squares(self, white: bool | numpy.bool_) -> numpy.typing.NDArray[numpy.uint64]:
        """The squares the player of that colour sees in each game's position, whoever is to move: bit s set for
        square s (a1 = 0)."""

    def king_room(self, white: bool | numpy.bool_) -> numpy.typing.NDArray[numpy.uint64]:
        """The squares the king of that colour can reach in each game by king steps over squares the other side does
        not see, its own square included (0 once it is taken)."""

    def king_exposure(self, white: bool | numpy.bool_) -> numpy.typing.NDArray[numpy.int32]:
        """How open the king of that colour is to what its player does not see: the lines from it (of eight) that
        meet an unseen square before any piece the player sees, plus the unseen knight's squares around it."""

    def repeat(self, counts: _Integers, *, threads: int = 1) -> GameBatch:
        """A new batch of counts[i] copies of game i, in order, each as it stands."""

    @classmethod
    def concatenate(cls, batches: Iterable[GameBatch], *, threads: int = 1) -> GameBatch:
        """The games of several batches of the same rules, one after another, each as it stands."""

    def ends(self, max_plies: SupportsIndex) -> numpy.typing.NDArray[numpy.int8]:
        """How each game reads once play stops at `max_plies` (an int from 0): its `outcome`, or PLY_LIMIT for a
        game still going with `max_plies` plies or more since its reset.  Names: OUTCOME_NAMES[code]."""

    def score(self, *, adjudicate: Literal["material", "draw"] = "material") -> numpy.typing.NDArray[numpy.float32]:
        """White's score per game: 1 won, 0.5 drawn, 0 lost.  A king capture goes to the side whose king stands
        (White's loss when both are gone), a checkmate against the side mated, every draw (stalemate, and under
        the dark rules repetition, no move, fifty moves) is 0.5; a game still going, which its player stopped, is
        adjudicated by material on the whole board (more wins, the same draws), or with adjudicate="draw" 0.5."""

    def __reduce__(self) -> tuple[object, tuple[bytes, int]]: ...

# The players of a belief.
_Player: TypeAlias = Literal["white", "black"]

@final
class Belief:
    """The positions one player's game can be in, given everything the player has seen: after its own move, that
    move and its view of the position (its pieces, the squares it sees and what stands on them, as `observe(view=
    "own")` shows them); after the opponent's move, its view and, under the kelvarn rules, the legal moves it is
    offered, which reveal checks and pins.  It assumes the opponent plays moves its rules list.

    Exact while the consistent positions number at most `capacity` (`exact` is True); past that, a uniform sample
    of `capacity` of the positions reached from the sample, refilled when it falls below half by searching whole
    histories again from a stored set (the last exact set, or a sample at most 16 plies back).  Under the dark rules
    a position also carries its plies without a pawn move or capture (the least among the histories reaching it),
    and while the game goes on none that would be drawn by the 100-ply rule is held; threefold repetition is not
    followed.  A held position costs 33 to 49 bytes.  A capacity is from 1 to 10,000,000 (ValueError outside),
    however the belief is made: one call's work grows with it and runs without the GIL.

    Updates expand the set without the GIL.  Each belief carries an access flag like a batch: `update` and
    `observe` hold it alone, everything else shares it, and a conflict raises RuntimeError at once.  Copies
    (`clone`, pickling, `copy.copy`) are exact: they hold the same positions and go on exactly as the belief does.
    """

    def __new__(
        cls, batch: GameBatch, i: SupportsIndex, player: _Player, *, capacity: SupportsIndex = 100000, seed: int = 0
    ) -> Belief:
        """The belief of `player` in game i of the batch, under the batch's rules; the game must stand at its start
        (no move played since it was made or reset) and must not have started from imported frames (ValueError)."""

    @classmethod
    def from_fen(
        cls,
        fen: str | None = None,
        *,
        player: _Player,
        rules: _Rules = "kelvarn",
        capacity: SupportsIndex = 100000,
        seed: int = 0,
    ) -> Belief:
        """A belief for a game starting at the FEN text (the start position when None), read with SelfPlayGame's
        acceptance rules; under the dark rules its halfmove clock counts toward the 100-ply draw."""

    def update(self, batch: GameBatch, i: SupportsIndex) -> None:
        """Takes in the last ply of game i, which must be the ply after the belief's last (ValueError otherwise,
        and for a batch of other rules); nothing changes when it fails."""

    def observe(
        self,
        observation: numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.uint8],
        mask: _Mask,
    ) -> None:
        """Takes in the player's turn from what the player is given at it, and nothing of the game: its own
        observation, the game's (64, 106) float32 or uint8 row of `GameBatch.observe(view="own")`, and its legal
        mask, the (4352,) bool row of `legal_mask()`.  Call it once at each of the player's turns, with the player to
        move (at the first turn of the side that starts there is nothing to take in).  It reads the player's pieces
        in its last three frames (its own move, and its views before and after the opponent's reply) and the moves
        the mask offers.  Under the kelvarn rules a promotion is compared as the mask shows it, by pawn rather than
        by square, so a belief kept this way may hold more positions than one kept by `update`; otherwise the two are
        the same.  The observation and mask are read as `step` reads its buffers (any strides).  TypeError for
        another type or dtype; ValueError, with nothing changed, for another shape, values other than 0 and 1, a
        frame row with two planes set, pieces that are not the belief's, no own move where one must be, a mask
        that offers no move or one the player's pieces cannot make, or a turn that shows a king captured (the game
        has ended; `update` takes such a ply in as the end).  An end the player cannot see (a draw under the dark
        rules, a mate it gave) is taken in as if the game went on."""

    def sample(self, k: SupportsIndex, seed: int = 0) -> list[str]:
        """k distinct held positions chosen at random for the seed, as FEN texts (all of them, shuffled, when k is
        not below the size); under the dark rules the halfmove clock is the position's plies without a pawn move or
        capture.  k is any integer but a bool.  Play reaches positions no FEN may start from (after the player's own
        illegal move under the kelvarn rules or any move under the dark rules, its king attacked or beside the
        other; after a king capture, one king or none), whose texts `GameBatch.from_fens` refuses: `sample_batch`
        gives them as games, which play, copy and pickle."""

    def sample_batch(self, k: SupportsIndex, seed: int = 0) -> GameBatch:
        """The positions `sample(k, seed)` gives, as a GameBatch of the belief's rules, each game starting there as
        `from_fens` would start it; ValueError when none is held or k is 0."""

    def contains(self, fen: str, /) -> bool:
        """Whether the position of the FEN text (placement, side to move, castling rights, en-passant pawn; not the
        move counters) is held."""

    def holds(self, batch: GameBatch, i: SupportsIndex) -> bool:
        """Whether the position game i of the batch stands in (placement, side to move, castling rights, en-passant
        pawn) is held: for a harness that knows the game, to count how often a sampled belief has lost it.
        IndexError for a game outside the batch, ValueError for a batch of other rules."""

    def clone(self) -> Belief:
        """An independent copy that goes on exactly as this belief would."""

    def __len__(self) -> int: ...
    @property
    def size(self) -> int:
        """The number of positions held."""

    @property
    def exact(self) -> bool:
        """True while every consistent position is held, False once a sample of them is."""

    @property
    def player(self) -> _Player: ...
    @property
    def rules(self) -> _Rules: ...
    @property
    def capacity(self) -> int:
        """The most positions held: exact up to it, a sample past it."""

    @property
    def plies(self) -> int:
        """The plies taken in since the start."""

    @property
    def memory_bytes(self) -> int:
        """The bytes the belief holds, its stored sets included."""

    def __reduce__(self) -> tuple[object, tuple[bytes]]: ...
