"""Building a game: the start position, FEN text, board objects, and copies made with clone()."""
import weakref

import pytest

from kelvarn import SelfPlayGame
from support import messages
from support.views import START_FEN, frame_of, start_frame

START_BOARD = [
    [-4, -2, -3, -5, -6, -3, -2, -4],
    [-1] * 8,
    [0] * 8,
    [0] * 8,
    [0] * 8,
    [0] * 8,
    [1] * 8,
    [4, 2, 3, 5, 6, 3, 2, 4],
]

MOVES = ["e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "g8f6", "d2d3", "f8c5", "c2c3", "d7d6"]


def square(name):
    return (int(name[1]) - 1) * 8 + "abcdefgh".index(name[0])


def piece_at(game, name):
    return game.board[8 - int(name[1])]["abcdefgh".index(name[0])]


def frames(rows_):
    return [frame_of(rows_, j) for j in range(8)]


def castling_columns(rows_):
    return [row[104:106] for row in rows_]


# --- the start position -----------------------------------------------------------------------------------------

START_MAKERS = [
    pytest.param(lambda: SelfPlayGame(), id="no arguments"),
    pytest.param(lambda: SelfPlayGame(None), id="None"),
    pytest.param(lambda: SelfPlayGame(None, None), id="None, None"),
    pytest.param(lambda: SelfPlayGame(board=None), id="board=None"),
    pytest.param(lambda: SelfPlayGame(history_tensors=None), id="history_tensors=None"),
    pytest.param(lambda: SelfPlayGame(board=None, history_tensors=None), id="both keywords"),
    pytest.param(lambda: SelfPlayGame(START_FEN), id="start FEN text"),
    pytest.param(lambda: SelfPlayGame(history_tensors=[]), id="empty history list"),
    pytest.param(lambda: SelfPlayGame(None, ()), id="empty history tuple"),
]


@pytest.mark.parametrize("make", START_MAKERS)
def test_start_position(make, rows):
    game = make()
    assert game.turn is True
    assert game.current_player() is True
    assert game.castle_eligible() == (True, True)
    assert game.board == START_BOARD
    encoded = rows(game)
    assert len(encoded) == 64 and all(len(row) == 106 for row in encoded)
    # One frame, so all eight slots show it.
    assert frames(encoded) == [start_frame()] * 8
    assert castling_columns(encoded) == [[1.0, 1.0], [1.0, 1.0]] + [[0.0, 0.0]] * 62


@pytest.mark.parametrize("make", START_MAKERS)
def test_start_position_gives_black_both_rights(make):
    game = make()
    game.apply("e2e4")
    assert game.turn is False
    assert game.castle_eligible() == (True, True)


# --- FEN text accepted ------------------------------------------------------------------------------------------

ACCEPTED = [
    # id, FEN, turn, castle_eligible(), squares to check
    ("start position", START_FEN, True, (True, True), {"e1": 6, "e8": -6, "a2": 1, "h7": -1}),
    ("only four fields", START_FEN[: -len(" 0 1")], True, (True, True), {}),
    ("five fields", START_FEN[: -len(" 1")], True, (True, True), {}),
    ("move counters hold anything", START_FEN[: -len("0 1")] + "x y", True, (True, True), {}),
    ("trailing space", START_FEN[: -len("0 1")], True, (True, True), {}),
    ("more than six fields", START_FEN + " extra words", True, (True, True), {}),
    ("capital W", START_FEN.replace(" w ", " W "), True, (True, True), {}),
    ("black to move", START_FEN.replace(" w ", " b "), False, (True, True), {}),
    ("capital B", START_FEN.replace(" w ", " B "), False, (True, True), {}),
    ("no castling", "r3k2r/8/8/8/8/8/8/R3K2R w - - 0 1", True, (False, False), {"a1": 4, "h8": -4}),
    ("white Kq", "r3k2r/8/8/8/8/8/8/R3K2R w Kq - 0 1", True, (True, False), {}),
    ("black Kq", "r3k2r/8/8/8/8/8/8/R3K2R b Kq - 0 1", False, (False, True), {}),
    ("white Qk", "r3k2r/8/8/8/8/8/8/R3K2R w Qk - 0 1", True, (False, True), {}),
    ("castling letters in any order", "r3k2r/8/8/8/8/8/8/R3K2R w qkQK - 0 1", True, (True, True), {}),
    ("unknown castling letters ignored", "r3k2r/8/8/8/8/8/8/R3K2R w AHah - 0 1", True, (False, False), {}),
    ("unknown letter beside known ones", "r3k2r/8/8/8/8/8/8/R3K2R b XkQ - 0 1", False, (True, False), {}),
    ("empty castling field", "r3k2r/8/8/8/8/8/8/R3K2R w  - 0 1", True, (False, False), {}),
    ("minimal kings", "4k3/8/8/8/8/8/8/4K3 w - - 0 1", True, (False, False), {"e1": 6, "e8": -6, "d1": 0}),
    ("pawns on the back ranks", "P3k3/8/8/8/8/8/8/4K2p w - - 0 1", True, (False, False), {"a8": 1, "h1": -1}),
    ("nine knights", "4k3/8/8/8/8/8/NNNNNNNN/N3K3 w - - 0 1", True, (False, False), {"a1": 2, "h2": 2}),
    ("digits adding up to eight", "4k3/44/8/1313/8/8/8/4K3 w - - 0 1", True, (False, False), {"e1": 6, "e8": -6}),
    ("digits skip files", "r6k/1p4p1/2b2n2/3qQ3/8/8/8/K7 w - - 0 1", True, (False, False),
     {"a8": -4, "h8": -6, "b7": -1, "g7": -1, "c6": -3, "f6": -2, "d5": -5, "e5": 5, "a1": 6, "b8": 0}),
    ("side to move in check (white)", "4k3/8/8/8/8/8/8/4K2r w - - 0 1", True, (False, False), {"h1": -4}),
    ("side to move in check (black)", "4k3/8/8/8/8/8/8/4RK2 b - - 0 1", False, (False, False), {"e1": 4}),
    ("pawn straight ahead gives no check", "4k3/4P3/8/8/8/8/8/4K3 w - - 0 1", True, (False, False), {}),
    ("black pawn gives no check upwards", "4k3/8/8/8/8/8/8/3pK3 b - - 0 1", False, (False, False), {}),
    ("blocked bishop gives no check", "4k3/8/2p5/8/B7/8/8/4K3 w - - 0 1", True, (False, False), {}),
    ("blocked rook gives no check", "4k3/4n3/8/8/8/8/8/4RK2 w - - 0 1", True, (False, False), {}),
    ("kings two files apart", "8/8/8/8/8/8/8/2k1K3 w - - 0 1", True, (False, False), {"c1": -6}),
    ("e3 dropped after 1. e4", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1", False,
     (True, True), {"e4": 1, "e2": 0}),
    ("en passant field on an empty file dropped", "4k3/8/8/8/8/8/8/4K3 w - e6 0 1", True, (False, False), {}),
    ("en passant pawn not adjacent dropped", "4k3/8/8/2P5/8/8/8/4K3 w - e6 0 1", True, (False, False), {}),
    ("en passant pawn on another rank dropped", "4k3/8/8/8/3P4/8/8/4K3 w - e6 0 1", True, (False, False), {}),
    ("en passant field not a square", "4k3/8/8/8/8/8/8/4K3 w - e9 0 1", True, (False, False), {}),
    ("en passant field junk", "4k3/8/8/3P4/8/8/8/4K3 w - zz 0 1", True, (False, False), {}),
    ("en passant field capital", "4k3/8/8/3P4/8/8/8/4K3 w - E6 0 1", True, (False, False), {}),
    ("en passant field empty", "4k3/8/8/3P4/8/8/8/4K3 w -  0 1", True, (False, False), {}),
    ("en passant survives", "4k3/8/8/3Pp3/8/8/8/4K3 w - e6 0 1", True, (False, False), {"d5": 1, "e5": -1}),
]


@pytest.mark.parametrize("fen, turn, rights, squares", [pytest.param(*case[1:], id=case[0]) for case in ACCEPTED])
def test_fen_accepted(fen, turn, rights, squares):
    game = SelfPlayGame(fen)
    assert game.turn is turn
    assert game.current_player() is turn
    assert game.castle_eligible() == rights
    for name, code in squares.items():
        assert piece_at(game, name) == code, name


@pytest.mark.parametrize(
    "fen, rights_after",
    [
        pytest.param("r3k2r/8/8/8/8/8/P7/R3K2R w Kq - 0 1", (False, True), id="Kq gives black the queen side"),
        pytest.param("r3k2r/8/8/8/8/8/P7/R3K2R w KQ - 0 1", (False, False), id="KQ gives black nothing"),
        pytest.param("r3k2r/8/8/8/8/8/P7/R3K2R w kq - 0 1", (True, True), id="kq gives black both"),
        pytest.param("r3k2r/p7/8/8/8/8/8/R3K2R b Qk - 0 1", (False, True), id="Qk gives white the queen side"),
    ],
)
def test_castling_rights_of_the_side_not_to_move(fen, rights_after, rows):
    game = SelfPlayGame(fen)
    game.apply("a2a3" if game.turn else "a7a6")
    assert game.castle_eligible() == rights_after
    king_side, queen_side = (1.0 if flag else 0.0 for flag in rights_after)
    assert castling_columns(rows(game))[:3] == [[king_side] * 2, [queen_side] * 2, [0.0, 0.0]]


def test_full_board_from_fen():
    game = SelfPlayGame("r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4")
    assert game.board == [
        [-4, 0, -3, -5, -6, -3, 0, -4],
        [-1, -1, -1, -1, 0, -1, -1, -1],
        [0, 0, -2, 0, 0, -2, 0, 0],
        [0, 0, 0, 0, -1, 0, 0, 0],
        [0, 0, 3, 0, 1, 0, 0, 0],
        [0, 0, 0, 0, 0, 2, 0, 0],
        [1, 1, 1, 1, 0, 1, 1, 1],
        [4, 2, 3, 5, 6, 0, 0, 4],
    ]


# The example of a blocked pawn: White king e1 and pawn e4, Black king e8 and pawn e5.
BLOCKED_PAWNS = "4k3/8/8/4p3/4P3/8/8/4K3"


def frame_with(pieces, visible, mover):
    """A frame from {square name: plane}, the visible square names, and the mover ('w' or 'b')."""
    frame = [[0.0] * 13 for _ in range(64)]
    flip = 0 if mover == "w" else 56
    for s in range(64):
        frame[s ^ flip][12] = 1.0
    for name in visible:
        frame[square(name) ^ flip][12] = 0.0
    for name, plane in pieces.items():
        if name in visible:
            frame[square(name) ^ flip][plane] = 1.0
    return frame


@pytest.mark.parametrize(
    "fen, expected",
    [
        pytest.param(
            BLOCKED_PAWNS + " w - - 0 1",
            frame_with({"e1": 5, "e4": 0, "e5": 6, "e8": 11},
                       ["d1", "e1", "f1", "d2", "e2", "f2", "e4", "d5", "e5", "f5"], "w"),
            id="white to move",
        ),
        pytest.param(
            BLOCKED_PAWNS + " b - - 0 1",
            frame_with({"e8": 5, "e5": 0, "e4": 6, "e1": 11},
                       ["d8", "e8", "f8", "d7", "e7", "f7", "e5", "d4", "e4", "f4"], "b"),
            id="black to move sees its own side mirrored",
        ),
    ],
)
def test_first_frame_shows_the_fen_position(fen, expected, rows):
    encoded = rows(SelfPlayGame(fen))
    assert frames(encoded) == [expected] * 8
    assert castling_columns(encoded) == [[0.0, 0.0]] * 64


# --- en passant field, seen through the capture it allows -------------------------------------------------------


@pytest.mark.parametrize(
    "fen, move, passed_pawn, taken",
    [
        pytest.param("4k3/8/8/3Pp3/8/8/8/4K3 w - e6 0 1", "d5e6", "e5", True, id="white takes from the left"),
        pytest.param("4k3/8/8/4pP2/8/8/8/4K3 w - e6 0 1", "f5e6", "e5", True, id="white takes from the right"),
        pytest.param("4k3/8/8/3Pp3/8/8/8/4K3 w - e3 0 1", "d5e6", "e5", True, id="rank of the field ignored"),
        pytest.param("4k3/8/8/3Pp3/8/8/8/4K3 w - e6junk 0 1", "d5e6", "e5", True, id="only two characters read"),
        pytest.param("4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1", "d4e3", "e4", True, id="black takes"),
        pytest.param("4k3/8/8/8/3pP3/8/8/4K3 b - e6 0 1", "d4e3", "e4", True, id="black, rank ignored"),
        pytest.param("4k3/8/8/3Pp3/8/8/8/4K3 w - - 0 1", "d5e6", "e5", False, id="no field, no capture"),
        pytest.param("4k3/8/8/3Pp3/8/8/8/4K3 w - E6 0 1", "d5e6", "e5", False, id="capital file is no square"),
        pytest.param("4k3/8/8/3Pp3/8/8/8/4K3 w - d6 0 1", "d5e6", "e5", False, id="other file"),
    ],
)
def test_en_passant_field(fen, move, passed_pawn, taken):
    game = SelfPlayGame(fen)
    before = piece_at(game, passed_pawn)
    game.apply(move)
    assert piece_at(game, move[2:4]) == (1 if fen.split()[1] == "w" else -1)
    assert piece_at(game, passed_pawn) == (0 if taken else before)


# --- FEN text refused -------------------------------------------------------------------------------------------

REFUSED = [
    ("empty text", ""),
    ("one space", " "),
    ("only the placement", START_FEN.split()[0]),
    ("three fields", START_FEN[: -len(" - 0 1")]),
    ("leading space", " " + START_FEN),
    ("two spaces before the side", START_FEN.replace(" w ", "  w ")),
    ("side spelled white", START_FEN.replace(" w ", " white ")),
    ("side x", START_FEN.replace(" w ", " x ")),
    ("side ww", START_FEN.replace(" w ", " ww ")),
    ("side wb", START_FEN.replace(" w ", " wb ")),
    ("side -", START_FEN.replace(" w ", " - ")),
    ("digit 9", "4k3/9/8/8/8/8/8/4K3 w - - 0 1"),
    ("digit 0", "4k3/08/8/8/8/8/8/4K3 w - - 0 1"),
    ("unknown piece letter", "4k3/8/8/8/8/8/8/4K2x w - - 0 1"),
    ("unknown capital letter", "4k3/8/8/8/8/8/8/4K2E w - - 0 1"),
    ("dash in the placement", "4k3/8/8/8/-/8/8/4K3 w - - 0 1"),
    ("seven ranks", "4k3/8/8/8/8/8/4K3 w - - 0 1"),
    ("nine ranks", "4k3/8/8/8/8/8/8/8/4K3 w - - 0 1"),
    ("trailing slash", "4k3/8/8/8/8/8/8/4K3/ w - - 0 1"),
    ("empty rank", "4k3//8/8/8/8/8/4K3 w - - 0 1"),
    ("rank of seven squares", "4k3/7/8/8/8/8/8/4K3 w - - 0 1"),
    ("rank of nine squares", "4k3/8/8/8/8/8/8/4K3p w - - 0 1"),
    ("digits adding up to nine", "4k3/45/8/8/8/8/8/4K3 w - - 0 1"),
    ("short rank made up by a long one", "4k3/7/8p/8/8/8/8/4K3 w - - 0 1"),
    ("lone surrogate in the move counters", START_FEN[:-1] + "\ud800"),
    ("lone surrogate in the castling field", START_FEN.replace("KQkq", "KQkq\udc80")),
    ("empty board", "8/8/8/8/8/8/8/8 w - - 0 1"),
    ("no black king", "8/8/8/8/8/8/8/4K3 w - - 0 1"),
    ("no white king", "4k3/8/8/8/8/8/8/8 b - - 0 1"),
    ("two white kings", "4k3/8/8/8/8/8/8/K3K3 w - - 0 1"),
    ("two black kings", "k3k3/8/8/8/8/8/8/4K3 w - - 0 1"),
    ("kings side by side", "8/8/8/8/8/8/8/3kK3 w - - 0 1"),
    ("kings on a file", "8/8/8/8/8/8/4k3/4K3 w - - 0 1"),
    ("kings on a diagonal", "8/8/8/8/8/8/5k2/4K3 b - - 0 1"),
    ("white not to move in check by rook", "4k3/8/8/8/8/8/8/4K2r b - - 0 1"),
    ("black not to move in check by rook", "4k3/8/8/8/8/8/8/4RK2 w - - 0 1"),
    ("black in check by knight", "4k3/8/3N4/8/8/8/8/4K3 w - - 0 1"),
    ("black in check by pawn", "4k3/3P4/8/8/8/8/8/4K3 w - - 0 1"),
    ("white in check by pawn", "4k3/8/8/8/8/8/3p4/4K3 b - - 0 1"),
    ("black in check by bishop", "4k3/8/8/8/B7/8/8/4K3 w - - 0 1"),
    ("black in check by queen", "4k3/8/8/8/Q7/8/8/4K3 w - - 0 1"),
    ("black in check by distant rook", "k7/8/8/8/8/8/8/R3K3 w - - 0 1"),
    ("K without a rook on h1", "r3k2r/8/8/8/8/8/8/R3K3 w K - 0 1"),
    ("K with a knight on h1", "4k3/8/8/8/8/8/8/4K2N w K - 0 1"),
    ("K with a black rook on h1", "4k3/8/8/8/8/8/8/4KB1r b K - 0 1"),
    ("K with the king off e1", "r3k2r/8/8/8/8/8/8/R4K1R w K - 0 1"),
    ("Q without a rook on a1", "r3k2r/8/8/8/8/8/8/4K2R w Q - 0 1"),
    ("Q with the king off e1", "r3k2r/8/8/8/8/8/8/R2K3R w Q - 0 1"),
    ("k without a rook on h8", "r3k3/8/8/8/8/8/8/R3K2R w k - 0 1"),
    ("k with the king off e8", "r4k1r/8/8/8/8/8/8/R3K2R w k - 0 1"),
    ("q without a rook on a8", "4k2r/8/8/8/8/8/8/R3K2R w q - 0 1"),
    ("q with a white rook on a8", "R3k2r/8/8/8/8/8/8/4K2R b q - 0 1"),
    ("all rights, one rook missing", "rnbqkbn1/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"),
    ("en passant square empty", "4k3/8/8/3P4/8/8/8/4K3 w - e6 0 1"),
    ("en passant square holds a knight", "4k3/8/8/3Pn3/8/8/8/4K3 w - e6 0 1"),
    ("en passant square holds the mover's pawn", "4k3/8/8/3PP3/8/8/8/4K3 w - e6 0 1"),
    ("en passant for black, square empty", "4k3/8/8/8/3p4/8/8/4K3 b - e3 0 1"),
    ("en passant for black, rank ignored", "4k3/8/8/8/3p4/8/8/4K3 b - e6 0 1"),
]


@pytest.mark.parametrize("fen", [pytest.param(fen, id=name) for name, fen in REFUSED])
def test_fen_refused(fen):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(fen)
    messages.assert_own_error(excinfo.value, messages.FEN)


@pytest.mark.parametrize("fen", [pytest.param(fen, id=name) for name, fen in REFUSED[:6]])
def test_fen_refused_by_keyword(fen):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(board=fen, history_tensors=None)
    messages.assert_own_error(excinfo.value, messages.FEN)


# --- what board may be ------------------------------------------------------------------------------------------


class FenMethod:
    def __init__(self, result):
        self.result = result
        self.calls = 0

    def fen(self):
        self.calls += 1
        return self.result


class FenValue:
    def __init__(self, value):
        self.fen = value


class FenRaises:
    def __init__(self, exc):
        self.exc = exc

    def fen(self):
        raise self.exc


class FenPropertyRaises:
    @property
    def fen(self):
        raise RuntimeError("the lookup itself fails")


class GetattrRaises:
    def __getattr__(self, name):
        raise KeyError(name)


class CallableFen:
    def __init__(self, text):
        self.text = text

    def __call__(self):
        return self.text


class FenStatic:
    fen = staticmethod(lambda: "4k3/8/8/8/8/8/8/4K3 b - - 0 1")


class Text(str):
    """A str subclass whose own fen attribute must never be consulted."""

    @property
    def fen(self):
        raise AssertionError("a str is taken as the text itself")


BLACK_KINGS = "4k3/8/8/8/8/8/8/4K3 b - - 0 1"


@pytest.mark.parametrize(
    "board, turn",
    [
        pytest.param(FenMethod(START_FEN), True, id="fen method"),
        pytest.param(FenMethod(BLACK_KINGS), False, id="fen method, black to move"),
        pytest.param(FenMethod(Text(BLACK_KINGS)), False, id="fen method returning a str subclass"),
        pytest.param(FenValue(START_FEN), True, id="fen plain str attribute"),
        pytest.param(FenValue(BLACK_KINGS), False, id="fen plain str attribute, black to move"),
        pytest.param(FenValue(Text(BLACK_KINGS)), False, id="fen attribute of a str subclass"),
        pytest.param(FenValue(CallableFen(BLACK_KINGS)), False, id="fen callable object"),
        pytest.param(FenStatic(), False, id="fen static method"),
        pytest.param(Text(START_FEN), True, id="str subclass"),
        pytest.param(Text(BLACK_KINGS), False, id="str subclass, black to move"),
    ],
)
def test_board_objects_accepted(board, turn):
    game = SelfPlayGame(board)
    assert game.turn is turn


def test_fen_method_is_called_once():
    board = FenMethod(START_FEN)
    SelfPlayGame(board)
    assert board.calls == 1


@pytest.mark.parametrize(
    "board",
    [
        pytest.param(42, id="int"),
        pytest.param(True, id="bool"),
        pytest.param(4.5, id="float"),
        pytest.param([], id="empty list"),
        pytest.param([START_FEN], id="list holding FEN text"),
        pytest.param((), id="tuple"),
        pytest.param({"fen": START_FEN}, id="dict with a fen key"),
        pytest.param(START_FEN.encode(), id="bytes"),
        pytest.param(bytearray(START_FEN.encode()), id="bytearray"),
        pytest.param(object(), id="object"),
        pytest.param(FenValue(42), id="fen attribute an int"),
        pytest.param(FenValue(None), id="fen attribute None"),
        pytest.param(FenValue(START_FEN.encode()), id="fen attribute bytes"),
        pytest.param(FenValue([START_FEN]), id="fen attribute a list"),
        pytest.param(FenPropertyRaises(), id="fen property raises"),
        pytest.param(GetattrRaises(), id="attribute lookup raises KeyError"),
        pytest.param(type("NoFen", (), {}), id="a class without fen"),
    ],
)
def test_board_refused(board):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(board)
    messages.assert_own_error(excinfo.value, messages.BOARD)


@pytest.mark.parametrize(
    "result",
    [pytest.param(42, id="int"), pytest.param(None, id="None"), pytest.param(START_FEN.encode(), id="bytes"),
     pytest.param([START_FEN], id="list")],
)
def test_fen_method_returning_a_non_str(result):
    with pytest.raises(TypeError):
        SelfPlayGame(FenMethod(result))


@pytest.mark.parametrize(
    "exc",
    [
        pytest.param(RuntimeError("fen failed"), id="RuntimeError"),
        pytest.param(ValueError("not the module's message"), id="ValueError"),
        pytest.param(AttributeError("raised by the call, not the lookup"), id="AttributeError"),
        pytest.param(KeyError("k"), id="KeyError"),
    ],
)
def test_fen_method_exception_passes_through(exc):
    with pytest.raises(type(exc)) as excinfo:
        SelfPlayGame(FenRaises(exc))
    assert excinfo.value is exc
    assert excinfo.value.__cause__ is None


@pytest.mark.parametrize(
    "board",
    [
        pytest.param(FenMethod("not a position"), id="fen method"),
        pytest.param(FenValue("not a position"), id="fen attribute"),
        pytest.param(FenMethod("8/8/8/8/8/8/8/8 w - - 0 1"), id="fen method, no kings"),
        pytest.param(Text("rnbqkbnr w"), id="str subclass"),
        pytest.param(FenMethod(START_FEN[:-1] + "\ud800"), id="fen method, lone surrogate"),
    ],
)
def test_board_object_with_invalid_text(board):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(board)
    messages.assert_own_error(excinfo.value, messages.FEN)


def test_game_keeps_no_reference_to_the_board_object():
    board = FenMethod(START_FEN)
    ref = weakref.ref(board)
    game = SelfPlayGame(board)
    del board
    assert ref() is None
    assert game.turn is True


# --- which error comes first ------------------------------------------------------------------------------------


class CountingHistory:
    """An iterable that records whether the constructor started to read it."""

    def __init__(self):
        self.started = False

    def __iter__(self):
        self.started = True
        raise AssertionError("history read before the board was checked")


@pytest.mark.parametrize(
    "board, message",
    [
        pytest.param(42, messages.BOARD, id="board not usable"),
        pytest.param(FenValue(42), messages.BOARD, id="fen attribute not usable"),
        pytest.param("not a position", messages.FEN, id="FEN text invalid"),
        pytest.param(FenMethod("8/8/8/8/8/8/8/8 w - - 0 1"), messages.FEN, id="FEN from the board invalid"),
    ],
)
@pytest.mark.parametrize(
    "history",
    [
        pytest.param(5, id="history not iterable"),
        pytest.param([[]], id="history entry with no rows"),
        pytest.param(["x"], id="history entry a string"),
        pytest.param([[0.0] * 800], id="history entry too short"),
    ],
)
def test_board_error_comes_before_history_error(board, message, history):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(board, history)
    messages.assert_own_error(excinfo.value, message)


def test_history_not_read_when_the_board_fails():
    history = CountingHistory()
    with pytest.raises(ValueError):
        SelfPlayGame("not a position", history)
    assert not history.started
    with pytest.raises(ValueError):
        SelfPlayGame(board=42, history_tensors=history)
    assert not history.started


def test_fen_exception_comes_before_history_error():
    exc = RuntimeError("fen failed")
    with pytest.raises(RuntimeError) as excinfo:
        SelfPlayGame(FenRaises(exc), CountingHistory())
    assert excinfo.value is exc


def test_history_error_after_a_valid_board():
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(BLACK_KINGS, [[]])
    messages.assert_own_error(excinfo.value, messages.ROWS)
    with pytest.raises(TypeError):
        SelfPlayGame(START_FEN, 5)


# --- turn and current_player ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fen, white", [pytest.param(START_FEN, True, id="white"), pytest.param(BLACK_KINGS, False, id="black")]
)
def test_turn_and_current_player(fen, white):
    game = SelfPlayGame(fen)
    assert type(game.turn) is bool and type(game.current_player()) is bool
    assert game.turn is white
    assert game.current_player() is white


