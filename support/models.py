"""Models of the game written from the rules alone, to check the module against: which move text it reads, the
action index of a move, why apply refuses a move, and a whole game (placement, side to move, castling rights, the
en-passant pawn and the frames).  python-chess serves only for attack geometry."""
import chess

from support import messages

SQUARES = [f + r for r in "12345678" for f in "abcdefgh"]
PROMOTIONS = {"q": chess.QUEEN, "r": chess.ROOK, "b": chess.BISHOP, "n": chess.KNIGHT}
CASTLING_SQUARES = {chess.C1, chess.E1, chess.G1, chess.C8, chess.E8, chess.G8}
RIGHTS_CARRIED = {chess.A1: (chess.WHITE, "Q"), chess.E1: (chess.WHITE, "KQ"), chess.H1: (chess.WHITE, "K"),
                  chess.A8: (chess.BLACK, "Q"), chess.E8: (chess.BLACK, "KQ"), chess.H8: (chess.BLACK, "K")}


# ---- move text and the action index ------------------------------------------------------------------------------


def has_utf8(text):
    """Whether a str has a UTF-8 form (it has none when it holds lone surrogates)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def parse_uci(text):
    """(from, to, python-chess promotion kind or None) for move text the module accepts, None for text it refuses:
    two squares in the first four bytes, then a fifth byte that must be a promotion letter; six bytes or more
    carry no promotion."""
    data = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
    if len(data) < 4:
        return None
    try:
        squares = data[:4].decode("ascii")
    except UnicodeDecodeError:
        return None
    if squares[0:2] not in SQUARES or squares[2:4] not in SQUARES:
        return None
    promotion = None
    if len(data) == 5:
        promotion = PROMOTIONS.get(chr(data[4]))
        if promotion is None:
            return None
    return SQUARES.index(squares[0:2]), SQUARES.index(squares[2:4]), promotion


def action_index(from_square, to_square, promotion, white):
    """Squares seen from the mover's side (ranks mirrored for Black); a promotion is indexed by its from-square and
    kind, whatever its to-square."""
    flip = 0 if white else 56
    if promotion:
        return 4096 + (from_square ^ flip) * 4 + (chess.QUEEN - promotion)
    return (from_square ^ flip) * 64 + (to_square ^ flip)


# ---- refused moves -----------------------------------------------------------------------------------------------


def castling_rook(side, king_to):
    """The rook that a king move between castling squares takes along, on the mover's back rank."""
    back = 0 if side == chess.WHITE else 7
    if chess.square_file(king_to) <= 3:
        return chess.square(0, back), chess.square(3, back)
    return chess.square(7, back), chess.square(5, back)


def is_castling(piece, from_square, to_square):
    return piece.piece_type == chess.KING and from_square in CASTLING_SQUARES and to_square in CASTLING_SQUARES \
        and from_square != to_square


def refusal(pieces, turn, from_square, to_square):
    """apply's message for a move that has no result on the board ({square: python-chess Piece}, side to move), or
    None when the move is played."""
    piece = pieces.get(from_square)
    if piece is None:
        return messages.EMPTY_FROM
    if piece.color != turn:
        return messages.NOT_MOVERS
    if from_square == to_square:
        return messages.SAME_SQUARE
    if to_square in pieces and pieces[to_square].color == turn:
        return messages.OWN_PIECE
    if is_castling(piece, from_square, to_square):
        rook_from, rook_to = castling_rook(turn, to_square)
        if pieces.get(rook_from) != chess.Piece(chess.ROOK, turn):
            return messages.NO_ROOK
        if rook_to in pieces:
            return messages.ROOK_BLOCKED
    return None


def pieces_of(codes):
    """{square: python-chess Piece} of a board view (rank 8 first, kind + 1, negative for Black)."""
    return {chess.square(f, 7 - r): chess.Piece(abs(code), code > 0)
            for r, row in enumerate(codes) for f, code in enumerate(row) if code}


