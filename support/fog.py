"""Models of what a side may see and play, written from the rules alone with python-chess for the board and its
attack geometry: the dark rules' moves (pseudo-legal, castling in and through check), what a side sees under
either rule set, the frame of a position as one side sees it, and the private input of a game replayed move by
move."""
import chess

SYMBOLS = "pnbrqk"


def dark_moves(board):
    """The UCI texts of the side to move's moves under the dark rules.  python-chess's pseudo-legal moves test
    castling for attack, so castling is added wherever the rights are held and the squares between king and rook
    are empty."""
    moves = {m.uci() for m in board.pseudo_legal_moves if not board.is_castling(m)}
    side, back = board.turn, 0 if board.turn == chess.WHITE else 7
    empty = [chess.square(f, back) not in board.piece_map() for f in range(8)]
    king = chess.square(4, back)
    if board.has_kingside_castling_rights(side) and empty[5] and empty[6]:
        moves.add(chess.square_name(king) + chess.square_name(chess.square(6, back)))
    if board.has_queenside_castling_rights(side) and empty[1] and empty[2] and empty[3]:
        moves.add(chess.square_name(king) + chess.square_name(chess.square(2, back)))
    return moves


def as_viewer(board, viewer):
    """The board with `viewer` to move: when the viewer is not the side to move, no en-passant capture (that is
    the other side's)."""
    if board.turn == viewer:
        return board
    copy = board.copy(stack=False)
    copy.turn = viewer
    copy.ep_square = None
    return copy


def dark_seen(board, viewer):
    """The squares `viewer` sees under the dark rules: its own, every square one of its moves goes to, and the
    pawn an en-passant capture takes."""
    board = as_viewer(board, viewer)
    seen = set(board.pieces(chess.PAWN, viewer))
    for piece_type in range(chess.KNIGHT, chess.KING + 1):
        seen |= set(board.pieces(piece_type, viewer))
    for uci in dark_moves(board):
        move = chess.Move.from_uci(uci)
        seen.add(move.to_square)
        if board.is_en_passant(move):
            seen.add(move.to_square + (-8 if viewer == chess.WHITE else 8))
    return seen


def kelvarn_seen(board, viewer):
    """The squares `viewer` sees under the specified rules: its own, every square its pieces attack, the square
    ahead of each pawn whatever stands there, and two ahead from the start rank when the one between is empty."""
    pieces = board.piece_map()
    step = 8 if viewer == chess.WHITE else -8
    seen = set()
    for s, piece in pieces.items():
        if piece.color != viewer:
            continue
        seen.add(s)
        seen |= set(board.attacks(s))
        if piece.piece_type == chess.PAWN and 0 <= s + step < 64:
            seen.add(s + step)
            start = 1 if viewer == chess.WHITE else 6
            if chess.square_rank(s) == start and s + step not in pieces:
                seen.add(s + 2 * step)
    return seen


def seen(board, viewer, rules):
    return dark_seen(board, viewer) if rules == "dark" else kelvarn_seen(board, viewer)


def frame(board, viewer, rules):
    """64 rows of 13 values: the position as `viewer` sees it, oriented to it, its pieces in planes 0 to 5."""
    flip = 0 if viewer == chess.WHITE else 56
    visible = seen(board, viewer, rules)
    rows = [[0.0] * 13 for _ in range(64)]
    for s in chess.SQUARES:
        piece = board.piece_at(s)
        if s not in visible:
            rows[s ^ flip][12] = 1.0
        elif piece is not None:
            rows[s ^ flip][piece.piece_type - 1 + (0 if piece.color == viewer else 6)] = 1.0
    return rows


def unseen_frame():
    return [[0.0] * 12 + [1.0] for _ in range(64)]


def private_input(boards, rules):
    """The private input of a game whose positions, oldest first, are `boards` (the last the current one): the
    eight newest, each as the side to move now sees it (the oldest repeated in front), and its castling rights."""
    mover = boards[-1].turn
    frames = [frame(board, mover, rules) for board in boards[-8:]]
    frames = [frames[0]] * (8 - len(frames)) + frames
    current = boards[-1]
    flags = [float(current.has_kingside_castling_rights(mover)), float(current.has_queenside_castling_rights(mover))]
    return [[v for f in frames for v in f[r]] + [flags[r] if r < 2 else 0.0] * 2 for r in range(64)]


def sight(rows, white):
    """{square: piece symbol, or "" for an empty square} of the squares a frame (64 rows of 13, oriented to its
    viewer, White when `white`) shows as seen."""
    flip = 0 if white else 56
    shown = {}
    for r, row in enumerate(rows):
        if row[12]:
            continue
        planes = [p for p in range(12) if row[p]]
        assert len(planes) <= 1, "one piece a square"
        if not planes:
            shown[r ^ flip] = ""
        else:
            own = planes[0] < 6
            symbol = SYMBOLS[planes[0] % 6]
            shown[r ^ flip] = symbol.upper() if own == white else symbol
    return shown