def test_turn_alternates_with_moves():
    game = SelfPlayGame()
    for count, move in enumerate(MOVES, start=1):
        game.apply(move)
        assert game.turn is (count % 2 == 0)
        assert game.current_player() is game.turn


# --- python-chess boards ----------------------------------------------------------------------------------------


@pytest.fixture
def chess():
    return pytest.importorskip("chess")


def test_chess_start_board(chess, rows):
    game = SelfPlayGame(chess.Board())
    reference = SelfPlayGame()
    assert game.turn is True
    assert game.board == START_BOARD
    assert game.castle_eligible() == (True, True)
    assert rows(game) == rows(reference)


@pytest.mark.parametrize(
    "fen",
    [
        "r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4",
        "r3k2r/8/8/8/8/8/8/R3K2R b Kq - 0 1",
        "4k3/8/8/4p3/4P3/8/8/4K3 w - - 0 1",
        "8/8/8/8/8/8/2k5/K7 w - - 0 1",
    ],
)
def test_chess_board_matches_its_fen(chess, fen, rows):
    game = SelfPlayGame(chess.Board(fen))
    reference = SelfPlayGame(fen)
    assert game.turn is reference.turn
    assert game.board == reference.board
    assert game.castle_eligible() == reference.castle_eligible()
    assert rows(game) == rows(reference)


