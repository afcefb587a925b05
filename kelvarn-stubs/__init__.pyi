"""Fog-of-war chess for reinforcement-learning self-play.

One class, `SelfPlayGame`: a chess position plus the last eight fog-filtered frames, the legal moves as python-chess
`Move` objects in a fixed order, 4352 policy indices, moves played without a legality test, king-capture scoring,
and the 64 x 106 `float32` network input.
"""

from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Protocol, SupportsFloat, SupportsIndex, TypeAlias, final, type_check_only

import chess

if TYPE_CHECKING:
    # Only the type checker needs torch: the extension imports it when encode() is called, and never at import.
    import torch

__all__ = ["SelfPlayGame"]

# One value of a history frame: a float, or anything float() or operator.index() accepts (int, bool, numpy scalars).
_Number: TypeAlias = SupportsFloat | SupportsIndex

@type_check_only
class _HasFen(Protocol):
    # A python-chess Board, or any object whose fen() returns FEN text.
    def fen(self) -> str: ...

@type_check_only
class _HasFenText(Protocol):
    # Any object whose `fen` attribute is the FEN text itself.
    @property
    def fen(self) -> str: ...

@type_check_only
class _HasToList(Protocol):
    # A torch.Tensor or numpy array of shape (64, 13) or (832,): tolist() must give one of the list forms.
    def tolist(self) -> Sequence[Sequence[_Number]] | Sequence[_Number]: ...

# One caller-supplied history frame: 64 rows of 13 plane values, the same 832 values flat (row-major), or an
# object whose tolist() gives either form.  A str is never read as a sequence.
_Frame: TypeAlias = Sequence[Sequence[_Number]] | Sequence[_Number] | _HasToList

# A move: a python-chess Move, or UCI text such as "e2e4" or "e7e8q".
_Action: TypeAlias = chess.Move | str

@final
class SelfPlayGame:
    """One game of fog-of-war chess.  Not subclassable; no instance attributes; copy it with `clone()`.

    Each game carries an access flag: `apply` holds it exclusively, every other member holds it shared.  A call
    that conflicts (any call while `apply` runs, or `apply` while any other call runs) raises `RuntimeError` at
    once instead of waiting.  Give each thread its own games.
    """

    def __new__(cls, board: str | chess.Board | _HasFen | _HasFenText | None = None,
                history_tensors: Iterable[_Frame] | None = None) -> SelfPlayGame:
        """Creates a game from the start position (`board=None`), FEN text, or a python-chess `Board`.

        `history_tensors` optionally supplies the first frames, oldest first (64 x 13 nested, 832 flat, or with
        `tolist()`); the last eight are kept and no frame of the position is added.  Without it (or when it is
        empty) the history is the one frame of the position.

        Raises `ValueError` "board must be a python-chess Board or FEN string", "Invalid FEN string" (every FEN
        refusal: fewer than four fields, not one king each, adjacent kings, the side not to move in check,
        castling rights without king and rook at home, ...), or "history_tensors entries must be 64x13 tensors
        or lists" / "... must have length 832" / "... must have 64 rows" / "... must have 13 columns".
        `TypeError` for a non-iterable `history_tensors` or a `fen()` that returns no `str`.  Exceptions raised
        by `fen()`, `tolist()` or the iteration pass through unchanged.
        """

    @property
    def turn(self) -> bool:
        """`True` when White is to move, `False` when Black is.  Read only."""

    @property
    def board(self) -> list[list[int]]:
        """The whole position, not fog-filtered: 8 new lists of 8 ints, rank 8 first, files a to h.

        0 is an empty square; pawn, knight, bishop, rook, queen, king are 1 to 6 for White and -1 to -6 for
        Black.  Read only; changing the lists does not change the game.
        """

    def castle_eligible(self) -> tuple[bool, bool]:
        """The castling rights of the side to move, `(king_side, queen_side)`.

        Rights only, not whether castling is possible now (blocking pieces and attacked squares play no part).
        """

    def clone(self) -> SelfPlayGame:
        """An independent copy (position and history); `apply` on one never changes the other."""

    def current_player(self) -> bool:
        """`True` when White is to move, `False` when Black is (the same as `turn`)."""

    def legal_actions(self) -> list[chess.Move]:
        """The legal moves of the side to move under the rules of ordinary chess, in a fixed order.

        Pawn moves first, then knights, bishops, rooks, queens (unpinned pieces before pinned ones of each kind,
        from-squares ascending) and the king's moves last; promotions as Queen, Knight, Rook, Bishop.  Empty on
        mate or stalemate.  The fog plays no part.  New `Move` objects on every call.

        Raises `ValueError` "python-chess is required for legal_actions()" when `chess` cannot be imported.
        """

    def apply(self, action: _Action) -> None:
        """Plays a move of the side to move without a legality test (a king may be captured); returns `None`.

        Appends the frame of the new position (the oldest of eight is dropped).  Raises `ValueError`
        "action must be a python-chess Move or UCI string", "Invalid UCI move", or a message naming the refusal
        (an empty from-square, an opponent's piece, an own piece on the to-square, castling without its rook or
        with the rook's square taken); `TypeError` when a `uci()` method returns no `str`; exceptions raised by
        `uci()` pass through.  The game is then unchanged.  `RuntimeError` while another call holds the game.
        """

    def is_terminal(self) -> bool:
        """`True` once a king has been captured (either side has no king).  Mate and stalemate are not terminal."""

    def terminal_value(self, player_is_white: bool) -> float:
        """1.0, -1.0 or 0.0 for the chosen side: +1.0 when only the opponent's king is gone.

        0.0 while both kings stand; with both kings gone White has lost.  `player_is_white` must be a `bool` (a
        NumPy bool is accepted at run time too; pass `bool(x)` to satisfy the type checker); an int raises
        `TypeError`.
        """

    def encode(self) -> torch.Tensor:
        """The network input: `torch.tensor(rows, dtype=torch.float32)` of shape (64, 106).

        Columns 13 * j + p hold plane p of frame j (0 oldest .. 7 newest; the oldest repeated in front when fewer
        are held), rows oriented to each frame's mover; columns 104 and 105 hold the mover's king-side flag in row
        0 and queen-side flag in row 1.  Raises `ValueError` "torch is required for encode()" when `torch` cannot
        be imported.
        """

    def action_index(self, action: _Action) -> int:
        """The policy index (0 to 4351) of a move, with ranks mirrored (square ^ 56) when Black is to move.

        `from * 64 + to` without promotion; `4096 + from * 4 + k` with promotion to queen, rook, bishop, knight
        (k = 0 .. 3).  Legality is not consulted.  Raises `ValueError` "action must be a python-chess Move or UCI
        string" or "Invalid UCI move"; `TypeError` when a `uci()` method returns no `str`.
        """
