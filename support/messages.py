"""The module's own error messages, each written once, and the check that an error is one of them."""

BOARD = "board must be a python-chess Board or FEN string"
FEN = "Invalid FEN string"
SHAPE = "history_tensors entries must be 64x13 tensors or lists"
LENGTH = "history_tensors entries must have length 832"
ROWS = "history_tensors entries must have 64 rows"
COLUMNS = "history_tensors entries must have 13 columns"
ACTION = "action must be a python-chess Move or UCI string"
UCI = "Invalid UCI move"
CHESS = "python-chess is required for legal_actions()"
TORCH = "torch is required for encode()"

# apply's refusals of well-formed move text that has no result on the board
EMPTY_FROM = "no piece stands on the move's from-square"
NOT_MOVERS = "the piece on the move's from-square belongs to the side not to move"
SAME_SQUARE = "the move's to-square is its from-square"
OWN_PIECE = "the move's to-square holds a piece of the side to move"
NO_ROOK = "castling needs the side's rook on its corner square"
ROOK_BLOCKED = "castling needs the rook's destination square to be empty"

CONSTRUCTION = frozenset({BOARD, FEN, SHAPE, LENGTH, ROWS, COLUMNS})
REFUSALS = frozenset({EMPTY_FROM, NOT_MOVERS, SAME_SQUARE, OWN_PIECE, NO_ROOK, ROOK_BLOCKED})


def assert_own_error(exc, message):
    """The module's own refusal: a plain ValueError with the fixed text, chained to nothing it replaced."""
    assert type(exc) is ValueError, repr(exc)
    assert str(exc) == message
    assert exc.__cause__ is None
    assert exc.__context__ is None