def test_chess_board_after_moves(chess):
    board = chess.Board()
    for san in ["e4", "a6", "e5", "d5"]:
        board.push_san(san)
    game = SelfPlayGame(board)
    assert game.turn is True
    # The board reports d6 as the en-passant square, so exd6 takes the pawn on d5.
    game.apply("e5d6")
    assert piece_at(game, "d6") == 1
    assert piece_at(game, "d5") == 0


def test_chess_board_black_to_move(chess):
    board = chess.Board()
    board.push_san("e4")
    game = SelfPlayGame(board)
    assert game.turn is False
    assert game.castle_eligible() == (True, True)
    assert piece_at(game, "e4") == 1 and piece_at(game, "e2") == 0


def test_chess_board_changed_later_leaves_the_game_alone(chess):
    board = chess.Board()
    game = SelfPlayGame(board)
    board.push_san("e4")
    assert game.turn is True
    assert game.board == START_BOARD


def test_chess_empty_board_refused(chess):
    with pytest.raises(ValueError) as excinfo:
        SelfPlayGame(chess.Board.empty())
    messages.assert_own_error(excinfo.value, messages.FEN)


def test_chess_board_with_history(chess, rows):
    frame = [[float(r * 13 + c) for c in range(13)] for r in range(64)]
    game = SelfPlayGame(chess.Board(), [frame])
    assert frames(rows(game)) == [frame] * 8