# ---- a whole game ------------------------------------------------------------------------------------------------


def carried(square, side):
    owner, rights = RIGHTS_CARRIED.get(square, (None, ""))
    return set(rights) if owner == side else set()


class Model:
    def __init__(self, fen):
        board = chess.Board(fen)
        assert board.ep_square is None
        self.pieces = board.piece_map()
        self.turn = board.turn
        self.rights = {side: {flag for flag, has in (("K", board.has_kingside_castling_rights(side)),
                                                      ("Q", board.has_queenside_castling_rights(side))) if has}
                       for side in chess.COLORS}
        self.passed = None
        self.frames = [self.frame()]

    def refusal(self, f, t):
        """apply's message for the move, or None when it is played."""
        return refusal(self.pieces, self.turn, f, t)

    def play(self, f, t, promotion):
        mover, other = self.turn, not self.turn
        piece = self.pieces.pop(f)
        passed, self.passed = self.passed, None
        self.pieces[t] = piece
        self.rights[other] -= carried(t, other)
        self.rights[mover] -= carried(f, mover)
        if is_castling(piece, f, t):
            rook_from, rook_to = castling_rook(mover, t)
            self.pieces[rook_to] = self.pieces.pop(rook_from)
        elif piece.piece_type == chess.PAWN:
            if promotion:
                self.pieces[t] = chess.Piece(promotion, mover)
            elif chess.square_rank(f) in (1, 6) and chess.square_rank(t) in (3, 4):
                beside = [s for s in (t - 1, t + 1) if chess.square_rank(s) == chess.square_rank(t)]
                if any(self.pieces.get(s) == chess.Piece(chess.PAWN, other) for s in beside):
                    self.passed = t
            elif passed is not None and passed == t + (-8 if mover == chess.WHITE else 8):
                del self.pieces[passed]
        self.turn = other
        self.frames = (self.frames + [self.frame()])[-8:]

    def visible(self):
        board = chess.BaseBoard.empty()
        board.set_piece_map(self.pieces)
        step = 8 if self.turn == chess.WHITE else -8
        seen = set()
        for s, piece in self.pieces.items():
            if piece.color != self.turn:
                continue
            seen.add(s)
            seen |= set(board.attacks(s))
            if piece.piece_type == chess.PAWN and 0 <= s + step < 64:
                seen.add(s + step)
                start = 1 if self.turn == chess.WHITE else 6
                if chess.square_rank(s) == start and s + step not in self.pieces:
                    seen.add(s + 2 * step)
        return seen

    def frame(self):
        flip = 0 if self.turn == chess.WHITE else 56
        seen = self.visible()
        rows = [[0.0] * 13 for _ in range(64)]
        for s in chess.SQUARES:
            if s not in seen:
                rows[s ^ flip][12] = 1.0
            elif s in self.pieces:
                piece = self.pieces[s]
                rows[s ^ flip][piece.piece_type - 1 + (0 if piece.color == self.turn else 6)] = 1.0
        return rows

    def encoded(self):
        frames = [self.frames[0]] * (8 - len(self.frames)) + self.frames
        flags = [float("K" in self.rights[self.turn]), float("Q" in self.rights[self.turn])]
        return [[v for f in frames for v in f[r]] + [flags[r] if r < 2 else 0.0] * 2 for r in range(64)]

    def board(self):
        def code(piece):
            return 0 if piece is None else piece.piece_type * (1 if piece.color == chess.WHITE else -1)

        return [[code(self.pieces.get(chess.square(c, 7 - r))) for c in range(8)] for r in range(8)]

    def kings(self):
        return {side: chess.Piece(chess.KING, side) in self.pieces.values() for side in chess.COLORS}

    def value(self, white):
        kings = self.kings()
        if not kings[chess.WHITE]:
            return -1.0 if white else 1.0
        if not kings[chess.BLACK]:
            return 1.0 if white else -1.0
        return 0.0

    def index(self, f, t, promotion):
        return action_index(f, t, promotion, self.turn)