# --- clone ------------------------------------------------------------------------------------------------------


def play(game, moves):
    for move in moves:
        game.apply(move)
    return game


@pytest.mark.parametrize("played", [0, 1, 2, 5, 7, 8, 10], ids=lambda n: f"{n} moves played")
def test_clone_is_equal_and_distinct(played, snapshot):
    source = play(SelfPlayGame(), MOVES[:played])
    copy = source.clone()
    assert type(copy) is SelfPlayGame
    assert copy is not source
    assert snapshot(copy) == snapshot(source)


@pytest.mark.parametrize("played", [0, 1, 6, 7, 8, 9], ids=lambda n: f"{n} moves played")
def test_apply_on_the_clone_leaves_the_source(played, rows, snapshot):
    source = play(SelfPlayGame(), MOVES[:played])
    encoded = rows(source)
    before = snapshot(source)
    copy = source.clone()
    move = MOVES[played]
    copy.apply(move)
    assert snapshot(source) == before
    # The clone has one more frame: its older seven slots are the source's newest seven.
    assert frames(rows(copy))[:7] == frames(encoded)[1:]
    reference = play(SelfPlayGame(), MOVES[: played + 1])
    assert snapshot(copy) == snapshot(reference)


@pytest.mark.parametrize("played", [0, 3, 8], ids=lambda n: f"{n} moves played")
def test_apply_on_the_source_leaves_the_clone(played, snapshot):
    source = play(SelfPlayGame(), MOVES[:played])
    copy = source.clone()
    before = snapshot(copy)
    source.apply(MOVES[played])
    assert snapshot(copy) == before


def distinct_frames(count):
    return [[[float(k * 1000 + r * 13 + c) for c in range(13)] for r in range(64)] for k in range(count)]


def test_clone_keeps_eight_frames_in_order(rows):
    imported = distinct_frames(8)
    source = SelfPlayGame(None, imported)
    copy = source.clone()
    assert frames(rows(copy)) == imported
    copy.apply("e2e4")
    assert frames(rows(copy)) == imported[1:] + [start_frame()]
    assert frames(rows(source)) == imported


def test_clone_keeps_fewer_frames_in_order(rows):
    imported = distinct_frames(3)
    copy = SelfPlayGame(None, imported).clone()
    assert frames(rows(copy)) == [imported[0]] * 6 + imported[1:]
    copy.apply("e2e4")
    assert frames(rows(copy)) == [imported[0]] * 5 + imported[1:] + [start_frame()]


def test_clone_of_a_clone(snapshot):
    source = play(SelfPlayGame(), MOVES[:3])
    first = source.clone()
    second = first.clone()
    first.apply(MOVES[3])
    assert snapshot(second) == snapshot(source)


def test_clone_outlives_its_source(snapshot):
    source = play(SelfPlayGame("r3k2r/8/8/8/8/8/P7/R3K2R w Kq - 0 1"), ["a2a3"])
    expected = snapshot(source)
    copy = source.clone()
    del source
    assert snapshot(copy) == expected
    assert copy.turn is False
    assert copy.castle_eligible() == (False, True)


def test_clone_keeps_castling_rights_and_en_passant():
    source = SelfPlayGame("4k3/8/8/3Pp3/8/8/8/R3K2R w Q e6 0 1")
    copy = source.clone()
    assert copy.castle_eligible() == (False, True)
    copy.apply("d5e6")
    assert piece_at(copy, "e5") == 0
    assert piece_at(source, "e5") == -1
    assert piece_at(source, "d5") == 1
